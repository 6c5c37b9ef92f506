/*
 * What every edition's conversation parser shares: value guards, the code
 * fence split behind the [[KIVO_CODE_BLOCK_n]] markers, links, the formulas
 * KIVO's renderers lift and their MathML from KaTeX, SVG rasterising.
 *
 * Loaded before each edition's conversation_parse.js (content scripts, the
 * import page) and by node's require() from those parsers. It touches no DOM
 * at load time and exposes itself both as a global and through module.exports.
 */
(function (root) {
  'use strict';

  // How a file shows in the text: uploads of a user turn ("[File: a.pdf]")
  // and the assistant's citations of them ("[File: a.pdf, lines 3–8]").
  var FILE_LABEL = 'File';

  function isObject(v) {
    return v !== null && typeof v === 'object' && !Array.isArray(v);
  }

  function asText(v) {
    if (v === null || v === undefined) return '';
    if (typeof v === 'string') return v;
    try { return typeof v === 'object' ? JSON.stringify(v) : String(v); } catch (e) { return ''; }
  }

  function trimmed(v) {
    return typeof v === 'string' ? v.trim() : '';
  }

  // Fenced code leaves the text as "[[KIVO_CODE_BLOCK_n]]" on a paragraph of
  // its own; n continues from the blocks already collected for the message.
  function splitFencedCode(text, codeBlocks) {
    var blocks = codeBlocks || [];
    var src = typeof text === 'string' ? text : asText(text);
    if (src.indexOf('```') < 0 && src.indexOf('~~~') < 0) {
      return { text: src, code_blocks: blocks };
    }
    var lines = src.split('\n');
    var out = [];
    var i = 0;
    while (i < lines.length) {
      var line = lines[i];
      var open = /^([ \t]*)(`{3,}|~{3,})(.*)$/.exec(line);
      if (!open || (open[2][0] === '`' && open[3].indexOf('`') >= 0)) {
        out.push(line);
        i += 1;
        continue;
      }
      var indent = open[1].length;
      var fence = open[2];
      var info = open[3].trim();
      var lang = info.split(/\s+/)[0] || '';
      var body = [];
      var j = i + 1;
      var closed = false;
      var closeRe = new RegExp('^[ \\t]*' + (fence[0] === '`' ? '`' : '~') + '{' + fence.length + ',}[ \\t]*$');
      while (j < lines.length) {
        if (closeRe.test(lines[j])) { closed = true; break; }
        var bl = lines[j];
        var k = 0;
        while (k < indent && k < bl.length && (bl[k] === ' ' || bl[k] === '\t')) k += 1;
        body.push(bl.slice(k));
        j += 1;
      }
      var idx = blocks.length;
      blocks.push({ body: body.join('\n'), lang: lang });
      if (out.length && out[out.length - 1].trim() !== '') out.push('');
      out.push('[[KIVO_CODE_BLOCK_' + idx + ']]');
      i = closed ? j + 1 : j;
      if (i < lines.length && lines[i].trim() !== '') out.push('');
    }
    return { text: out.join('\n'), code_blocks: blocks };
  }

  function hostOf(url) {
    var m = /^[a-z][a-z0-9+.-]*:\/\/([^\/?#]+)/i.exec(String(url || ''));
    return m ? m[1].replace(/^www\./, '') : '';
  }

  function markdownLink(label, url) {
    var l = String(label || '').replace(/[\[\]]/g, '').trim();
    return '[' + (l || hostOf(url) || url) + '](' + url + ')';
  }

  function fileLine(name, range) {
    return '[' + FILE_LABEL + ': ' + name + (range ? ', ' + range : '') + ']';
  }

  function joinPieces(pieces) {
    return pieces.filter(function (p) { return p.trim() !== ''; }).join('\n\n');
  }

  // The formulas of a text where KIVO's renderers find them: "\( \)" inline, "\[ \]" and
  // "$$ $$" display, outside code and markers, not empty, not across a blank line.
  function texFormulas(text) {
    var s = String(text || '');
    var out = [];
    var i = 0;
    var lineStart = true;
    while (i < s.length) {
      if (lineStart) {
        var fence = /^ {0,3}(`{3,}|~{3,})/.exec(s.slice(i, i + 64));
        if (fence) {
          var mark = fence[1];
          var close = new RegExp('\n {0,3}' + (mark[0] === '`' ? '`' : '~') + '{' + mark.length + ',}[ \t]*(?:\n|$)', 'g');
          close.lastIndex = i;
          var end = close.exec(s);
          i = end ? end.index + end[0].length : s.length;
          continue;
        }
      }
      var c = s[i];
      lineStart = c === '\n';
      if (c === '`') {
        var run = /^`+/.exec(s.slice(i))[0];
        var codeEnd = s.indexOf(run, i + run.length);
        while (codeEnd >= 0 && s[codeEnd + run.length] === '`') {
          codeEnd = s.indexOf(run, codeEnd + run.length + 1);
        }
        i = codeEnd < 0 ? i + run.length : codeEnd + run.length;
        continue;
      }
      if (c === '[' && s.substr(i, 7) === '[[KIVO_') {
        var markerEnd = s.indexOf(']]', i);
        i = markerEnd < 0 ? s.length : markerEnd + 2;
        continue;
      }
      var open = '';
      var shut = '';
      var display = false;
      if (c === '\\' && i + 1 < s.length) {
        if (s[i + 1] === '(') { open = '\\('; shut = '\\)'; }
        else if (s[i + 1] === '[') { open = '\\['; shut = '\\]'; display = true; }
        else { i += 2; continue; }
      } else if (c === '$' && s[i + 1] === '$') {
        open = '$$'; shut = '$$'; display = true;
      } else {
        i += 1;
        continue;
      }
      var bodyAt = i + open.length;
      var shutAt = s.indexOf(shut, bodyAt);
      var inner = shutAt < 0 ? '' : s.slice(bodyAt, shutAt);
      var tex = inner.trim();
      if (shutAt < 0 || !tex || /\n[ \t\r]*\n/.test(inner)) {
        i += open.length;
        continue;
      }
      out.push({ tex: tex, display: display });
      i = shutAt + shut.length;
    }
    return out;
  }

  // With KaTeX loaded (the content scripts and the import page load it first) every formula of
  // an answer gets the MathML KaTeX makes of it, which KIVO writes into the HTML document. A
  // formula KaTeX cannot read gets none and stays TeX.
  function typesetFormulas(text) {
    var katex = root.katex;
    if (!katex || typeof katex.renderToString !== 'function') return [];
    var out = [];
    var seen = {};
    texFormulas(text).forEach(function (f) {
      var key = (f.display ? 'D' : 'I') + f.tex;
      if (seen[key]) return;
      seen[key] = true;
      var html = '';
      try {
        html = katex.renderToString(f.tex, { output: 'mathml', throwOnError: false, displayMode: f.display });
      } catch (e) {
        return;
      }
      var m = /<math[\s>][\s\S]*<\/math>/.exec(html);
      if (m) out.push({ tex: f.tex, display: f.display, mathml: m[0] });
    });
    return out;
  }

  // Sets `math` on a record when its text has formulas KaTeX could read.
  function addMath(rec) {
    var math = typesetFormulas(rec.text);
    if (math.length) rec.math = math;
    return rec;
  }

  // SVG images cannot be embedded in every output format; draw them onto a
  // canvas and keep the PNG. Without a DOM (node) nothing changes.
  function rasterizeSvgBlocks(messages) {
    var list = Array.isArray(messages) ? messages : [];
    var hasCanvas = typeof document !== 'undefined' && typeof Image !== 'undefined';
    if (!hasCanvas) return Promise.resolve(list);
    var jobs = [];
    list.forEach(function (m) {
      (isObject(m) && Array.isArray(m.image_blocks) ? m.image_blocks : []).forEach(function (b) {
        if (isObject(b) && /^data:image\/svg\+xml[;,]/i.test(b.data_uri || '')) {
          jobs.push(svgToPng(b.data_uri).then(function (png) { if (png) b.data_uri = png; }));
        }
      });
    });
    return Promise.all(jobs).then(function () { return list; });
  }

  function svgToPng(dataUri) {
    return new Promise(function (resolve) {
      var img = new Image();
      var done = false;
      var timer = setTimeout(function () { if (!done) { done = true; resolve(null); } }, 5000);
      img.onload = function () {
        if (done) return;
        done = true;
        clearTimeout(timer);
        try {
          var w = Math.min(img.naturalWidth || 800, 2048);
          var h = Math.min(img.naturalHeight || 600, 2048);
          var canvas = document.createElement('canvas');
          canvas.width = w;
          canvas.height = h;
          var ctx = canvas.getContext('2d');
          ctx.fillStyle = '#ffffff';
          ctx.fillRect(0, 0, w, h);
          ctx.drawImage(img, 0, 0, w, h);
          resolve(canvas.toDataURL('image/png'));
        } catch (e) {
          resolve(null);
        }
      };
      img.onerror = function () { if (!done) { done = true; clearTimeout(timer); resolve(null); } };
      img.src = dataUri;
    });
  }

  var api = {
    isObject: isObject,
    asText: asText,
    trimmed: trimmed,
    splitFencedCode: splitFencedCode,
    hostOf: hostOf,
    markdownLink: markdownLink,
    fileLine: fileLine,
    joinPieces: joinPieces,
    texFormulas: texFormulas,
    typesetFormulas: typesetFormulas,
    addMath: addMath,
    rasterizeSvgBlocks: rasterizeSvgBlocks
  };

  root.KIVO_PARSE_COMMON = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);
