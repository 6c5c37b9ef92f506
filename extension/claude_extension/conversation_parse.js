/*
 * Turns one Claude conversation into KIVO message records: the answer of the
 * service's conversation endpoint (?tree=True&rendering_mode=messages
 * &render_all_tools=true, every branch in chat_messages) or one conversation
 * of the official export's conversations.json.
 *
 * Loaded three ways: as a content script, by the import page as a classic
 * script, and by node's require() in tests. It therefore touches no DOM at
 * load time and exposes itself both as a global and through module.exports.
 * Its shared helpers (../shared/parse_common.js) are loaded before it, or
 * required under node.
 */
(function (root) {
  'use strict';

  var VERSION = '1.0.0';

  var C = root.KIVO_PARSE_COMMON || (typeof require === 'function' ? require('../shared/parse_common.js') : null);
  if (!C) throw new Error('conversation_parse.js needs parse_common.js, loaded before it');
  var isObject = C.isObject;
  var asText = C.asText;
  var trimmed = C.trimmed;
  var markdownLink = C.markdownLink;
  var fileLine = C.fileLine;
  var joinPieces = C.joinPieces;

  // Root messages name this parent.
  var ROOT_PARENT = '00000000-0000-4000-8000-000000000000';
  var DEFAULT_ORIGIN = 'https://claude.ai';
  var SOURCES_HEADING = '**Sources**';
  var PASTED_NAME = 'Pasted text';

  // What the service writes in place of blocks an older client cannot show.
  var PLACEHOLDERS = [
    'This block is not supported on your current device yet.',
    "Viewing artifacts created via the Analysis Tool web feature preview isn't yet supported on mobile."
  ];

  // Artifact types: fence word and file extension.
  var ARTIFACT_TYPES = {
    'application/vnd.ant.react': { lang: 'jsx', ext: 'jsx' },
    'text/html': { lang: 'html', ext: 'html' },
    'image/svg+xml': { lang: 'svg', ext: 'svg' },
    'text/markdown': { lang: 'markdown', ext: 'md' },
    'application/vnd.ant.mermaid': { lang: 'mermaid', ext: 'mmd' }
  };

  // Language of an application/vnd.ant.code artifact → file extension.
  var LANGUAGE_EXTENSIONS = {
    python: 'py', py: 'py', javascript: 'js', js: 'js', typescript: 'ts', ts: 'ts', jsx: 'jsx', tsx: 'tsx',
    java: 'java', c: 'c', cpp: 'cpp', 'c++': 'cpp', csharp: 'cs', 'c#': 'cs', cs: 'cs', go: 'go', golang: 'go',
    rust: 'rs', rs: 'rs', ruby: 'rb', rb: 'rb', php: 'php', swift: 'swift', kotlin: 'kt', scala: 'scala',
    bash: 'sh', shell: 'sh', sh: 'sh', zsh: 'sh', powershell: 'ps1', sql: 'sql', html: 'html', css: 'css',
    scss: 'scss', json: 'json', yaml: 'yaml', yml: 'yaml', xml: 'xml', markdown: 'md', md: 'md', r: 'r',
    lua: 'lua', perl: 'pl', haskell: 'hs', dart: 'dart', elixir: 'ex', toml: 'toml', vue: 'vue', svelte: 'svelte',
    matlab: 'm', julia: 'jl', latex: 'tex', tex: 'tex', dockerfile: 'dockerfile', makefile: 'mk', ini: 'ini',
    graphql: 'graphql', protobuf: 'proto', solidity: 'sol', zig: 'zig', nim: 'nim', ocaml: 'ml', fsharp: 'fs',
    clojure: 'clj', erlang: 'erl', groovy: 'groovy', objectivec: 'm', 'objective-c': 'm', mermaid: 'mmd', svg: 'svg'
  };

  // Short attachment types of the export ("txt", "csv") as MIME types.
  var SHORT_MIME = {
    txt: 'text/plain', md: 'text/markdown', csv: 'text/csv', json: 'application/json', html: 'text/html',
    xml: 'text/xml', pdf: 'application/pdf', py: 'text/x-python', js: 'text/javascript',
    docx: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document'
  };

  // File-writing tools of the code-execution sandbox (2025-11 and later names).
  var FILE_CREATE_TOOLS = { create_file: true, Write: true, create_or_overwrite: true };
  var FILE_EDIT_TOOLS = { str_replace: true, Edit: true };
  var SEARCH_TOOLS = { web_search: true, web_fetch: true };

  // --- input ---------------------------------------------------------------

  function notAConversation(why) {
    return new Error('Not a Claude conversation: ' + why +
      '. Expected the conversation endpoint\'s JSON or one conversation of the export\'s conversations.json.');
  }

  // The service's error bodies: {"error": {...}} and {"type": "error", "error": {...}}.
  function serviceError(obj) {
    var err = isObject(obj.error) ? obj.error : null;
    if (!err && typeof obj.error === 'string') err = { message: obj.error };
    if (!err) return '';
    var kind = trimmed(err.type);
    var message = trimmed(err.message) || trimmed(obj.detail);
    return [kind, message].filter(Boolean).join(': ') || 'an error';
  }

  function conversationOf(input) {
    var obj = input;
    if (typeof input === 'string') {
      try {
        obj = JSON.parse(input);
      } catch (e) {
        throw notAConversation('the text is not JSON (' + e.message + ')');
      }
    }
    if (Array.isArray(obj)) {
      var found = obj.filter(function (c) { return isObject(c) && Array.isArray(c.chat_messages); })[0];
      if (!found) throw notAConversation('the list holds no conversation');
      obj = found;
    }
    if (!isObject(obj)) throw notAConversation('the input is ' + (obj === null ? 'null' : typeof obj));
    if (!Array.isArray(obj.chat_messages)) {
      var err = serviceError(obj);
      if (err) throw new Error('Not a Claude conversation: the service answered with an error (' + err + ')');
      throw notAConversation('it has no "chat_messages" list');
    }
    return obj;
  }

  // --- branch --------------------------------------------------------------

  function parentOf(msg) {
    var p = trimmed(msg.parent_message_uuid);
    return p && p !== ROOT_PARENT ? p : '';
  }

  // The branch on screen, root first: the walk up from current_leaf_message_uuid.
  // Without a known leaf the last message that is nobody's parent stands in
  // (an export lists a conversation's newest turn last); messages without
  // parent links keep their order. A cycle or an unknown parent ends the walk.
  function branchMessages(conv) {
    var msgs = conv.chat_messages.filter(isObject);
    var linked = msgs.some(function (m) { return trimmed(m.parent_message_uuid) !== ''; });
    if (!linked) return inIndexOrder(msgs);
    var byId = {};
    var parents = {};
    msgs.forEach(function (m) {
      var id = trimmed(m.uuid);
      if (id) byId[id] = m;
      var p = parentOf(m);
      if (p) parents[p] = true;
    });
    var leaf = trimmed(conv.current_leaf_message_uuid);
    var start = byId[leaf] ? byId[leaf] : null;
    for (var i = msgs.length - 1; !start && i >= 0; i--) {
      if (!parents[trimmed(msgs[i].uuid)]) start = msgs[i];
    }
    if (!start) start = msgs[msgs.length - 1];
    var path = [];
    var seen = [];
    var cur = start;
    while (cur && seen.indexOf(cur) < 0) {
      seen.push(cur);
      path.push(cur);
      var p = parentOf(cur);
      cur = p ? byId[p] : null;
    }
    return path.reverse();
  }

  function inIndexOrder(msgs) {
    var indexed = msgs.every(function (m) { return typeof m.index === 'number'; });
    if (!indexed) return msgs;
    return msgs.map(function (m, at) { return { m: m, at: at }; })
      .sort(function (a, b) { return a.m.index - b.m.index || a.at - b.at; })
      .map(function (x) { return x.m; });
  }

  // --- artifacts -----------------------------------------------------------

  function baseName(path) {
    var s = trimmed(path).replace(/[\\\/]+$/, '');
    var at = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
    return at >= 0 ? s.slice(at + 1) : s;
  }

  function extensionOf(name) {
    var m = /\.([A-Za-z0-9]{1,10})$/.exec(name);
    return m ? m[1].toLowerCase() : '';
  }

  // A name that is safe as a file name on every system the program writes to.
  function sanitizeFileName(name) {
    var s = String(name || '').replace(/[\u0000-\u001f\u007f<>:"\/\\|?*]+/g, '_').replace(/\s+/g, '_');
    s = s.replace(/_+/g, '_').replace(/^[._]+|[._\s]+$/g, '');
    var chars = Array.from(s);
    if (chars.length > 80) s = chars.slice(0, 80).join('').replace(/[._]+$/, '');
    if (/^(con|prn|aux|nul|com\d|lpt\d)$/i.test(s)) s = '_' + s;
    return s;
  }

  function artifactFileName(title, fallbackId, ext) {
    var stem = sanitizeFileName(title) || sanitizeFileName(fallbackId) || 'artifact';
    if (ext && extensionOf(stem) === ext) return stem;
    return stem + '.' + (ext || 'txt');
  }

  function typeOf(input) {
    var type = trimmed(input.type).toLowerCase();
    var language = trimmed(input.language).toLowerCase();
    var known = ARTIFACT_TYPES[type];
    if (known) return known;
    if (language) return { lang: language, ext: LANGUAGE_EXTENSIONS[language] || 'txt' };
    return { lang: '', ext: 'txt' };
  }

  // The tool results of a message by the id of their call.
  function resultsById(blocks) {
    var out = {};
    blocks.forEach(function (b) {
      if (isObject(b) && b.type === 'tool_result' && trimmed(b.tool_use_id)) out[b.tool_use_id.trim()] = b;
    });
    return out;
  }

  function failed(call, results) {
    var r = results[trimmed(call.id)];
    return !!(r && r.is_error === true);
  }

  // One artifact edit as { key, kind: 'set'|'replace', ... } or null.
  function artifactEdit(call, results) {
    var name = trimmed(call.name);
    var input = isObject(call.input) ? call.input : {};
    if (failed(call, results)) return null;
    if (name === 'artifacts') {
      var id = trimmed(input.id);
      if (!id) return null;
      var command = trimmed(input.command) || (typeof input.content === 'string' ? 'create' : '');
      var meta = { title: trimmed(input.title), type: trimmed(input.type), language: trimmed(input.language), id: id };
      if ((command === 'create' || command === 'rewrite') && typeof input.content === 'string') {
        return { key: 'artifact:' + id, kind: 'set', body: input.content, meta: meta };
      }
      if (command === 'update' && typeof input.old_str === 'string') {
        return { key: 'artifact:' + id, kind: 'replace', from: input.old_str, to: asText(input.new_str), meta: meta };
      }
      return null;
    }
    var path = trimmed(input.path) || trimmed(input.file_path);
    if (!path) return null;
    var fileMeta = { title: baseName(path), path: path };
    if (FILE_CREATE_TOOLS[name]) {
      var body = typeof input.file_text === 'string' ? input.file_text : input.content;
      return typeof body === 'string' ? { key: 'file:' + path, kind: 'set', body: body, meta: fileMeta } : null;
    }
    if (FILE_EDIT_TOOLS[name]) {
      var from = typeof input.old_str === 'string' ? input.old_str : input.old_string;
      var to = typeof input.new_str === 'string' ? input.new_str : input.new_string;
      return typeof from === 'string' ? { key: 'file:' + path, kind: 'replace', from: from, to: asText(to), meta: fileMeta } : null;
    }
    return null;
  }

  var ANT_ARTIFACT = /<antArtifact\b([^>]*)>([\s\S]*?)<\/antArtifact>/g;

  function tagAttributes(s) {
    var out = {};
    var re = /([A-Za-z_][\w-]*)\s*=\s*(?:"([^"]*)"|'([^']*)')/g;
    var m;
    while ((m = re.exec(s))) out[m[1]] = m[2] !== undefined ? m[2] : m[3];
    return out;
  }

  // The 2024 form: each <antArtifact> tag in the text holds a full version.
  function taggedEdits(text) {
    var edits = [];
    String(text || '').replace(ANT_ARTIFACT, function (all, attrs, body) {
      var a = tagAttributes(attrs);
      var id = trimmed(a.identifier);
      if (id) {
        edits.push({ key: 'artifact:' + id, kind: 'set', body: body.replace(/^\n/, '').replace(/\n$/, ''),
          meta: { title: trimmed(a.title), type: trimmed(a.type), language: trimmed(a.language), id: id } });
      }
      return all;
    });
    return edits;
  }

  // Replays every artifact edit on the branch in order. Each artifact ends as
  // its final text, shown once where it was first made; edits whose old text
  // is not there are skipped (their result cannot be known).
  function replayArtifacts(messages) {
    var arts = {};
    function apply(edit) {
      var art = arts[edit.key];
      if (edit.kind === 'set') {
        if (!art) art = arts[edit.key] = { body: '', meta: {}, made: false };
        art.body = edit.body;
        art.made = true;
      } else {
        if (!art || !art.made) return;
        var at = art.body.indexOf(edit.from);
        if (at < 0 || edit.from === '') return;
        art.body = art.body.slice(0, at) + edit.to + art.body.slice(at + edit.from.length);
      }
      Object.keys(edit.meta).forEach(function (k) { if (edit.meta[k]) art.meta[k] = edit.meta[k]; });
    }
    messages.forEach(function (msg) {
      var blocks = Array.isArray(msg.content) ? msg.content.filter(isObject) : [];
      var results = resultsById(blocks);
      blocks.forEach(function (b) {
        if (b.type === 'tool_use') {
          var e = artifactEdit(b, results);
          if (e) apply(e);
        } else if (b.type === 'text') {
          taggedEdits(b.text).forEach(apply);
        }
      });
      if (!blocks.some(function (b) { return b.type === 'text'; })) taggedEdits(msg.text).forEach(apply);
    });
    var used = {};
    Object.keys(arts).forEach(function (key) {
      var art = arts[key];
      var meta = art.meta;
      var kind = meta.path ? { lang: extensionOf(meta.title), ext: extensionOf(meta.title) } : typeOf(meta);
      var name = meta.path ? sanitizeFileName(meta.title) || 'file.txt' : artifactFileName(meta.title, meta.id, kind.ext);
      art.block = {
        body: art.body,
        lang: kind.lang === 'txt' ? '' : kind.lang,
        title: meta.title || meta.id || name,
        file_name: uniqueName(name, used)
      };
    });
    return arts;
  }

  // Two artifacts of one conversation never share a file name.
  function uniqueName(name, used) {
    var dot = name.lastIndexOf('.');
    var stem = dot > 0 ? name.slice(0, dot) : name;
    var ext = dot > 0 ? name.slice(dot) : '';
    var candidate = name;
    for (var n = 2; used[candidate.toLowerCase()]; n++) candidate = stem + '_' + n + ext;
    used[candidate.toLowerCase()] = true;
    return candidate;
  }

  // --- text ----------------------------------------------------------------

  function citationUrl(c) {
    var meta = isObject(c.metadata) ? c.metadata : {};
    var url = trimmed(c.url) || trimmed(meta.url) || (isObject(c.source) ? trimmed(c.source.url) : '');
    return /^https?:\/\//i.test(url) ? url : '';
  }

  function citationTitle(c) {
    var meta = isObject(c.metadata) ? c.metadata : {};
    return trimmed(c.title) || trimmed(meta.preview_title) || trimmed(meta.title) || trimmed(meta.site_name) ||
      trimmed(meta.site_domain);
  }

  // Citations become Markdown links after the passage they support; one whose
  // end offset does not fit the text goes after the text.
  function withCitations(text, citations) {
    var groups = {};
    var ends = [];
    (Array.isArray(citations) ? citations : []).forEach(function (c) {
      if (!isObject(c)) return;
      var url = citationUrl(c);
      if (!url) return;
      var end = typeof c.end_index === 'number' && c.end_index >= 0 && c.end_index <= text.length ? c.end_index : text.length;
      if (!groups[end]) { groups[end] = []; ends.push(end); }
      if (groups[end].some(function (l) { return l.url === url; })) return;
      groups[end].push({ url: url, title: citationTitle(c) });
    });
    var out = text;
    ends.sort(function (a, b) { return b - a; }).forEach(function (end) {
      var links = groups[end].map(function (l) { return markdownLink(l.title, l.url); }).join(', ');
      var before = end > 0 ? out[end - 1] : ' ';
      out = out.slice(0, end) + (/\s/.test(before) ? '' : ' ') + '(' + links + ')' + out.slice(end);
    });
    return out;
  }

  // Fences holding only a placeholder, and placeholder lines.
  function withoutPlaceholders(text) {
    var out = String(text || '');
    PLACEHOLDERS.forEach(function (p) {
      var q = p.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
      out = out.replace(new RegExp('(^|\\n)[ \\t]*(`{3,}|~{3,})[^\\n]*\\n[ \\t]*' + q + '[ \\t]*\\n[ \\t]*\\2[ \\t]*(?=\\n|$)', 'g'), '$1');
      out = out.replace(new RegExp('(^|\\n)[ \\t]*' + q + '[ \\t]*(?=\\n|$)', 'g'), '$1');
    });
    return out.replace(/\n{3,}/g, '\n\n').trim();
  }

  function squeezed(s) {
    return String(s || '').replace(/\s+/g, ' ').trim();
  }

  // --- message -------------------------------------------------------------

  function thinkingText(block) {
    var body = trimmed(block.thinking);
    var summaries = Array.isArray(block.summaries) ? block.summaries.filter(isObject) : [];
    var head = summaries.length ? trimmed(summaries[summaries.length - 1].summary) : '';
    return head && body ? '**' + head + '**\n\n' + body : body || head;
  }

  function absoluteUrl(url, ctx) {
    var u = trimmed(url);
    if (!u) return '';
    if (/^https?:\/\//i.test(u)) return u;
    if (u[0] === '/' && u[1] !== '/') return ctx.origin + u;
    return '';
  }

  function imageBlock(src, ref, title, alt) {
    return { alt: alt, src: src, data_uri: '', title: title, img_ref: ref, render_as: '', inline: false, gen: false };
  }

  function fileUuid(f) {
    return trimmed(f.file_uuid) || trimmed(f.uuid);
  }

  function fileName(f) {
    return trimmed(f.file_name) || trimmed(f.sanitized_name) || baseName(f.path) || trimmed(f.name);
  }

  // The address an image file is shown from: the largest rendition the entry
  // names, else the preview endpoint when the organisation is known.
  function imageUrl(f, ctx) {
    var candidates = [
      isObject(f.preview_asset) ? f.preview_asset.url : '', f.preview_url,
      isObject(f.image_asset) ? f.image_asset.url : '',
      isObject(f.thumbnail_asset) ? f.thumbnail_asset.url : '', f.thumbnail_url
    ];
    for (var i = 0; i < candidates.length; i++) {
      var u = absoluteUrl(candidates[i], ctx);
      if (u) return u;
    }
    var id = fileUuid(f);
    return id && ctx.orgId ? ctx.origin + '/api/' + encodeURIComponent(ctx.orgId) + '/files/' + encodeURIComponent(id) + '/preview' : '';
  }

  // An image file as an image block: fetched from its address, or by its id
  // alone (the extension asks the service for the address). Null when it has
  // neither, as in the export, which names files only.
  function fileImage(f, ctx, alt) {
    var src = imageUrl(f, ctx);
    var ref = fileUuid(f) || src;
    return ref ? imageBlock(src, ref, fileName(f), alt) : null;
  }

  function isImageFile(f) {
    var kind = trimmed(f.file_kind).toLowerCase();
    if (kind) return kind === 'image';
    if (isObject(f.image_asset) || isObject(f.preview_asset)) return true;
    return /^image\//i.test(trimmed(f.mime_type) || trimmed(f.file_type)) ||
      /\.(png|jpe?g|gif|webp|bmp|heic)$/i.test(fileName(f));
  }

  // files and files_v2 list the same uploads: one entry per file. Entries
  // with ids are told apart by id (two pastes may both be "image.png");
  // one without an id is the same file as any entry of its name.
  function messageFiles(msg) {
    var out = [];
    var ids = {};
    var names = {};
    var namesWithoutId = {};
    ['files_v2', 'files'].forEach(function (key) {
      (Array.isArray(msg[key]) ? msg[key] : []).forEach(function (f) {
        if (!isObject(f)) return;
        var id = fileUuid(f);
        var name = fileName(f);
        if (id ? ids[id] || namesWithoutId[name] : !name || names[name]) return;
        if (id) ids[id] = true;
        else namesWithoutId[name] = true;
        names[name] = true;
        out.push(f);
      });
    });
    return out;
  }

  function mimeOf(type, name) {
    var t = trimmed(type).toLowerCase();
    if (t.indexOf('/') > 0) return t;
    return SHORT_MIME[t] || SHORT_MIME[extensionOf(name)] || '';
  }

  function attachedFiles(msg) {
    var out = [];
    (Array.isArray(msg.attachments) ? msg.attachments : []).forEach(function (a) {
      if (!isObject(a)) return;
      var name = trimmed(a.file_name);
      var text = typeof a.extracted_content === 'string' ? a.extracted_content : '';
      if (!name && !text.trim()) return;
      var size = typeof a.file_size === 'number' && a.file_size >= 0 ? a.file_size : null;
      out.push({ name: name || PASTED_NAME, text: text, mime: mimeOf(a.file_type, name), size: size === null ? byteLength(text) : size });
    });
    return out;
  }

  function byteLength(s) {
    return typeof TextEncoder !== 'undefined' ? new TextEncoder().encode(s).length : unescape(encodeURIComponent(s)).length;
  }

  // Builds one message's text piece by piece; code and images become markers
  // numbered in the order they appear.
  function Builder() {
    this.pieces = [];
    this.code = [];
    this.images = [];
    this.imageRefs = {};
    this.sources = [];
    this.sourceUrls = {};
    this.mentions = {};
  }

  Builder.prototype.markdown = function (md) {
    // Blank lines around a piece are the joins' business.
    var split = C.splitFencedCode(String(md).replace(/^(?:[ \t]*\n)+/, '').replace(/(?:\n[ \t]*)+$/, ''), this.code);
    this.pieces.push(split.text);
  };

  Builder.prototype.codeBlock = function (block) {
    this.code.push(block);
    this.pieces.push('[[KIVO_CODE_BLOCK_' + (this.code.length - 1) + ']]');
  };

  Builder.prototype.image = function (block) {
    var key = block.img_ref || block.src;
    if (this.imageRefs[key]) return;
    this.imageRefs[key] = true;
    this.images.push(block);
    this.pieces.push('[[KIVO_IMAGE_' + (this.images.length - 1) + ']]');
  };

  Builder.prototype.mention = function (name) {
    if (!name || this.mentions[name]) return;
    this.mentions[name] = true;
    this.pieces.push(fileLine(name, ''));
  };

  Builder.prototype.source = function (url, title) {
    if (!url || this.sourceUrls[url]) return;
    this.sourceUrls[url] = true;
    this.sources.push(markdownLink(title, url));
  };

  Builder.prototype.text = function () {
    var pieces = this.pieces.slice();
    if (this.sources.length) {
      pieces.push(SOURCES_HEADING + '\n\n' + this.sources.map(function (l) { return '- ' + l; }).join('\n'));
    }
    return joinPieces(pieces);
  };

  // Text with its 2024 artifact tags in place; <antThinking> notes go to the reasoning.
  function addTaggedText(b, text, ctx, reasoning) {
    var s = String(text || '').replace(/\n*<antThinking>([\s\S]*?)<\/antThinking>\n*/g, function (all, inner) {
      if (inner.trim()) reasoning.push(inner.trim());
      return '\n\n';
    });
    var at = 0;
    var m;
    ANT_ARTIFACT.lastIndex = 0;
    while ((m = ANT_ARTIFACT.exec(s))) {
      b.markdown(s.slice(at, m.index));
      var id = trimmed(tagAttributes(m[1]).identifier);
      placeArtifact(b, 'artifact:' + id, ctx);
      at = m.index + m[0].length;
    }
    b.markdown(s.slice(at));
  }

  function placeArtifact(b, key, ctx) {
    var art = ctx.artifacts[key];
    if (!art || art.placed || !art.block.body.trim()) return;
    art.placed = true;
    b.codeBlock(art.block);
  }

  function toolResultItems(result, b, ctx, files) {
    var name = trimmed(result.name);
    (Array.isArray(result.content) ? result.content : []).forEach(function (item) {
      if (!isObject(item)) return;
      var type = trimmed(item.type);
      if (type === 'knowledge' || (SEARCH_TOOLS[name] && trimmed(item.url))) {
        b.source(citationUrl(item), citationTitle(item));
      } else if (type === 'image') {
        var id = trimmed(item.file_uuid);
        var known = files.filter(function (f) { return fileUuid(f) === id; })[0];
        var block = fileImage(known || { file_uuid: id }, ctx, 'Image');
        if (block) b.image(block);
      } else if (type === 'local_resource') {
        var fname = trimmed(item.name) || baseName(item.file_path);
        if (!ctx.artifactNames[fname]) b.mention(fname);
      }
    });
  }

  function addToolUse(b, call, results, ctx) {
    var name = trimmed(call.name);
    var input = isObject(call.input) ? call.input : {};
    if (failed(call, results)) return;
    if (name === 'artifacts') return placeArtifact(b, 'artifact:' + trimmed(input.id), ctx);
    if (FILE_CREATE_TOOLS[name] || FILE_EDIT_TOOLS[name]) {
      return placeArtifact(b, 'file:' + (trimmed(input.path) || trimmed(input.file_path)), ctx);
    }
    if (/(^|:)show_widget$/.test(name) && typeof input.widget_code === 'string' && input.widget_code.trim()) {
      var code = input.widget_code;
      var lang = /^\s*<svg[\s>]/i.test(code) ? 'svg' : /^\s*</.test(code) ? 'html' : '';
      var title = trimmed(input.title) || 'Widget';
      b.codeBlock({ body: code, lang: lang, title: title,
        file_name: uniqueName(artifactFileName(title, '', lang || 'txt'), ctx.usedNames) });
    }
    // Everything else (searches, shell commands, file views) is the tool's own chatter.
  }

  function messageRecord(msg, ctx) {
    var sender = trimmed(msg.sender).toLowerCase();
    var role = sender === 'human' || sender === 'user' ? 'user' : sender === 'assistant' ? 'assistant' : '';
    if (!role) return null;
    var b = new Builder();
    var reasoning = [];
    var blocks = Array.isArray(msg.content) ? msg.content.filter(isObject) : [];
    var results = resultsById(blocks);
    var files = messageFiles(msg);
    var typed = [];

    // Uploads show above what the user typed.
    var fileMentions = [];
    files.forEach(function (f) {
      var block = isImageFile(f) ? fileImage(f, ctx, 'Uploaded image') : null;
      if (!block) fileMentions.push(fileName(f));
      else if (role === 'user') b.image(block);
    });

    blocks.forEach(function (block) {
      var type = trimmed(block.type);
      if (type === 'text' && typeof block.text === 'string') {
        var text = withCitations(block.text, block.citations);
        typed.push(block.text);
        addTaggedText(b, text, ctx, reasoning);
      } else if (type === 'thinking') {
        var t = thinkingText(block);
        if (t) reasoning.push(t);
      } else if (type === 'tool_use') {
        addToolUse(b, block, results, ctx);
        var input = isObject(block.input) ? block.input : {};
        (Array.isArray(input.md_citations) ? input.md_citations : []).forEach(function (c) {
          if (isObject(c)) b.source(citationUrl(c), citationTitle(c));
        });
      } else if (type === 'tool_result') {
        if (block.is_error !== true) toolResultItems(block, b, ctx, files);
      }
      // Other block types (token_budget, injected_prompt_block, …) are not part of the conversation as shown.
    });

    // The flat text: the body when the blocks hold none, else only what they lack.
    var flat = withoutPlaceholders(msg.text);
    if (flat) {
      var have = squeezed(typed.join('\n'));
      var flatSq = squeezed(flat);
      var covered = have.indexOf(flatSq) >= 0 || (typed.length && typed.every(function (t) { return flatSq.indexOf(squeezed(t)) >= 0; }));
      if (!covered) addTaggedText(b, flat, ctx, reasoning);
    }

    // Generated images the results did not show.
    if (role === 'assistant') {
      files.forEach(function (f) {
        var block = isImageFile(f) ? fileImage(f, ctx, 'Image') : null;
        if (block) b.image(block);
      });
    }

    var attached = attachedFiles(msg);
    var attachedNames = {};
    attached.forEach(function (a) { attachedNames[a.name] = true; });
    var hasBody = C.joinPieces(b.pieces).replace(/\[\[KIVO_IMAGE_\d+\]\]/g, '').trim() !== '' || b.sources.length > 0;
    fileMentions.forEach(function (name) { if (name && !attachedNames[name]) b.mention(name); });
    // A turn that only carries attachments is kept: its files name it.
    if (!hasBody && attached.length && C.joinPieces(b.pieces) === '') {
      attached.forEach(function (a) { b.mention(a.name); });
    }
    var text = b.text();
    if (!text.trim()) return reasoning.length ? { reasoningOnly: reasoning } : null;

    var rec = { role: role, text: text, msg_id: trimmed(msg.uuid) || null, code_blocks: b.code };
    if (b.images.length) rec.image_blocks = b.images;
    if (attached.length) rec.attached_files = attached;
    if (role === 'user' && !hasBody && (attached.length || files.length)) rec.attachment_only = true;
    if (reasoning.length) rec.reasoning = reasoning.join('\n\n');
    return rec;
  }

  function parseClaudeConversationApiResponse(input, options) {
    var conv = conversationOf(input);
    var opts = isObject(options) ? options : {};
    var messages = branchMessages(conv);
    var ctx = {
      origin: (trimmed(opts.origin) || DEFAULT_ORIGIN).replace(/\/+$/, ''),
      orgId: trimmed(opts.orgId),
      artifacts: replayArtifacts(messages),
      artifactNames: {},
      usedNames: {}
    };
    Object.keys(ctx.artifacts).forEach(function (k) {
      var block = ctx.artifacts[k].block;
      ctx.artifactNames[block.file_name] = true;
      ctx.artifactNames[block.title] = true;
      ctx.usedNames[block.file_name.toLowerCase()] = true;
    });
    var out = [];
    var pending = [];
    messages.forEach(function (msg) {
      var rec;
      try { rec = messageRecord(msg, ctx); } catch (e) { rec = null; }
      if (!rec) return;
      if (rec.reasoningOnly) {
        // Thinking of a turn that shows nothing belongs to the next answer.
        pending = pending.concat(rec.reasoningOnly);
        return;
      }
      if (rec.role === 'assistant') {
        if (pending.length) rec.reasoning = pending.concat(rec.reasoning ? [rec.reasoning] : []).join('\n\n');
        C.addMath(rec);
      }
      pending = [];
      out.push(rec);
    });
    return out;
  }

  var api = {
    VERSION: VERSION,
    // parseClaudeConversationApiResponse takes the answer's text or the object parsed from it.
    acceptsParsedObjects: true,
    parseClaudeConversationApiResponse: parseClaudeConversationApiResponse,
    sanitizeFileName: sanitizeFileName,
    rasterizeSvgBlocks: C.rasterizeSvgBlocks
  };

  root.KIVO_CLAUDE_PARSE = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);
