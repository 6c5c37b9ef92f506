/*
 * Turns one Gemini conversation into KIVO message records, from either of
 * its two sources:
 *  - a conversation of a Google Takeout archive as the program's reader
 *    hands it over: records of prompt text and answer HTML, oldest first
 *    (parseGeminiActivityConversation);
 *  - the turns of the web app's own "hNvQHb" data call, every page
 *    concatenated as received, newest first (parseGeminiConversationData,
 *    with decodeBatchexecute and readConversationPage for the framing).
 *
 * Loaded three ways: as a content script, by the import page as a classic
 * script, and by node's require() in tests. It therefore touches no DOM
 * (the HTML is read by the small reader below, which behaves the same
 * everywhere) and exposes itself both as a global and through
 * module.exports. Its shared helpers (../shared/parse_common.js) are loaded
 * before it, or required under node.
 */
(function (root) {
  'use strict';

  var VERSION = '1.0.0';

  var C = root.KIVO_PARSE_COMMON || (typeof require === 'function' ? require('../shared/parse_common.js') : null);
  if (!C) throw new Error('conversation_parse.js needs parse_common.js, loaded before it');
  var isObject = C.isObject;
  var trimmed = C.trimmed;

  // Images the program's Takeout reader found in the archive carry this
  // address; it turns them into image blocks from the archive's files.
  var ASSET_PREFIX = 'https://kivo-asset.invalid/asset/';
  // Any other picture of an activity answer: the program fetches it.
  var REMOTE_IMAGE_MARKER = '[[KIVO_GEMIMG: ';
  var RPC_CONVERSATION = 'hNvQHb';

  // Where the service put something the text cannot show (a generated image,
  // a card, a video): "http://googleusercontent.com/<kind>/<n>".
  var PLACEHOLDER = /https?:\/\/googleusercontent\.com\/[A-Za-z_]+\/\d+/g;
  var CARD_ONLY = /^\s*(?:https?:\/\/googleusercontent\.com\/card_content\/\d+\s*)+$/;
  // Citation marks of copied answers: "[cite_start]" and "[cite:1,2]".
  var CITE_START = /\[cite_start\]/g;
  var CITE_REF = /[ \t]*\[cite:\s*\d+(?:\s*,\s*\d+)*\s*\]/g;

  // --- errors --------------------------------------------------------------

  // The data call is undocumented: an answer of another shape means the
  // service changed, and nothing of it may pass for a whole conversation.
  function formatChanged(what) {
    var err = new Error('Gemini\'s conversation data has a shape KIVO does not know (' + what + '). ' +
      'The service may have changed.');
    err.reason = 'format_changed';
    return err;
  }

  function notActivityConversation(why) {
    return new Error('Not a Gemini activity conversation: ' + why +
      '. Expected {"conv_id", "title", "records": [{"prompt", "html", "ts", "files"}]} from the Takeout reader.');
  }

  // --- text clean-up -------------------------------------------------------

  function withoutServiceMarks(text) {
    return String(text).replace(PLACEHOLDER, '').replace(CITE_START, '').replace(CITE_REF, '');
  }

  // The marks above, outside fenced code.
  function cleanMarkdown(md) {
    var out = [];
    var fence = '';
    String(md || '').split('\n').forEach(function (line) {
      var f = /^[ \t]*(`{3,}|~{3,})/.exec(line);
      if (fence) {
        if (f && f[1][0] === fence[0] && f[1].length >= fence.length && !line.trim().slice(f[1].length).trim()) fence = '';
        out.push(line);
        return;
      }
      if (f) {
        fence = f[1];
        out.push(line);
        return;
      }
      out.push(withoutServiceMarks(line).replace(/[ \t]+$/, ''));
    });
    return tidyBlocks(out.join('\n'));
  }

  function tidyBlocks(text) {
    return String(text).replace(/[ \t]+\n/g, '\n').replace(/\n{3,}/g, '\n\n').trim();
  }

  // --- a tolerant HTML reader ----------------------------------------------

  var VOID_TAGS = {
    area: 1, base: 1, br: 1, col: 1, embed: 1, hr: 1, img: 1, input: 1, link: 1, meta: 1, source: 1, track: 1, wbr: 1
  };
  var SKIPPED_TAGS = { script: 1, style: 1, template: 1, noscript: 1, head: 1, title: 1, button: 1, svg: 1 };
  var BLOCK_TAGS = {
    p: 1, div: 1, section: 1, article: 1, header: 1, footer: 1, main: 1, aside: 1, nav: 1, figure: 1,
    figcaption: 1, h1: 1, h2: 1, h3: 1, h4: 1, h5: 1, h6: 1, ul: 1, ol: 1, li: 1, dl: 1, dt: 1, dd: 1,
    table: 1, thead: 1, tbody: 1, tfoot: 1, tr: 1, td: 1, th: 1, caption: 1, pre: 1, blockquote: 1, hr: 1,
    details: 1, summary: 1, body: 1, html: 1
  };
  // A start tag of these ends an open paragraph, as in a browser.
  var CLOSES_P = {
    p: 1, div: 1, ul: 1, ol: 1, dl: 1, table: 1, pre: 1, blockquote: 1, hr: 1, section: 1, article: 1,
    h1: 1, h2: 1, h3: 1, h4: 1, h5: 1, h6: 1, figure: 1, details: 1
  };

  var ENTITIES = {
    amp: '&', lt: '<', gt: '>', quot: '"', apos: '\'', nbsp: '\u00a0', ensp: '\u2002', emsp: '\u2003',
    thinsp: '\u2009', shy: '\u00ad', zwj: '\u200d', zwnj: '\u200c', ndash: '\u2013', mdash: '\u2014',
    hellip: '\u2026', lsquo: '\u2018', rsquo: '\u2019', ldquo: '\u201c', rdquo: '\u201d', laquo: '\u00ab',
    raquo: '\u00bb', bull: '\u2022', middot: '\u00b7', copy: '\u00a9', reg: '\u00ae', trade: '\u2122',
    deg: '\u00b0', plusmn: '\u00b1', times: '\u00d7', divide: '\u00f7', le: '\u2264', ge: '\u2265',
    ne: '\u2260', asymp: '\u2248', infin: '\u221e', larr: '\u2190', rarr: '\u2192', uarr: '\u2191',
    darr: '\u2193', harr: '\u2194', rArr: '\u21d2', lArr: '\u21d0', hArr: '\u21d4', yen: '\u00a5',
    euro: '\u20ac', pound: '\u00a3', cent: '\u00a2', sect: '\u00a7', para: '\u00b6', micro: '\u00b5',
    frac12: '\u00bd', frac14: '\u00bc', frac34: '\u00be', sup2: '\u00b2', sup3: '\u00b3', check: '\u2713'
  };

  var BARE_ENTITIES = { amp: 1, lt: 1, gt: 1, quot: 1, nbsp: 1 };

  function decodeEntities(s) {
    if (s.indexOf('&') < 0) return s;
    return s.replace(/&(#[xX][0-9a-fA-F]{1,6}|#\d{1,7}|[A-Za-z][A-Za-z0-9]{1,31})(;?)/g, function (all, body, semi) {
      if (body[0] === '#') {
        var code = body[1] === 'x' || body[1] === 'X' ? parseInt(body.slice(2), 16) : parseInt(body.slice(1), 10);
        if (!(code > 0 && code <= 0x10ffff) || (code >= 0xd800 && code <= 0xdfff)) return '\ufffd';
        return String.fromCodePoint(code);
      }
      // Without its ";" only a basic name counts: "?a=1&times=2" in an address stays as written.
      if (!semi && !BARE_ENTITIES[body]) return all;
      return Object.prototype.hasOwnProperty.call(ENTITIES, body) ? ENTITIES[body] : all;
    });
  }

  function element(tag, attrs) {
    return { tag: tag, attrs: attrs, children: [] };
  }

  function readAttributes(s) {
    var attrs = {};
    var re = /([^\s"'>\/=]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'=<>`]+)))?/g;
    var m;
    while ((m = re.exec(s))) {
      var name = m[1].toLowerCase();
      if (Object.prototype.hasOwnProperty.call(attrs, name)) continue;
      var v = m[2] !== undefined ? m[2] : m[3] !== undefined ? m[3] : m[4] !== undefined ? m[4] : '';
      attrs[name] = decodeEntities(v);
    }
    return attrs;
  }

  // The end of a tag that starts at `at`, quotes respected; -1 when unclosed.
  function tagEnd(html, at) {
    var gt = html.indexOf('>', at);
    if (gt < 0 || !/["']/.test(html.slice(at, gt))) return gt;
    var quote = '';
    for (var i = at; i < html.length; i++) {
      var c = html[i];
      if (quote) { if (c === quote) quote = ''; }
      else if (c === '"' || c === '\'') { quote = c; }
      else if (c === '>') { return i; }
    }
    return -1;
  }

  function nearestOpen(stack, names, stops) {
    for (var i = stack.length - 1; i > 0; i--) {
      var t = stack[i].tag;
      if (names[t]) return i;
      if (stops && stops[t]) return -1;
    }
    return -1;
  }

  var LIST_ITEM = { li: 1 };
  var LIST_STOPS = { ul: 1, ol: 1, table: 1 };
  var CELLS = { td: 1, th: 1 };
  var CELL_STOPS = { tr: 1, table: 1 };
  var ROW = { tr: 1 };
  var ROW_STOPS = { table: 1 };
  var DEF_ITEMS = { dt: 1, dd: 1 };
  var DEF_STOPS = { dl: 1 };
  var PARAGRAPH = { p: 1 };

  // Start tags that end an element left open before them, as in a browser.
  function closeImplied(stack, tag) {
    function closeAt(i) { if (i > 0) stack.length = i; }
    // A block start ends an open paragraph, and the inline elements left open in it.
    if (CLOSES_P[tag]) closeAt(nearestOpen(stack, PARAGRAPH, BLOCK_TAGS));
    if (tag === 'li') closeAt(nearestOpen(stack, LIST_ITEM, LIST_STOPS));
    else if (tag === 'td' || tag === 'th') closeAt(nearestOpen(stack, CELLS, CELL_STOPS));
    else if (tag === 'tr') closeAt(nearestOpen(stack, ROW, ROW_STOPS));
    else if (tag === 'dt' || tag === 'dd') closeAt(nearestOpen(stack, DEF_ITEMS, DEF_STOPS));
  }

  // An end tag closes the nearest open element of its name; a stray one is ignored.
  function closeOpen(stack, tag) {
    for (var i = stack.length - 1; i > 0; i--) {
      if (stack[i].tag === tag) {
        stack.length = i;
        return;
      }
    }
  }

  var TAG_START = /<(\/?)([A-Za-z][A-Za-z0-9-]*)/y;

  // The document as a tree of {tag, attrs, children} and {text} nodes.
  function parseHtml(html) {
    var src = String(html || '');
    var doc = element('#root', {});
    var stack = [doc];
    var i = 0;
    function addText(t) {
      if (t) stack[stack.length - 1].children.push({ text: decodeEntities(t) });
    }
    while (i < src.length) {
      var lt = src.indexOf('<', i);
      if (lt < 0) { addText(src.slice(i)); break; }
      addText(src.slice(i, lt));
      i = lt;
      if (src.startsWith('<!--', i)) {
        var endComment = src.indexOf('-->', i + 4);
        i = endComment < 0 ? src.length : endComment + 3;
        continue;
      }
      if (src[i + 1] === '!' || src[i + 1] === '?') {
        var endDecl = src.indexOf('>', i);
        i = endDecl < 0 ? src.length : endDecl + 1;
        continue;
      }
      TAG_START.lastIndex = i;
      var open = TAG_START.exec(src);
      if (!open) {
        addText('<');
        i += 1;
        continue;
      }
      var end = tagEnd(src, i);
      if (end < 0) { addText(src.slice(i)); break; }
      var tag = open[2].toLowerCase();
      if (open[1]) {
        closeOpen(stack, tag);
        i = end + 1;
        continue;
      }
      var attrText = src.slice(i + open[0].length, end);
      i = end + 1;
      if (SKIPPED_TAGS[tag] && !/\/\s*$/.test(attrText)) {
        // Their content is no text of the answer; skip to the matching end tag.
        var re = new RegExp('</' + tag + '\\s*>', 'ig');
        re.lastIndex = i;
        var m = re.exec(src);
        i = m ? m.index + m[0].length : src.length;
        continue;
      }
      closeImplied(stack, tag);
      var el = element(tag, readAttributes(attrText));
      stack[stack.length - 1].children.push(el);
      if (!VOID_TAGS[tag] && !/\/\s*$/.test(attrText)) stack.push(el);
    }
    return doc;
  }

  // --- HTML to Markdown ----------------------------------------------------

  function collapse(text) {
    return String(text).replace(/[ \t\n\r\f]+/g, ' ');
  }

  function tidyInline(text) {
    return String(text).replace(/[ \t]*\n[ \t]*/g, '\n').replace(/\n{3,}/g, '\n\n').trim();
  }

  function wrapInline(mark, inner) {
    var m = /^(\s*)([\s\S]*?)(\s*)$/.exec(inner);
    if (!m || !m[2]) return inner;
    return m[1] + mark + m[2] + mark + m[3];
  }

  // The text of an element as it reads in a code block: line breaks kept.
  function rawText(node) {
    if (node.text !== undefined) return node.text;
    if (node.tag === 'br') return '\n';
    return node.children.map(rawText).join('');
  }

  function firstDescendant(node, tag) {
    for (var i = 0; i < node.children.length; i++) {
      var c = node.children[i];
      if (c.text !== undefined) continue;
      if (c.tag === tag) return c;
      var found = firstDescendant(c, tag);
      if (found) return found;
    }
    return null;
  }

  function languageOf(el) {
    var m = /(?:^|\s)(?:language|lang)-([\w#+.-]+)/i.exec(el.attrs['class'] || '');
    if (m) return m[1].toLowerCase();
    var d = trimmed(el.attrs['data-language']) || trimmed(el.attrs['data-lang']);
    return /^[\w#+.-]{1,32}$/.test(d) ? d.toLowerCase() : '';
  }

  function codeToMarker(pre, ctx) {
    var code = firstDescendant(pre, 'code');
    var lang = (code && languageOf(code)) || languageOf(pre);
    var body = rawText(code || pre).replace(/\r\n?/g, '\n').replace(/\n$/, '');
    if (!body.trim()) return '';
    ctx.code.push({ body: body, lang: lang });
    return '[[KIVO_CODE_BLOCK_' + (ctx.code.length - 1) + ']]';
  }

  function safeAlt(alt) {
    return collapse(alt).replace(/[\[\]]/g, '').trim();
  }

  // Archive images stay Markdown images at their asset address (the program
  // embeds the file); any other web picture becomes a marker the program
  // fetches. Other sources (data:, blob:) have nothing to fetch: their alt text stays.
  function imageToMd(img) {
    var src = trimmed(img.attrs.src);
    var alt = safeAlt(img.attrs.alt || '');
    if (src.indexOf(ASSET_PREFIX) === 0) {
      return '![' + alt + '](' + src.replace(/[\s()<>]/g, function (c) {
        return '%' + c.charCodeAt(0).toString(16).toUpperCase().padStart(2, '0');
      }) + ')';
    }
    if (isPlaceholder(src)) return '';
    if (/^https?:\/\/\S+$/i.test(src)) return REMOTE_IMAGE_MARKER + src + ']]';
    return alt;
  }

  function isPlaceholder(url) {
    PLACEHOLDER.lastIndex = 0;
    var m = PLACEHOLDER.exec(url);
    PLACEHOLDER.lastIndex = 0;
    return !!m && m[0] === url;
  }

  function linkToMd(a, ctx) {
    var href = trimmed(a.attrs.href);
    var label = tidyInline(inlineChildren(a, ctx)).replace(/\n+/g, ' ');
    if (!href || isPlaceholder(href) || /^(#|javascript:)/i.test(href)) return label;
    if (!/^(https?|mailto|ftp):/i.test(href)) return label;
    if (!label) label = C.hostOf(href) || href;
    if (/^(\[\[KIVO_[^\]]*\]\]|!\[[^\]]*\]\([^)]*\))$/.test(label)) return label;
    return '[' + label.replace(/[\[\]]/g, '') + '](' + href.replace(/\s/g, '%20').replace(/\(/g, '%28').replace(/\)/g, '%29') + ')';
  }

  function mathToMd(el) {
    var tex = trimmed(el.attrs['data-math']);
    if (!tex) return null;
    var display = /(?:^|\s)math-block(?:\s|$)/.test(el.attrs['class'] || '') || el.tag === 'div';
    return display ? '\n\n\\[' + tex + '\\]\n\n' : '\\(' + tex + '\\)';
  }

  // Text runs joined as a browser shows them: one space where two meet.
  // Pieces are kept in a list: reading the end of a long joined string
  // would copy it every time.
  function Inline() {
    this.parts = [];
    this.last = '';
  }

  Inline.prototype.add = function (piece) {
    if (!piece) return;
    var p = this.last === ' ' && piece.charAt(0) === ' ' ? piece.slice(1) : piece;
    if (!p) return;
    this.parts.push(p);
    this.last = p.charAt(p.length - 1) === '\t' ? ' ' : p.charAt(p.length - 1);
  };

  Inline.prototype.text = function () {
    return this.parts.join('');
  };

  function inlineChildren(el, ctx) {
    var out = new Inline();
    el.children.forEach(function (n) {
      out.add(n.text !== undefined ? collapse(withoutServiceMarks(n.text)) : inlineToMd(n, ctx));
    });
    return out.text();
  }

  function inlineToMd(el, ctx) {
    var math = el.attrs['data-math'] !== undefined ? mathToMd(el) : null;
    if (math !== null) return math;
    switch (el.tag) {
      case 'br': return '\n';
      case 'img': return imageToMd(el);
      case 'code': {
        var code = rawText(el).replace(/\n/g, ' ');
        if (!code.trim()) return code;
        var ticks = (code.match(/`+/g) || []).reduce(function (n, run) { return Math.max(n, run.length); }, 0);
        var fence = new Array(ticks + 2).join('`');
        return ticks ? fence + ' ' + code + ' ' + fence : '`' + code + '`';
      }
      case 'strong': case 'b': return wrapInline('**', inlineChildren(el, ctx));
      case 'em': case 'i': return wrapInline('*', inlineChildren(el, ctx));
      case 'del': case 's': case 'strike': return wrapInline('~~', inlineChildren(el, ctx));
      case 'a': return linkToMd(el, ctx);
      case 'input': return (el.attrs.type || '').toLowerCase() === 'checkbox' ? (el.attrs.checked !== undefined ? '[x] ' : '[ ] ') : '';
      default:
        if (BLOCK_TAGS[el.tag]) return '\n\n' + [].concat(blockToMd(el, ctx)).join('\n\n') + '\n\n';
        return inlineChildren(el, ctx);
    }
  }

  // Appends in place: a long answer has thousands of blocks.
  function push(list, more) {
    if (!Array.isArray(more)) list.push(more);
    else for (var i = 0; i < more.length; i++) list.push(more[i]);
  }

  function blocksOf(el, ctx) {
    var blocks = [];
    var inline = new Inline();
    function flush() {
      var t = tidyInline(inline.text());
      if (t) blocks.push(t);
      inline = new Inline();
    }
    el.children.forEach(function (child) {
      if (child.text !== undefined) {
        inline.add(collapse(withoutServiceMarks(child.text)));
        return;
      }
      var math = child.attrs['data-math'] !== undefined ? mathToMd(child) : null;
      if (math === null && BLOCK_TAGS[child.tag]) {
        flush();
        push(blocks, blockToMd(child, ctx));
        return;
      }
      inline.add(math !== null ? math : inlineToMd(child, ctx));
    });
    flush();
    return blocks.filter(function (b) { return b && b.trim(); });
  }

  function blockToMd(el, ctx) {
    var tag = el.tag;
    if (/^h[1-6]$/.test(tag)) {
      var h = tidyInline(inlineChildren(el, ctx)).replace(/\n+/g, ' ');
      return h ? new Array(Number(tag[1]) + 1).join('#') + ' ' + h : '';
    }
    if (tag === 'ul' || tag === 'ol') return listToMd(el, ctx);
    if (tag === 'table') return tableToMd(el, ctx);
    if (tag === 'pre') return codeToMarker(el, ctx);
    if (tag === 'hr') return '---';
    if (tag === 'blockquote') {
      return blocksOf(el, ctx).join('\n\n').split('\n').map(function (l) { return l ? '> ' + l : '>'; }).join('\n');
    }
    return blocksOf(el, ctx);
  }

  function indentLines(body, marker) {
    var pad = new Array(marker.length + 1).join(' ');
    return body.split('\n').map(function (line, i) {
      return i === 0 ? marker + line : (line ? pad + line : '');
    });
  }

  // Nested lists are indented under their item; a list written straight
  // into a list (no <li> around it) belongs to the item before it.
  function listToMd(list, ctx) {
    var ordered = list.tag === 'ol';
    var n = parseInt(list.attrs.start, 10);
    if (isNaN(n)) n = 1;
    var items = [];
    list.children.forEach(function (child) {
      if (child.text !== undefined) {
        if (child.text.trim()) items.push({ marker: ordered ? n++ + '. ' : '- ', body: collapse(child.text).trim() });
        return;
      }
      if (child.tag === 'li') {
        items.push({ marker: ordered ? n++ + '. ' : '- ', body: blocksOf(child, ctx).join('\n') });
        return;
      }
      var md = [].concat(blockToMd(child, ctx)).join('\n');
      if (!md.trim()) return;
      if (items.length && (child.tag === 'ul' || child.tag === 'ol')) items[items.length - 1].body += '\n' + md;
      else items.push({ marker: ordered ? n++ + '. ' : '- ', body: md });
    });
    var out = [];
    items.forEach(function (it) { push(out, indentLines(it.body, it.marker)); });
    return out.join('\n');
  }

  function tableRows(node, out) {
    node.children.forEach(function (c) {
      if (c.text !== undefined || c.tag === 'table') return;
      if (c.tag === 'tr') out.push(c);
      else tableRows(c, out);
    });
    return out;
  }

  function cellText(cell, ctx) {
    return blocksOf(cell, ctx).join(' ').replace(/\s*\n\s*/g, ' ').replace(/\|/g, '\\|').trim();
  }

  // A pipe table; the first row is its header. Rows keep every cell (short
  // rows are padded), so nothing of a ragged table is lost.
  function tableToMd(table, ctx) {
    var rows = tableRows(table, []).map(function (tr) {
      return tr.children.filter(function (c) { return c.tag === 'td' || c.tag === 'th'; })
        .map(function (c) { return cellText(c, ctx); });
    }).filter(function (r) { return r.length; });
    if (!rows.length) return '';
    var width = rows.reduce(function (w, r) { return Math.max(w, r.length); }, 2);
    function line(r) {
      var cells = [];
      for (var i = 0; i < width; i++) cells.push(r[i] || '');
      return '| ' + cells.join(' | ') + ' |';
    }
    var sep = [];
    for (var i = 0; i < width; i++) sep.push('---');
    return [line(rows[0]), '| ' + sep.join(' | ') + ' |'].concat(rows.slice(1).map(line)).join('\n');
  }

  // An answer's HTML as Markdown with [[KIVO_CODE_BLOCK_n]] markers.
  function htmlToMarkdown(html) {
    var ctx = { code: [] };
    var text = blocksOf(parseHtml(html), ctx).join('\n\n');
    return { text: tidyBlocks(text), code_blocks: ctx.code };
  }

  // --- Takeout activity ----------------------------------------------------

  // "YYYY/MM/DD HH:MM:SS" in the archive's local time, as seconds; null when absent or impossible.
  function activityTime(ts) {
    var m = /^(\d{4})\/(\d{2})\/(\d{2}) (\d{2}):(\d{2}):(\d{2})$/.exec(trimmed(ts));
    if (!m) return null;
    var v = m.slice(1).map(Number);
    var d = new Date(v[0], v[1] - 1, v[2], v[3], v[4], v[5]);
    if (d.getFullYear() !== v[0] || d.getMonth() !== v[1] - 1 || d.getDate() !== v[2] || v[3] > 23 || v[4] > 59 || v[5] > 59) return null;
    return d.getTime() / 1000;
  }

  function userRecord(text, msgId, time) {
    var split = C.splitFencedCode(String(text).replace(/\r\n?/g, '\n').trim(), []);
    var rec = { role: 'user', text: split.text, msg_id: msgId, code_blocks: split.code_blocks };
    if (time !== null) rec.create_time = time;
    return rec;
  }

  function parseGeminiActivityConversation(input) {
    var conv = input;
    if (typeof input === 'string') {
      try { conv = JSON.parse(input); } catch (e) { throw notActivityConversation('the text is not JSON (' + e.message + ')'); }
    }
    if (!isObject(conv)) {
      throw notActivityConversation('the input is ' + (conv === null ? 'null' : Array.isArray(conv) ? 'a list' : typeof conv));
    }
    if (!Array.isArray(conv.records)) throw notActivityConversation('it has no "records" list');
    var out = [];
    conv.records.forEach(function (r) {
      if (!isObject(r)) return;
      var time = activityTime(r.ts);
      var prompt = typeof r.prompt === 'string' ? r.prompt : '';
      if (prompt.trim()) out.push(userRecord(prompt, null, time));
      var answer = htmlToMarkdown(typeof r.html === 'string' ? r.html : '');
      if (!answer.text) return;
      var rec = { role: 'assistant', text: answer.text, msg_id: null, code_blocks: answer.code_blocks };
      if (time !== null) rec.create_time = time;
      out.push(C.addMath(rec));
    });
    return out;
  }

  // --- the data call's framing ----------------------------------------------

  // The end of the JSON array that starts at `at` (brackets counted outside
  // strings), or -1.
  function arrayEnd(text, at) {
    var depth = 0;
    var inString = false;
    for (var i = at; i < text.length; i++) {
      var c = text[i];
      if (inString) {
        if (c === '\\') i += 1;
        else if (c === '"') inString = false;
      } else if (c === '"') {
        inString = true;
      } else if (c === '[') {
        depth += 1;
      } else if (c === ']') {
        depth -= 1;
        if (depth === 0) return i;
      }
    }
    return -1;
  }

  function dataRows(chunk) {
    if (!Array.isArray(chunk)) return [];
    if (chunk[0] === 'wrb.fr') return [chunk];
    return chunk.filter(function (row) { return Array.isArray(row) && row[0] === 'wrb.fr'; });
  }

  // The framed answer of a batchexecute call: ")]}'", then chunks of a length
  // line and a JSON array of rows. The lengths are not trusted (they count
  // UTF-16 units, easy to get wrong); every array is read by its brackets.
  // Returns the data rows as [{rpcid, payload, refused}]: payload is the
  // decoded payload, null with refused = true when the service declined.
  function decodeBatchexecute(text) {
    var s = String(text === null || text === undefined ? '' : text).replace(/^\ufeff/, '');
    var at = s.indexOf(')]}\'') === 0 ? 4 : 0;
    var out = [];
    var chunks = 0;
    while (at < s.length) {
      var c = s[at];
      if (/[\s\d]/.test(c)) { at += 1; continue; }
      if (c !== '[') throw formatChanged('unexpected "' + c + '" in the framed answer at ' + at);
      var end = arrayEnd(s, at);
      if (end < 0) throw formatChanged('a chunk of the framed answer is cut off');
      var chunk;
      try { chunk = JSON.parse(s.slice(at, end + 1)); } catch (e) { throw formatChanged('a chunk is not JSON'); }
      chunks += 1;
      dataRows(chunk).forEach(function (row) {
        var raw = row[2];
        var payload = null;
        if (typeof raw === 'string') {
          try { payload = JSON.parse(raw); } catch (e) { throw formatChanged('the payload of ' + row[1] + ' is not JSON'); }
        } else if (raw !== null && raw !== undefined) {
          throw formatChanged('the payload of ' + row[1] + ' is not a string');
        }
        out.push({ rpcid: typeof row[1] === 'string' ? row[1] : '', payload: payload, refused: payload === null });
      });
      at = end + 1;
    }
    if (!chunks) throw formatChanged('the answer holds no framed data');
    return out;
  }

  // One page of the conversation call: {turns, cursor}; cursor '' on the oldest page.
  function readConversationPage(payload) {
    if (!Array.isArray(payload)) throw formatChanged('the conversation payload is not a list');
    var turns = payload[0] === null || payload[0] === undefined ? [] : payload[0];
    if (!Array.isArray(turns)) throw formatChanged('no turn list at [0]');
    var cursor = payload[1];
    if (cursor !== null && cursor !== undefined && typeof cursor !== 'string') throw formatChanged('the page cursor at [1] is not text');
    return { turns: turns, cursor: cursor || '' };
  }

  // --- the data call's turns -----------------------------------------------

  function at(value, path) {
    var v = value;
    for (var i = 0; i < path.length; i++) {
      if (!Array.isArray(v)) return undefined;
      v = v[path[i]];
    }
    return v;
  }

  function isTimePair(v) {
    return Array.isArray(v) && v.length === 2 && typeof v[0] === 'number' && typeof v[1] === 'number' &&
      v[0] > 1e9 && v[0] < 1e11 && v[1] >= 0 && v[1] < 1e9;
  }

  // The turn's time sits among its direct children; its index has moved
  // between versions, so the last [seconds, nanos] pair is taken.
  function turnTime(turn) {
    for (var i = turn.length - 1; i >= 0; i--) {
      if (isTimePair(turn[i])) return turn[i][0] + turn[i][1] / 1e9;
    }
    return null;
  }

  function responseId(turn, n) {
    var id = at(turn, [0, 1]);
    if (!Array.isArray(turn) || typeof id !== 'string' || !id) throw formatChanged('turn ' + n + ' has no response id at [0][1]');
    return id;
  }

  // The candidate shown: the one whose id is turn[3][3], else the first.
  function shownCandidate(turn, n) {
    var reply = turn[3];
    if (!Array.isArray(reply) || !Array.isArray(reply[0])) throw formatChanged('turn ' + n + ' has no candidate list at [3][0]');
    var chosen = reply[3];
    var list = reply[0];
    for (var i = 0; i < list.length; i++) {
      if (Array.isArray(list[i]) && list[i][0] === chosen) return list[i];
    }
    if (list.length && !Array.isArray(list[0])) throw formatChanged('turn ' + n + ' has a candidate that is not a list');
    return list.length ? list[0] : null;
  }

  function textAt(value, path, what) {
    var v = at(value, path);
    if (v === null || v === undefined) return '';
    if (typeof v !== 'string') throw formatChanged(what + ' is not text');
    return v;
  }

  function imageBlock(url, alt, gen) {
    // No key: the extension keys web pictures by their address, as it does the page's own.
    return { alt: alt, src: url, data_uri: '', title: '', img_ref: '', render_as: '', inline: false, gen: gen };
  }

  // Generated pictures ([12][7][0]) and pictures from the web ([12][1]).
  function candidateImages(cand) {
    var out = [];
    var seen = {};
    function add(url, alt, gen) {
      if (typeof url !== 'string' || !/^https?:\/\//i.test(url) || seen[url]) return;
      seen[url] = true;
      out.push(imageBlock(url, typeof alt === 'string' && alt.trim() ? alt.trim() : gen ? 'Generated image' : 'Image', gen));
    }
    var generated = at(cand, [12, 7, 0]);
    (Array.isArray(generated) ? generated : []).forEach(function (g) { add(at(g, [0, 3, 3]), at(g, [0, 3, 2]), true); });
    var web = at(cand, [12, 1]);
    (Array.isArray(web) ? web : []).forEach(function (w) { add(at(w, [0, 0, 0]), at(w, [0, 4]), false); });
    return out;
  }

  function promptOf(turn, n) {
    if (!Array.isArray(turn[2]) || !Array.isArray(turn[2][0])) throw formatChanged('turn ' + n + ' has no query at [2][0]');
    return textAt(turn, [2, 0, 0], 'the prompt of turn ' + n);
  }

  // One turn as {rid, time, prompt, answer: {text, code_blocks, images, reasoning}, empty}.
  function readTurn(turn, n) {
    var rid = responseId(turn, n);
    var prompt = promptOf(turn, n);
    var cand = shownCandidate(turn, n);
    var text = cand ? textAt(cand, [1, 0], 'the answer of turn ' + n) : '';
    if (CARD_ONLY.test(text)) text = textAt(cand, [22, 0], 'the card text of turn ' + n) || text;
    var images = cand ? candidateImages(cand) : [];
    var reasoning = cand ? trimmed(textAt(cand, [37, 0, 0], 'the thoughts of turn ' + n)) : '';
    return {
      rid: rid,
      time: turnTime(turn),
      prompt: prompt,
      empty: !text.trim() && !images.length,
      answer: { text: cleanMarkdown(text), images: images, reasoning: reasoning }
    };
  }

  function assistantRecord(t) {
    var split = C.splitFencedCode(t.answer.text, []);
    var pieces = [split.text];
    t.answer.images.forEach(function (b, i) { pieces.push('[[KIVO_IMAGE_' + i + ']]'); });
    var rec = { role: 'assistant', text: C.joinPieces(pieces), msg_id: t.rid, code_blocks: split.code_blocks };
    if (t.answer.images.length) rec.image_blocks = t.answer.images;
    if (t.answer.reasoning) rec.reasoning = t.answer.reasoning;
    if (t.time !== null) rec.create_time = t.time;
    return C.addMath(rec);
  }

  // The turns of every page of the conversation call, as received (newest
  // first), into records oldest first. Returns {messages, complete,
  // generating}: a newest turn without any answer yet is still being
  // written; its prompt is kept, and the whole is not complete. Throws an
  // error with reason "format_changed" for any shape it does not know.
  function parseGeminiConversationData(turns) {
    if (!Array.isArray(turns)) throw formatChanged('the turns are not a list');
    if (!turns.length) throw formatChanged('the conversation holds no turns');
    var seen = {};
    var read = [];
    turns.forEach(function (turn, n) {
      var rid = responseId(turn, n);
      if (seen[rid]) return;
      seen[rid] = true;
      read.push(readTurn(turn, n));
    });
    read.reverse();
    // Pages shift when a turn is added between two calls: times, where every
    // turn has one, put the turns in order; the list order breaks ties.
    if (read.every(function (t) { return t.time !== null; })) {
      read = read.map(function (t, i) { return { t: t, i: i }; })
        .sort(function (a, b) { return a.t.time - b.t.time || a.i - b.i; })
        .map(function (x) { return x.t; });
    }
    var generating = read[read.length - 1].empty;
    var messages = [];
    read.forEach(function (t) {
      if (t.prompt.trim()) messages.push(userRecord(t.prompt, t.rid + ':prompt', t.time));
      var answer = t.empty ? null : assistantRecord(t);
      // An answer that was only a mark of something the text cannot show leaves nothing.
      if (answer && answer.text.trim()) messages.push(answer);
    });
    return { messages: messages, complete: !generating, generating: generating };
  }

  var api = {
    VERSION: VERSION,
    // Both entries take the object as the program or the page hands it over.
    acceptsParsedObjects: true,
    RPC_CONVERSATION: RPC_CONVERSATION,
    parseGeminiActivityConversation: parseGeminiActivityConversation,
    parseGeminiConversationData: parseGeminiConversationData,
    decodeBatchexecute: decodeBatchexecute,
    readConversationPage: readConversationPage,
    formatError: formatChanged,
    htmlToMarkdown: htmlToMarkdown,
    cleanMarkdown: cleanMarkdown,
    rasterizeSvgBlocks: C.rasterizeSvgBlocks
  };

  root.KIVO_GEMINI_PARSE = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);
