/*
 * Turns one conversation of the chat service's API (the same object as one
 * element of an export's conversations.json) into KIVO message records.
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

  // Roles and content types that make it into a record; everything else on
  // the branch is scaffolding (system prompts, reasoning, browsing chatter).
  var CODE_TOOL_RECIPIENTS = { python: 'python' };
  var CANVAS_CREATE_RECIPIENT = 'canmore.create_textdoc';
  var IMAGE_GEN_TOOLS = { 'dalle.text2im': true, 't2uay3k.sj1i4kz': true };

  var PU_OPEN = '\ue200';
  var PU_SEP = '\ue202';

  var C = root.KIVO_PARSE_COMMON || (typeof require === 'function' ? require('../shared/parse_common.js') : null);
  if (!C) throw new Error('conversation_parse.js needs parse_common.js, loaded before it');
  var isObject = C.isObject;
  var asText = C.asText;
  var trimmed = C.trimmed;
  var splitFencedCode = C.splitFencedCode;
  var markdownLink = C.markdownLink;
  var fileLine = C.fileLine;
  var joinPieces = C.joinPieces;

  // "sediment://file_X", "file-service://file-X" and "file-X.dat" all name the
  // same asset; the program keys its image store and export index on this form.
  function normalizeAssetId(pointer) {
    var s = pointer === null || pointer === undefined ? '' : String(pointer);
    // Shared conversations add "?shared_conversation_id=…": the id ends before it.
    s = s.replace(/[?#][\s\S]*$/, '');
    var slash = s.lastIndexOf('/');
    if (slash >= 0) s = s.slice(slash + 1);
    if (s.slice(-4) === '.dat') s = s.slice(0, -4);
    if (s.indexOf('file-') === 0) s = 'file_' + s.slice(5);
    return s;
  }

  function citationFromItems(items) {
    var links = [];
    (Array.isArray(items) ? items : []).forEach(function (it) {
      if (!isObject(it) || !trimmed(it.url)) return;
      links.push(markdownLink(it.attribution || it.title, it.url.trim()));
    });
    return links.length ? '(' + links.join(', ') + ')' : '';
  }

  // What a content reference turns into. Generated-file references stay as
  // the model wrote them: the program adds the file lines itself.
  function referenceReplacement(ref) {
    var type = trimmed(ref.type);
    if (type === 'file') return null;
    if (type === 'hidden' || type === 'sources_footnote') return '';
    if (typeof ref.alt === 'string' && ref.alt.trim()) return ref.alt.trim();
    if (type === 'image_v2' || type === 'image_group') return '';
    var fromItems = citationFromItems(ref.items);
    if (fromItems) return fromItems;
    var urls = Array.isArray(ref.safe_urls) ? ref.safe_urls.filter(function (u) { return trimmed(u); }) : [];
    if (urls.length && /webpage|cite/.test(type)) {
      return '(' + urls.map(function (u) { return markdownLink('', u.trim()); }).join(', ') + ')';
    }
    if (trimmed(ref.name)) return ref.name.trim();
    return '';
  }

  // Both reference kinds give offsets into the text as stored, so their
  // edits are collected first and applied together from the end.
  function referenceEdits(text, refs) {
    var edits = [];
    (Array.isArray(refs) ? refs : []).forEach(function (ref) {
      if (!isObject(ref)) return;
      var matched = typeof ref.matched_text === 'string' ? ref.matched_text : '';
      if (!matched) return;
      var rep = referenceReplacement(ref);
      if (rep === null) return;
      var start = typeof ref.start_idx === 'number' ? ref.start_idx : -1;
      var end = typeof ref.end_idx === 'number' ? ref.end_idx : -1;
      if (start >= 0 && end >= start && text.slice(start, end) === matched) {
        edits.push({ start: start, end: end, rep: rep });
        return;
      }
      // Offsets that do not line up are only trusted when the matched text is
      // a private-use marker; a plain " " must never be searched for.
      if (matched.indexOf(PU_OPEN) >= 0) {
        var at = text.indexOf(matched);
        if (at >= 0) edits.push({ start: at, end: at + matched.length, rep: rep });
      }
    });
    return edits;
  }

  function legacyCitationEdits(text, citations) {
    var edits = [];
    (Array.isArray(citations) ? citations : []).forEach(function (c) {
      if (!isObject(c) || typeof c.start_ix !== 'number' || typeof c.end_ix !== 'number') return;
      if (!/^【[^】]*】$/.test(text.slice(c.start_ix, c.end_ix))) return;
      var meta = isObject(c.metadata) ? c.metadata : {};
      var rep = trimmed(meta.url) ? '(' + markdownLink(meta.title, meta.url.trim()) + ')' : '';
      // These markers sit right after the word they support.
      if (rep && c.start_ix > 0 && !/\s/.test(text[c.start_ix - 1])) rep = ' ' + rep;
      edits.push({ start: c.start_ix, end: c.end_ix, rep: rep });
    });
    return edits;
  }

  function applyEdits(text, edits) {
    var out = text;
    var lastStart = Infinity;
    edits.sort(function (a, b) { return b.start - a.start; }).forEach(function (e) {
      if (e.end > lastStart) return; // overlapping: the later edit wins
      out = out.slice(0, e.start) + e.rep + out.slice(e.end);
      lastStart = e.start;
    });
    return out;
  }

  // Markers left after the references were applied: entities keep their
  // name, url markers become links, everything else disappears.
  function stripPrivateUseMarkers(text) {
    if (!text || !/[\ue200\ue201\ue202]/.test(text)) return text;
    var out = text.replace(/\ue200([^\ue200\ue201]*)\ue201/g, function (all, inner) {
      var parts = inner.split(PU_SEP);
      var kind = parts[0];
      if (kind === 'url' && parts.length >= 3 && /^https?:\/\//.test(parts[2])) return markdownLink(parts[1], parts[2]);
      var entity = /^[a-z_]*entity(\[.*\])$/.exec(kind);
      if (entity) {
        try {
          var arr = JSON.parse(entity[1]);
          if (Array.isArray(arr)) return asText(arr.length > 1 ? arr[1] : arr[0]);
        } catch (e) { /* fall through */ }
      }
      return '';
    });
    return out.replace(/[\ue200\ue201\ue202]/g, '');
  }

  // "L3-L8" (or "L3"), else the range of the reference's input pointer.
  function lineRange(arg, pointer) {
    var a;
    var b;
    var m = /^L(\d+)(?:-L?(\d+))?$/.exec(arg || '');
    if (m) {
      a = Number(m[1]);
      b = m[2] ? Number(m[2]) : a;
    } else if (isObject(pointer) && typeof pointer.line_range_start === 'number') {
      a = pointer.line_range_start;
      b = typeof pointer.line_range_end === 'number' ? pointer.line_range_end : a;
    } else {
      return '';
    }
    return a === b ? 'line ' + a : 'lines ' + a + '\u2013' + b;
  }

  // File citations (2026): "\ue200filecite\ue202turn0file0\ue202L3-L8\ue201" names
  // a "file" content reference by its file index; such references carry no
  // matched text or offsets. Each becomes "[File: name, lines 3–8]".
  function replaceFileCitations(text, meta) {
    if (text.indexOf(PU_OPEN + 'filecite') < 0) return text;
    var files = (Array.isArray(meta.content_references) ? meta.content_references : []).filter(function (r) {
      return isObject(r) && trimmed(r.type) === 'file' && trimmed(r.name);
    });
    function refFor(key) {
      var m = /file(\d+)$/.exec(key);
      var index = m ? Number(m[1]) : -1;
      for (var i = 0; i < files.length; i++) {
        var p = files[i].input_pointer;
        if (isObject(p) && p.file_index === index) return files[i];
      }
      for (var j = 0; j < files.length; j++) if (trimmed(files[j].id) === key) return files[j];
      return files.length === 1 ? files[0] : null;
    }
    return text.replace(/\ue200filecite((?:\ue202[^\ue200\ue201\ue202]*)*)\ue201/g, function (all, rest, at, whole) {
      var args = rest.split(PU_SEP).slice(1);
      var out = [];
      var cur = null;
      function flush() {
        if (cur && cur.ref) out.push(fileLine(cur.ref.name.trim(), cur.range || lineRange('', cur.ref.input_pointer)));
        cur = null;
      }
      args.forEach(function (arg) {
        if (/^L\d+/.test(arg)) {
          if (cur) cur.range = lineRange(arg, null);
          return;
        }
        flush();
        cur = { ref: refFor(arg), range: '' };
      });
      flush();
      if (!out.length) return '';
      var before = at > 0 ? whole[at - 1] : ' ';
      return (/\s|[(\[]/.test(before) ? '' : ' ') + out.join(' ');
    });
  }

  // Document blocks (2026): a line ":::writing{variant="document" id="…"}",
  // the document's Markdown, a closing ":::". The directive lines are not
  // shown; a title or name given in the directive becomes a bold line.
  function unwrapDirectives(text) {
    if (text.indexOf(':::') < 0) return text;
    var lines = text.split('\n');
    var out = [];
    var depth = 0;
    var fence = '';
    var removed = false; // the last line went: a blank line stands for it
    function push(line) {
      if (removed && line.trim() === '' && out.length && out[out.length - 1] === '') return;
      removed = false;
      out.push(line);
    }
    function drop() {
      if (out.length && out[out.length - 1].trim() !== '') out.push('');
      removed = true;
    }
    lines.forEach(function (line) {
      var f = /^\s*(`{3,}|~{3,})/.exec(line);
      if (f) {
        if (!fence) fence = f[1];
        else if (f[1][0] === fence[0] && f[1].length >= fence.length && !line.trim().slice(f[1].length).trim()) fence = '';
        push(line);
        return;
      }
      if (fence) { push(line); return; }
      var open = /^\s*:::\s*([A-Za-z][\w-]*)\s*(\{.*\})?\s*$/.exec(line);
      if (open) {
        depth += 1;
        drop();
        var title = /\b(?:title|name)\s*=\s*"([^"]*)"/.exec(open[2] || '');
        if (title && title[1].trim()) { push('**' + title[1].trim() + '**'); drop(); }
        return;
      }
      if (depth > 0 && /^\s*:::\s*$/.test(line)) {
        depth -= 1;
        drop();
        return;
      }
      push(line);
    });
    while (out.length && out[0] === '') out.shift();
    while (out.length && out[out.length - 1] === '') out.pop();
    return out.join('\n');
  }

  function cleanAssistantText(text, meta) {
    var edits = referenceEdits(text, meta.content_references).concat(legacyCitationEdits(text, meta.citations));
    var t = applyEdits(text, edits);
    if (t.indexOf('【') >= 0) t = t.replace(/【\d+(?::\d+)?†[^】]{0,40}】/g, '');
    return unwrapDirectives(stripPrivateUseMarkers(replaceFileCitations(t, meta)));
  }

  function attachmentNames(meta) {
    var names = {};
    (Array.isArray(meta.attachments) ? meta.attachments : []).forEach(function (a) {
      if (isObject(a) && a.id) names[normalizeAssetId(a.id)] = trimmed(a.name);
    });
    return names;
  }

  // Files of a user turn that are not shown as images, as "[File: name]"
  // lines: a turn may carry nothing else (its parts are [""]).
  function attachmentLines(meta, shownRefs) {
    var lines = [];
    (Array.isArray(meta.attachments) ? meta.attachments : []).forEach(function (a) {
      if (!isObject(a)) return;
      var name = trimmed(a.name);
      if (!name || (a.id && shownRefs[normalizeAssetId(a.id)])) return;
      lines.push(fileLine(name, ''));
    });
    return lines;
  }

  function imageBlock(pointer, opts) {
    return {
      alt: opts.alt || '',
      src: '',
      data_uri: '',
      title: opts.title || '',
      img_ref: normalizeAssetId(pointer),
      render_as: '',
      inline: false,
      gen: !!opts.gen
    };
  }

  function isGeneratedPart(part, msg) {
    var pm = isObject(part.metadata) ? part.metadata : {};
    if (pm.dalle || pm.generation) return true;
    var author = isObject(msg.author) ? msg.author : {};
    return !!IMAGE_GEN_TOOLS[trimmed(author.name)];
  }

  function generatedTitle(part, msg) {
    var meta = isObject(msg.metadata) ? msg.metadata : {};
    if (trimmed(meta.image_gen_title)) return meta.image_gen_title.trim();
    var pm = isObject(part.metadata) ? part.metadata : {};
    var prompt = isObject(pm.dalle) ? trimmed(pm.dalle.prompt) : '';
    return prompt.length > 120 ? prompt.slice(0, 119) + '…' : prompt;
  }

  // Walk the branch that ends at current_node, root first. Without a usable
  // current_node the newest leaf stands in; a cycle ends the walk.
  function branchNodes(mapping, currentNode) {
    if (!isObject(mapping)) return [];
    var ids = Object.keys(mapping);
    if (!ids.length) return [];
    var start = typeof currentNode === 'string' && isObject(mapping[currentNode]) ? currentNode : newestLeaf(mapping, ids);
    var path = [];
    var seen = {};
    var id = start;
    while (id !== null && id !== undefined && isObject(mapping[id]) && !seen[id]) {
      seen[id] = true;
      path.push(mapping[id]);
      var parent = mapping[id].parent;
      id = typeof parent === 'string' ? parent : null;
    }
    return path.reverse();
  }

  function newestLeaf(mapping, ids) {
    var parents = {};
    ids.forEach(function (id) {
      var n = mapping[id];
      if (isObject(n) && typeof n.parent === 'string') parents[n.parent] = true;
    });
    var best = null;
    var bestTime = -Infinity;
    ids.forEach(function (id) {
      if (parents[id] || !isObject(mapping[id])) return;
      var m = mapping[id].message;
      var t = isObject(m) ? Number(m.create_time || m.update_time || 0) || 0 : 0;
      if (t >= bestTime) { bestTime = t; best = id; }
    });
    return best;
  }

  function record(role, msg, text, codeBlocks, imageBlocks) {
    var rec = {
      role: role,
      text: text,
      msg_id: trimmed(msg.id) || null,
      code_blocks: codeBlocks || []
    };
    if (imageBlocks && imageBlocks.length) rec.image_blocks = imageBlocks;
    return rec;
  }

  // Text and image parts in their own order; images become markers.
  function multimodalRecord(role, msg, state) {
    var content = msg.content;
    var meta = isObject(msg.metadata) ? msg.metadata : {};
    var names = attachmentNames(meta);
    var pieces = [];
    var images = [];
    var codeBlocks = [];
    var parts = Array.isArray(content.parts) ? content.parts : [];
    var fallback = isObject(meta.model_dil_v2) ? trimmed(meta.model_dil_v2.fallbackMarkdown) : '';
    parts.forEach(function (part) {
      if (typeof part === 'string') {
        // Reference offsets count within the part, so clean before joining.
        if (!fallback) pieces.push(role === 'assistant' ? cleanAssistantText(part, meta) : part);
        return;
      }
      if (!isObject(part)) {
        if (typeof part === 'number' || typeof part === 'boolean') pieces.push(String(part));
        return;
      }
      var ct = trimmed(part.content_type);
      if (ct === 'image_asset_pointer' || (part.asset_pointer && ct === '')) {
        var ref = normalizeAssetId(part.asset_pointer);
        if (!ref || (role === 'tool' && state.seenImageRefs[ref])) return;
        state.seenImageRefs[ref] = true;
        var gen = isGeneratedPart(part, msg);
        var title = gen ? generatedTitle(part, msg) : (names[ref] || '');
        images.push(imageBlock(part.asset_pointer, {
          alt: gen ? 'Generated image' : (role === 'user' ? 'Uploaded image' : 'Image'),
          title: title,
          gen: gen
        }));
        pieces.push('[[KIVO_IMAGE_' + (images.length - 1) + ']]');
        return;
      }
      if (ct === 'audio_transcription' && typeof part.text === 'string') {
        pieces.push(part.text);
        return;
      }
      if (typeof part.text === 'string' && ct !== 'audio_asset_pointer') pieces.push(part.text);
    });
    if (fallback) pieces.push(fallback);
    if (role === 'user') {
      var shown = {};
      images.forEach(function (b) { shown[b.img_ref] = true; });
      var files = attachmentLines(meta, shown);
      if (files.length) pieces.push(files.join('\n'));
    }
    var text = joinPieces(pieces);
    var split = splitFencedCode(text, codeBlocks);
    if (!split.text.trim()) return null;
    // An image-generation result is what the user sees as the answer.
    var shownRole = role === 'tool' && images.length && images.every(function (b) { return b.gen; }) ? 'assistant' : role;
    return record(shownRole, msg, split.text, split.code_blocks, images);
  }

  function codeRecord(msg, lang) {
    var body = asText(msg.content.text);
    if (!body.trim()) return null;
    return record('assistant', msg, '[[KIVO_CODE_BLOCK_0]]', [{ body: body, lang: lang }]);
  }

  // Canvas documents: code documents become a code block, prose documents
  // stay Markdown.
  function canvasRecord(msg) {
    var doc;
    try { doc = JSON.parse(asText(msg.content.text)); } catch (e) { return null; }
    if (!isObject(doc) || typeof doc.content !== 'string' || !doc.content.trim()) return null;
    var type = trimmed(doc.type);
    var name = trimmed(doc.name);
    var head = name ? '**' + name + '**\n\n' : '';
    if (type.indexOf('code/') === 0) {
      var lang = type.slice(5);
      return record('assistant', msg, head + '[[KIVO_CODE_BLOCK_0]]', [{ body: doc.content, lang: lang === 'other' ? '' : lang }]);
    }
    var split = splitFencedCode(head + doc.content, []);
    return record('assistant', msg, split.text, split.code_blocks);
  }

  function executionRecord(msg, state) {
    var content = msg.content;
    var meta = isObject(msg.metadata) ? msg.metadata : {};
    var out = asText(content.text);
    var pieces = [];
    var codeBlocks = [];
    var images = [];
    if (out.trim() && out.trim() !== '<<ImageDisplayed>>') {
      codeBlocks.push({ body: out, lang: 'text' });
      pieces.push('[[KIVO_CODE_BLOCK_0]]');
    }
    var agg = isObject(meta.aggregate_result) ? meta.aggregate_result : {};
    (Array.isArray(agg.messages) ? agg.messages : []).forEach(function (m) {
      if (!isObject(m) || m.message_type !== 'image' || !trimmed(m.image_url)) return;
      var ref = normalizeAssetId(m.image_url);
      if (state.seenImageRefs[ref]) return;
      state.seenImageRefs[ref] = true;
      images.push(imageBlock(m.image_url, { alt: 'Image' }));
      pieces.push('[[KIVO_IMAGE_' + (images.length - 1) + ']]');
    });
    if (!pieces.length) return null;
    return record('tool', msg, pieces.join('\n\n'), codeBlocks, images);
  }

  function messageRecord(msg, state) {
    if (!isObject(msg) || !isObject(msg.content)) return null;
    var meta = isObject(msg.metadata) ? msg.metadata : {};
    if (meta.is_visually_hidden_from_conversation || meta.is_user_system_message) return null;
    var role = trimmed(isObject(msg.author) ? msg.author.role : '').toLowerCase();
    var ct = trimmed(msg.content.content_type) || 'text';
    var recipient = trimmed(msg.recipient) || 'all';

    if (role === 'user') {
      return ct === 'text' || ct === 'multimodal_text' ? multimodalRecord('user', msg, state) : null;
    }
    if (role === 'assistant') {
      if (ct === 'code') {
        if (CODE_TOOL_RECIPIENTS[recipient]) {
          var lang = trimmed(msg.content.language);
          return codeRecord(msg, !lang || lang === 'unknown' ? CODE_TOOL_RECIPIENTS[recipient] : lang);
        }
        if (recipient === CANVAS_CREATE_RECIPIENT) return canvasRecord(msg);
        return null;
      }
      if (recipient !== 'all') return null;
      return ct === 'text' || ct === 'multimodal_text' ? multimodalRecord('assistant', msg, state) : null;
    }
    if (role === 'tool') {
      if (ct === 'execution_output') return executionRecord(msg, state);
      if (ct === 'multimodal_text') return multimodalRecord('tool', msg, state);
      return null;
    }
    return null;
  }

  // The model's reasoning on the branch ("thoughts" and the "Thought for 23s"
  // recap) as Markdown, or '' for any other message. The program shows it only
  // when the user asked for it.
  function reasoningText(msg) {
    if (!isObject(msg) || !isObject(msg.content)) return '';
    var content = msg.content;
    var ct = trimmed(content.content_type);
    if (ct === 'reasoning_recap') return trimmed(asText(content.content));
    if (ct !== 'thoughts' || !Array.isArray(content.thoughts)) return '';
    return content.thoughts.filter(isObject).map(function (t) {
      var head = trimmed(t.summary);
      var body = trimmed(t.content);
      return head && body ? '**' + head + '**\n\n' + body : head || body;
    }).filter(Boolean).join('\n\n');
  }

  function parseConversationObject(conv) {
    if (Array.isArray(conv)) conv = conv.filter(isObject)[0];
    if (isObject(conv) && isObject(conv.conversation) && !conv.mapping) conv = conv.conversation;
    if (!isObject(conv)) return [];
    var nodes = branchNodes(conv.mapping, conv.current_node);
    var state = { seenImageRefs: {} };
    var out = [];
    var reasoning = [];
    nodes.forEach(function (node) {
      var thought = '';
      try { thought = reasoningText(node.message); } catch (e) { thought = ''; }
      if (thought) {
        reasoning.push(thought);
        return;
      }
      var rec;
      try { rec = messageRecord(node.message, state); } catch (e) { rec = null; }
      if (!rec) return;
      // Reasoning belongs to the answer that follows it, never across a question.
      if (rec.role === 'assistant' && reasoning.length) rec.reasoning = reasoning.join('\n\n');
      if (rec.role !== 'user') C.addMath(rec);
      if (rec.role === 'assistant' || rec.role === 'user') reasoning = [];
      out.push(rec);
    });
    return out;
  }

  function parseJson(jsonText) {
    if (typeof jsonText !== 'string') return jsonText;
    try { return JSON.parse(jsonText); } catch (e) { return null; }
  }

  function parseConversationApiResponse(jsonText) {
    return parseConversationObject(parseJson(jsonText));
  }

  function conversationInfo(jsonText) {
    var conv = parseJson(jsonText);
    if (Array.isArray(conv)) conv = conv.filter(isObject)[0];
    if (!isObject(conv)) return null;
    return {
      id: trimmed(conv.conversation_id) || trimmed(conv.id),
      title: trimmed(conv.title),
      current_node: trimmed(conv.current_node),
      gizmo_id: trimmed(conv.gizmo_id) || trimmed(conv.conversation_template_id),
      gizmo_type: trimmed(conv.gizmo_type),
      update_time: typeof conv.update_time === 'number' ? conv.update_time : null
    };
  }

  var api = {
    VERSION: VERSION,
    // parseConversationApiResponse takes the answer's text or the object parsed from it.
    acceptsParsedObjects: true,
    parseConversationApiResponse: parseConversationApiResponse,
    parseConversationObject: parseConversationObject,
    conversationInfo: conversationInfo,
    normalizeAssetId: normalizeAssetId,
    splitFencedCode: splitFencedCode,
    texFormulas: C.texFormulas,
    stripPrivateUseMarkers: stripPrivateUseMarkers,
    rasterizeSvgBlocks: C.rasterizeSvgBlocks
  };

  root.KIVO_CHATGPT_PARSE = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);
