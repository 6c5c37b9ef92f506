/*
 * A rendered message element as Markdown with content markers: code blocks,
 * images, formulas, tables, lists, charts and product cards become
 * "[[KIVO_…]]" markers or Markdown, collected in a reading context.
 */
(function (root) {
  'use strict';

  var S = root.KIVO_SELECTORS.SELECTORS;
  var U = root.KIVO_CAPTURE_UTILS;
  var D = root.KIVO_PAGE_DOM;
  var ELEMENT = D.ELEMENT, TEXT = D.TEXT, BLOCK_TAGS = D.BLOCK_TAGS;
  var first = D.first, all = D.all, matches = D.matches, textOf = D.textOf;

  // Elements a reading leaves out on top of the page furniture: the prompt
  // side of a late-2026 pair turn while its answer is read from the pair.
  var excluded = [];

  function isExcluded(el) {
    for (var i = 0; i < excluded.length; i++) if (excluded[i] === el) return true;
    return false;
  }

  function withExcluded(list, fn) {
    var saved = excluded;
    excluded = list.filter(Boolean);
    try { return fn(); } finally { excluded = saved; }
  }

  function isSkipped(el) {
    return matches(el, S.skip) || isExcluded(el) ||
      (el.getAttribute && el.getAttribute('aria-hidden') === 'true' && !matches(el, S.math));
  }

  // Icons and images inside page furniture are not content; a button around
  // an image (image groups) is no reason to drop it.
  function isIgnoredImage(img) {
    if (matches(img, S.imageIgnore)) return true;
    for (var el = img.parentElement; el; el = el.parentElement) {
      if (isExcluded(el)) return true;
      if (matches(el, S.skip) && !matches(el, S.imageButton)) return true;
    }
    return false;
  }

  function contentImages(el) {
    return all(el, S.image).filter(function (img) { return !isIgnoredImage(img); });
  }

  // A button that wraps pictures (an image group's "Open image details").
  function isImageButton(el) {
    return matches(el, S.imageButton) && contentImages(el).length > 0;
  }

  // The "+4 more" counter of an image group: text, not content.
  function isImageGroupCounter(node) {
    var text = String(node.textContent || '').trim();
    if (!text || !S.imageGroupCounter.test(text)) return false;
    if (node.nodeType === ELEMENT && contentImages(node).length) return false;
    var el = node.nodeType === ELEMENT ? node.parentElement : node.parentNode;
    for (var i = 0; el && i < 4; i++, el = el.parentElement) {
      if (all(el, S.imageButton).some(isImageButton)) return true;
    }
    return false;
  }

  function collapse(text) {
    return String(text).replace(/\s+/g, ' ');
  }

  function tidy(text) {
    return String(text)
      .replace(/[ \t]*\n[ \t]*/g, '\n')
      .replace(/\n{3,}/g, '\n\n')
      .trim();
  }

  function wrapInline(mark, inner) {
    var m = /^(\s*)([\s\S]*?)(\s*)$/.exec(inner);
    if (!m || !m[2]) return inner;
    return m[1] + mark + m[2] + mark + m[3];
  }

  function texOf(el) {
    var ann = first(el, S.mathAnnotation);
    if (ann) return String(ann.textContent || '').trim();
    var host = el.closest ? el.closest('[' + S.mathSourceAttr + ']') : null;
    return host ? String(host.getAttribute(S.mathSourceAttr) || '').trim() : textOf(el);
  }

  // KaTeX's MathML as XML (KIVO parses it strictly before writing it into a document).
  function mathMlOf(el) {
    var math = first(el, S.mathMl);
    if (!math || typeof XMLSerializer === 'undefined') return '';
    try { return new XMLSerializer().serializeToString(math); } catch (e) { return ''; }
  }

  function mathToMd(el, ctx) {
    var tex = texOf(el);
    if (!tex) return '';
    var display = matches(el, S.mathDisplay) || !!(el.closest && el.closest(S.mathDisplay));
    var mathml = mathMlOf(el);
    if (ctx && mathml) ctx.math.push({ tex: tex, display: display, mathml: mathml });
    return display ? '\n\n\\[' + tex + '\\]\n\n' : '\\(' + tex + '\\)';
  }

  function addImage(img, ctx, opts) {
    var o = opts || {};
    var src = String(img.currentSrc || img.src || img.getAttribute('src') || '').trim();
    var alt = String(img.getAttribute('alt') || '');
    var title = String(img.getAttribute('title') || '').trim();
    var gen = S.generatedImageAlt.test(alt) || !!(img.closest && img.closest(S.generatedImageContainer));
    if (gen && !title) title = alt.replace(S.generatedImageAlt, '').trim();
    if (gen && S.generatedImageNumber.test(title)) title = '';
    var block = {
      alt: alt,
      src: /^data:/i.test(src) ? '' : src,
      data_uri: /^data:image\//i.test(src) ? src : '',
      title: title,
      img_ref: U.imgRefFromSrc(src),
      render_as: o.renderAs || '',
      inline: !!o.inline,
      gen: gen
    };
    ctx.images.push(block);
    var marker = '[[KIVO_IMAGE_' + (ctx.images.length - 1) + ']]';
    var credit = img.getAttribute(S.imageCaptionAttr);
    if (credit && !o.inline) marker += '\n' + U.captionMarker(credit);
    return marker;
  }

  // The language label of a code header: its text without the buttons
  // beside it (a "Run" button may share the label's wrapper).
  function labelText(el) {
    var out = '';
    el.childNodes.forEach(function (n) {
      if (n.nodeType === TEXT) out += n.nodeValue;
      else if (n.nodeType === ELEMENT && !matches(n, S.codeHeaderChrome)) out += ' ' + labelText(n) + ' ';
    });
    return out;
  }

  // Where the edition names the label's element, only its text counts; a
  // label that names no language (a localized "Copy") gives none.
  function languageOf(header) {
    var el = (S.codeLabel && first(header, S.codeLabel)) || header;
    var text = labelText(el).trim();
    if (S.codeLabelNotLanguage && S.codeLabelNotLanguage.test(text)) return '';
    var label = text.split(/\s+/)[0] || '';
    return label.length <= 32 && /^[\w#+.-]+$/.test(label) ? label : '';
  }

  function holdsCode(el) {
    return !!(matches(el, S.codeElement) || first(el, S.codeElement) || matches(el, S.codeEditor) || first(el, S.codeEditor) || first(el, S.codeContent));
  }

  // The header of a code block, or null: the sticky header (2026), else a
  // first child div without code that is followed by the code (before).
  function codeHeaderOf(pre) {
    var header = first(pre, S.codeHeader);
    if (header && !holdsCode(header)) return header;
    var kids = Array.prototype.slice.call(pre.children);
    for (var i = 0; i < kids.length - 1; i++) {
      if (kids[i].tagName !== 'DIV' || holdsCode(kids[i])) continue;
      var rest = kids.slice(i + 1).some(holdsCode);
      return rest && languageOf(kids[i]) ? kids[i] : null;
    }
    return null;
  }

  function codeToMarker(pre, ctx) {
    var codeEl = first(pre, S.codeElement);
    var lang = '';
    var m = codeEl ? S.codeLanguageClass.exec(codeEl.getAttribute('class') || '') : null;
    if (m) lang = m[1];
    var header = codeHeaderOf(pre);
    if (!lang && header) lang = languageOf(header);
    var body;
    var lines = all(pre, S.codeLines);
    var cm = first(pre, S.codeContent) || first(pre, S.codeEditor);
    if (lines.length) {
      body = lines.map(function (l) { return l.textContent; }).join('\n');
    } else if (cm) {
      body = textWithBreaks(cm);
    } else if (codeEl) {
      body = textWithBreaks(codeEl);
    } else {
      body = textWithBreaks(pre, false, header);
    }
    body = String(body).replace(/\n$/, '');
    ctx.code.push({ body: body, lang: lang.toLowerCase() });
    return '[[KIVO_CODE_BLOCK_' + (ctx.code.length - 1) + ']]';
  }

  // Text with <br> as line breaks; `skipping` leaves furniture out and puts
  // block elements on lines of their own; `except` is left out entirely.
  function textWithBreaks(el, skipping, except) {
    var out = '';
    el.childNodes.forEach(function (n) {
      if (n.nodeType === TEXT) out += n.nodeValue;
      else if (n.nodeType !== ELEMENT || n === except || (skipping && isSkipped(n))) return;
      else if (n.tagName === 'BR') out += '\n';
      else if (skipping && n.tagName === 'IMG') return;
      else out += (skipping && BLOCK_TAGS[n.tagName] ? '\n' : '') + textWithBreaks(n, skipping, except);
    });
    return out;
  }

  function tableToMd(table, ctx) {
    var rows = all(table, 'tr').filter(function (tr) { return tr.closest('table') === table; });
    var data = rows.map(function (tr) {
      return Array.prototype.slice.call(tr.children)
        .filter(function (c) { return c.tagName === 'TD' || c.tagName === 'TH'; })
        .map(function (c) { return tidy(inlineChildren(c, ctx)).replace(/\n+/g, ' '); });
    }).filter(function (r) { return r.length; });
    return U.pipeTable(data);
  }

  function listToMd(list, ctx) {
    var ordered = list.tagName === 'OL';
    var n = parseInt(list.getAttribute('start'), 10);
    if (isNaN(n)) n = 1;
    var out = [];
    Array.prototype.slice.call(list.children).forEach(function (li) {
      if (li.tagName !== 'LI') return;
      var marker = ordered ? n++ + '. ' : '- ';
      var pad = new Array(marker.length + 1).join(' ');
      var body = blocksOf(li, ctx).join('\n');
      body.split('\n').forEach(function (line, i) {
        out.push(i === 0 ? marker + line : (line ? pad + line : ''));
      });
    });
    return out.join('\n');
  }

  function numberOrText(v) {
    var t = String(v).replace(/[,\s]/g, '');
    return /^-?\d+(?:\.\d+)?$/.test(t) ? Number(t) : v;
  }

  function chartToMd(el, ctx) {
    var pieces = [];
    var table = first(el, S.chartTable);
    var title = textOf(first(el, S.chartTitle));
    if (table) {
      var rows = all(table, 'tr').map(function (tr) {
        return Array.prototype.slice.call(tr.children).map(textOf);
      }).filter(function (r) { return r.length >= 2; });
      if (rows.length >= 2) {
        var chart = {
          title: title,
          description: textOf(first(el, S.chartDescription)),
          cats: rows.slice(1).map(function (r) { return r[0]; }),
          series: rows[0].slice(1).map(function (label, i) {
            return { label: label, values: rows.slice(1).map(function (r) { return numberOrText(r[i + 1] || ''); }) };
          })
        };
        var marker = U.chartMarker(chart);
        if (marker) pieces.push(marker);
      }
    }
    var svg = first(el, S.chartDrawing);
    if (svg && typeof XMLSerializer !== 'undefined') {
      var clone = svg.cloneNode(true);
      if (!clone.getAttribute('xmlns')) clone.setAttribute('xmlns', 'http://www.w3.org/2000/svg');
      var rect = svg.getBoundingClientRect ? svg.getBoundingClientRect() : null;
      if (rect && rect.width && !clone.getAttribute('width')) clone.setAttribute('width', String(Math.round(rect.width)));
      if (rect && rect.height && !clone.getAttribute('height')) clone.setAttribute('height', String(Math.round(rect.height)));
      var uri = 'data:image/svg+xml;base64,' + U.base64Utf8(new XMLSerializer().serializeToString(clone));
      ctx.images.push({
        alt: title || 'Chart', src: '', data_uri: uri, title: title, img_ref: U.imgRefFromSrc(uri),
        render_as: 'chart', inline: false, gen: false
      });
      pieces.push('[[KIVO_IMAGE_' + (ctx.images.length - 1) + ']]');
    }
    return pieces.join('\n\n');
  }

  function productsToMd(el) {
    var cards = all(el, S.productCard);
    if (!cards.length) return '';
    var hero = cards.length === 1 && (el.getAttribute(S.productHeroAttr) === 'hero' || cards[0].getAttribute(S.productHeroAttr) === 'hero');
    var items = cards.map(function (card) {
      var item = { k: hero ? 'hero' : 'carousel' };
      Object.keys(S.productFields).forEach(function (key) {
        var v = textOf(first(card, S.productFields[key]));
        if (key === 'r') v = v.replace(/[★☆]/g, '').trim();
        if (key === 'n') v = v.replace(/[()（）]/g, '').trim();
        if (v) item[key] = v;
      });
      var img = first(card, 'img');
      if (img) {
        item.img = String(img.currentSrc || img.src || '');
        if (!item.t) item.t = String(img.getAttribute('alt') || '').trim();
      }
      var link = card.closest('a[href]') || first(card, 'a[href]');
      if (link) {
        try {
          var q = new URL(link.href).searchParams.get('q');
          if (q) item.q = q;
        } catch (e) { /* not a URL */ }
      }
      return item;
    }).filter(function (item) { return item.t; });
    return U.productsMarker(items);
  }

  function figureToMd(fig, ctx) {
    var out = [];
    all(fig, S.image).forEach(function (img) {
      if (!isIgnoredImage(img)) out.push(addImage(img, ctx));
    });
    var cap = first(fig, S.imageCaption);
    var capText = cap ? textOf(cap) : '';
    if (!out.length) return capText;
    var text = out.join('\n\n');
    return capText ? text + '\n' + U.captionMarker(capText) : text;
  }

  function hasText(el) {
    var found = false;
    (function walk(node) {
      node.childNodes.forEach(function (n) {
        if (found) return;
        if (n.nodeType === TEXT) { if (n.nodeValue.trim() && !isImageGroupCounter(n)) found = true; }
        else if (n.nodeType === ELEMENT && !isSkipped(n)) {
          if (matches(n, S.math)) found = true;
          else walk(n);
        }
      });
    })(el);
    return found;
  }

  function loneImage(el) {
    if (el.tagName === 'IMG') return isIgnoredImage(el) ? null : el;
    if (hasText(el)) return null;
    var imgs = all(el, S.image).filter(function (i) { return !isIgnoredImage(i); });
    return imgs.length === 1 ? imgs[0] : null;
  }

  // Special containers recognised before the tag name is looked at.
  function specialBlock(el, ctx) {
    // A formula laid out as a block element of its own (Gemini's div.math-block).
    if (BLOCK_TAGS[el.tagName] && matches(el, S.math)) return mathToMd(el, ctx).trim();
    if (matches(el, S.productList)) return productsToMd(el);
    if (matches(el, S.chart)) return chartToMd(el, ctx);
    if (matches(el, S.codeBlock)) return codeToMarker(el, ctx);
    return null;
  }

  // Custom elements of the edition's markup that hold blocks (tables, lists).
  function isBlockElement(el) {
    return !!S.blockElements && matches(el, S.blockElements);
  }

  function blocksOf(el, ctx) {
    var blocks = [];
    var inline = '';
    var containerHasText = hasText(el);
    function flush() {
      var t = tidy(inline);
      if (t) blocks.push(t);
      inline = '';
    }
    el.childNodes.forEach(function (child) {
      if (child.nodeType === TEXT) {
        if (!isImageGroupCounter(child)) inline += collapse(child.nodeValue);
        return;
      }
      if (child.nodeType !== ELEMENT) return;
      if (isImageButton(child)) {
        flush();
        blocks = blocks.concat(imageButtonMarkers(child, ctx));
        return;
      }
      if (isSkipped(child) || isImageGroupCounter(child)) return;
      var special = specialBlock(child, ctx);
      if (special !== null) {
        flush();
        if (special) blocks.push(special);
        return;
      }
      if (BLOCK_TAGS[child.tagName] || isBlockElement(child)) {
        flush();
        var md = blockToMd(child, ctx);
        blocks = blocks.concat(Array.isArray(md) ? md : [md]).filter(function (b) { return b && b.trim(); });
        return;
      }
      if (!containerHasText && !matches(child, S.math)) {
        var img = loneImage(child);
        if (img) {
          flush();
          blocks.push(addImage(img, ctx));
          return;
        }
      }
      inline += inlineToMd(child, ctx);
    });
    flush();
    return blocks;
  }

  function blockToMd(el, ctx) {
    var tag = el.tagName;
    if (/^H[1-6]$/.test(tag)) {
      var h = tidy(inlineChildren(el, ctx)).replace(/\n+/g, ' ');
      return h ? new Array(+tag[1] + 1).join('#') + ' ' + h : '';
    }
    if (tag === 'UL' || tag === 'OL') return listToMd(el, ctx);
    if (tag === 'TABLE') return tableToMd(el, ctx);
    if (tag === 'HR') return '---';
    if (tag === 'FIGURE') return figureToMd(el, ctx);
    if (tag === 'BLOCKQUOTE') {
      return blocksOf(el, ctx).join('\n\n').split('\n').map(function (l) { return l ? '> ' + l : '>'; }).join('\n');
    }
    return blocksOf(el, ctx);
  }

  function inlineChildren(el, ctx) {
    var out = '';
    el.childNodes.forEach(function (n) {
      if (n.nodeType === TEXT) out += collapse(n.nodeValue);
      else if (n.nodeType === ELEMENT) out += inlineToMd(n, ctx);
    });
    return out;
  }

  function imageButtonMarkers(button, ctx) {
    return contentImages(button).map(function (img) { return addImage(img, ctx); });
  }

  function inlineToMd(el, ctx) {
    if (isImageButton(el)) return '\n\n' + imageButtonMarkers(el, ctx).join('\n\n') + '\n\n';
    if (isSkipped(el) || isImageGroupCounter(el)) return '';
    if (matches(el, S.math)) return mathToMd(el, ctx);
    var tag = el.tagName;
    switch (tag) {
      case 'BR': return '\n';
      case 'IMG': return isIgnoredImage(el) ? '' : addImage(el, ctx, { inline: true });
      case 'CODE': {
        var code = String(el.textContent || '');
        if (!code) return '';
        return code.indexOf('`') >= 0 ? '`` ' + code + ' ``' : '`' + code + '`';
      }
      case 'STRONG': case 'B': return wrapInline('**', inlineChildren(el, ctx));
      case 'EM': case 'I': return wrapInline('*', inlineChildren(el, ctx));
      case 'DEL': case 'S': case 'STRIKE': return wrapInline('~~', inlineChildren(el, ctx));
      case 'INPUT': return el.type === 'checkbox' ? (el.checked ? '[x] ' : '[ ] ') : '';
      case 'A': return linkToMd(el, ctx);
      default: {
        var special = specialBlock(el, ctx);
        if (special !== null) return special ? '\n\n' + special + '\n\n' : '';
        if (BLOCK_TAGS[tag]) return '\n\n' + blocksOf(el, ctx).join('\n\n') + '\n\n';
        return inlineChildren(el, ctx);
      }
    }
  }

  function linkToMd(a, ctx) {
    var href = String(a.href || a.getAttribute('href') || '').trim();
    var label = tidy(inlineChildren(a, ctx)).replace(/\n+/g, ' ');
    if (!href || /^(#|javascript:)/i.test(href)) return label;
    if (!label) {
      var m = /^[a-z][a-z0-9+.-]*:\/\/([^\/?#]+)/i.exec(href);
      label = m ? m[1].replace(/^www\./, '') : href;
    }
    if (/^\[\[KIVO_IMAGE_\d+\]\]$/.test(label)) return label;
    return '[' + label.replace(/[\[\]]/g, '') + '](' + href.replace(/\s/g, '%20').replace(/\)/g, '%29') + ')';
  }

  function newContext() {
    return { code: [], images: [], math: [] };
  }

  function finishRecord(role, msgId, text, ctx) {
    var rec = {
      role: role,
      // Only blank runs are squeezed here: list and quote indentation stays.
      text: String(text).replace(/[ \t]+\n/g, '\n').replace(/\n{3,}/g, '\n\n').trim(),
      msg_id: msgId || null,
      code_blocks: ctx.code
    };
    if (ctx.images.length) rec.image_blocks = ctx.images;
    if (ctx.math.length) rec.math = ctx.math;
    return rec.text ? rec : null;
  }

  var api = {
    withExcluded: withExcluded,
    isExcluded: isExcluded,
    isIgnoredImage: isIgnoredImage,
    addImage: addImage,
    textWithBreaks: textWithBreaks,
    blocksOf: blocksOf,
    newContext: newContext,
    finishRecord: finishRecord
  };
  root.KIVO_MESSAGE_MARKDOWN = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);
