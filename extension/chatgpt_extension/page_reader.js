/*
 * Reads the conversation page: page state, title and project, scroll
 * position, and the rendered messages as KIVO message records with content
 * markers. Synchronous and side-effect free; image bytes are fetched later
 * by the content script. All page facts come from selectors.js.
 */
(function (root) {
  'use strict';

  var READER_VERSION = '1.1.0';
  var S = root.KIVO_SELECTORS.SELECTORS;
  var URLS = root.KIVO_SELECTORS.URLS;
  var U = root.KIVO_CAPTURE_UTILS;
  var P = root.KIVO_CHATGPT_PARSE;

  var ELEMENT = 1;
  var TEXT = 3;
  var BLOCK_TAGS = {
    P: 1, DIV: 1, SECTION: 1, ARTICLE: 1, HEADER: 1, FOOTER: 1, MAIN: 1, ASIDE: 1, NAV: 1,
    H1: 1, H2: 1, H3: 1, H4: 1, H5: 1, H6: 1, UL: 1, OL: 1, PRE: 1, BLOCKQUOTE: 1,
    TABLE: 1, HR: 1, FIGURE: 1, DETAILS: 1, SUMMARY: 1, DL: 1, DT: 1, DD: 1, FORM: 1
  };

  function first(scope, sel) {
    try { return scope ? scope.querySelector(sel) : null; } catch (e) { return null; }
  }

  function all(scope, sel) {
    try { return scope ? Array.prototype.slice.call(scope.querySelectorAll(sel)) : []; } catch (e) { return []; }
  }

  function matches(el, sel) {
    try { return !!el && el.nodeType === ELEMENT && el.matches(sel); } catch (e) { return false; }
  }

  function fill(template, values) {
    return template.replace(/\{(\w+)\}/g, function (all_, k) {
      return String(values[k] || '').replace(/["\\]/g, '\\$&');
    });
  }

  // ---------------------------------------------------------------- page --

  function classifyUrl(loc) {
    var path = loc.pathname || '/';
    var params;
    try { params = new URLSearchParams(loc.search || ''); } catch (e) { params = null; }
    var temporary = params ? params.getAll(URLS.temporaryChatParam).some(U.isTruthyFlag) : false;
    var projectMatch = URLS.project.exec(path);
    var out = {
      route: 'other',
      conversationId: '',
      projectId: projectMatch ? projectMatch[1] : '',
      projectSlug: projectMatch && projectMatch[2] ? projectMatch[2].slice(1) : '',
      isTemporaryChat: temporary
    };
    var m = URLS.conversation.exec(path);
    if (m) { out.route = 'conversation'; out.conversationId = m[1]; return out; }
    if (URLS.share.test(path)) { out.route = 'share'; return out; }
    var g = URLS.groupChat.exec(path);
    if (g) { out.route = 'group'; out.conversationId = g[1]; return out; }
    if (URLS.home.test(path)) { out.route = 'home'; return out; }
    if (URLS.projectHome.test(path)) { out.route = 'project'; return out; }
    if (URLS.gptHome.test(path)) { out.route = 'gpt'; return out; }
    if (URLS.auth.test(path)) { out.route = 'auth'; return out; }
    return out;
  }

  function textOf(el) {
    return el ? String(el.textContent || '').replace(/\s+/g, ' ').trim() : '';
  }

  function cleanTitle(raw) {
    var t = String(raw || '').replace(S.titleSuffix, '').trim();
    return S.genericTitles.indexOf(t.toLowerCase()) >= 0 ? '' : t;
  }

  function pageInfo(doc, loc) {
    var info = classifyUrl(loc);
    var title = cleanTitle(doc.title);
    if (!title && info.conversationId) {
      title = cleanTitle(textOf(first(doc, fill(S.sidebarConversationLink, { id: info.conversationId }))));
    }
    var project = '';
    if (info.projectId) {
      project = textOf(first(doc, S.projectTitle));
      if (!project) {
        var links = all(doc, fill(S.projectLink, { project: info.projectId }));
        for (var i = 0; i < links.length && !project; i++) {
          var t = textOf(links[i]);
          if (t && t !== title) project = t;
        }
      }
      if (!project && info.projectSlug) project = info.projectSlug.replace(/-+/g, ' ').trim();
    }
    return {
      url: loc.href,
      title: title,
      project: project || null,
      conversationId: info.conversationId,
      isTemporaryChat: info.isTemporaryChat,
      route: info.route
    };
  }

  // Message nodes the reader recognises: message elements of the older
  // markups, and for every late-2026 pair turn its prompt and its answer.
  function countMessageNodes(doc) {
    var n = all(doc, S.message).length;
    all(doc, S.pairTurn).forEach(function (turn) {
      if (first(turn, S.message)) return;
      if (first(turn, S.userBubble) || first(turn, S.pairUserUnit)) n += 1;
      if (first(turn, S.pairAnswerMark) || first(turn, S.pairAnswerMessage) || first(turn, S.assistantBody)) n += 1;
    });
    return n;
  }

  function isContentText(node, root) {
    for (var el = node.parentElement; el && el !== root; el = el.parentElement) {
      if (matches(el, S.notContent)) return false;
    }
    return true;
  }

  // Characters of visible text in the main area, furniture left out: a page
  // that still loads shows next to none.
  function mainTextLength(doc) {
    var main = first(doc, S.main) || doc.body;
    if (!main || !doc.createTreeWalker) return 0;
    var walker = doc.createTreeWalker(main, 4 /* NodeFilter.SHOW_TEXT */);
    var n = 0;
    for (var node = walker.nextNode(); node && n < 4096; node = walker.nextNode()) {
      var t = String(node.nodeValue || '').replace(/\s+/g, '');
      if (t && isContentText(node, main)) n += t.length;
    }
    return n;
  }

  // Changes while the page is still building itself; content.js waits for it
  // to hold still before it calls a page "settled".
  function contentSignature(doc) {
    var main = first(doc, S.main) || doc.body;
    return main ? main.getElementsByTagName('*').length + ':' + mainTextLength(doc) : '';
  }

  // The structural selectors of every markup, with how many elements each
  // finds: what KIVO logs when a page is not understood.
  function layoutReport(doc) {
    var names = ['turn', 'message', 'pairTurn', 'userBubble', 'pairAnswerMark', 'pairAnswerMessage', 'assistantBody', 'userText', 'thread', 'threadScroller'];
    var failed = [];
    var found = {};
    names.forEach(function (name) {
      var count = all(doc, S[name]).length;
      found[name] = count;
      if (!count) failed.push(name + ': ' + S[name]);
    });
    return { readerVersion: READER_VERSION, failedSelectors: failed, counts: found };
  }

  var MIN_CONTENT_CHARS = 20;

  // opts.settled: the caller has seen the page hold still for a while. A
  // conversation page that shows text but no turn the reader recognises is
  // then "layout_unrecognised" rather than still "fetching".
  function detectPageState(doc, loc, opts) {
    var o = opts || {};
    var info = classifyUrl(loc);
    var messageCount = countMessageNodes(doc);
    var challenge = !!first(doc, S.challenge) || S.challengeTitle.test(String(doc.title || '').trim());
    var loginForm = !!first(doc, S.loginForm);
    var loginButton = !!first(doc, S.loginButton);
    var profile = !!first(doc, S.profileButton);
    var details = {
      observerVersion: READER_VERSION,
      messageNodeCount: messageCount,
      loginFormPresent: loginForm || (loginButton && !profile),
      challengePresent: challenge,
      mainCount: all(doc, 'main').length,
      articleCount: all(doc, S.turn).length + all(doc, S.pairTurn).length,
      documentTitle: String(doc.title || ''),
      route: info.route,
      streaming: !!first(doc, S.streaming)
    };
    var chat = info.route === 'conversation' || info.route === 'share' || info.route === 'group';
    var state;
    if (challenge) state = 'human_check';
    else if (info.route === 'auth' || loginForm) state = 'login_required';
    else if (info.route === 'other') state = 'unsupported_page';
    else if (messageCount > 0) state = 'ready';
    else if (loginButton && !profile && info.route === 'conversation') state = 'login_required';
    else if (chat && o.settled && mainTextLength(doc) >= MIN_CONTENT_CHARS) state = 'layout_unrecognised';
    else if (chat) state = 'fetching';
    else state = 'content_ready';
    if (state === 'layout_unrecognised') {
      var report = layoutReport(doc);
      details.failedSelectors = report.failedSelectors;
      details.selectorCounts = report.counts;
    }
    return { pageState: state, details: details };
  }

  // The element that scrolls the thread: the service's timeline scroller,
  // else the nearest scrollable ancestor of the turns (never the sidebar's),
  // else the document.
  function isScrollable(el, win) {
    var oy = '';
    try { oy = win.getComputedStyle(el).overflowY; } catch (e) { oy = ''; }
    return /(auto|scroll|overlay)/.test(oy) && el.scrollHeight > el.clientHeight + 1;
  }

  function scrollContainer(doc) {
    var win = doc.defaultView;
    var marked = first(doc, S.threadScroller);
    if (marked) return marked;
    var el = first(doc, S.message) || first(doc, S.pairTurn) || first(doc, S.turn) || first(doc, S.thread);
    while (el && el !== doc.body && el !== doc.documentElement) {
      if (!matches(el, S.sidebarScroller) && isScrollable(el, win)) return el;
      el = el.parentElement;
    }
    return doc.scrollingElement || doc.documentElement;
  }

  function isReversed(el, win) {
    try { return /reverse/.test(win.getComputedStyle(el).flexDirection); } catch (e) { return false; }
  }

  // scrollTop is the distance from the top of the thread in every markup. A
  // column-reverse scroller counts from the bottom (0 there, negative
  // upward); its own value is passed on as scrollTopRaw.
  function scrollMetrics(doc) {
    var el = scrollContainer(doc);
    var win = doc.defaultView;
    var top = el ? el.scrollTop : 0;
    var height = el ? el.scrollHeight : 0;
    var client = el ? el.clientHeight : 0;
    var out = { scrollTop: Math.round(top), scrollHeight: Math.round(height), clientHeight: Math.round(client) };
    if (el && isReversed(el, win)) {
      out.scrollTop = Math.round(Math.max(0, height - client + top));
      out.scrollTopRaw = Math.round(top);
      out.reversed = true;
    }
    return out;
  }

  // ------------------------------------------------------------ messages --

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

  function languageOf(header) {
    var words = labelText(header).trim().split(/\s+/);
    var label = words[0] || '';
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
    if (matches(el, S.productList)) return productsToMd(el);
    if (matches(el, S.chart)) return chartToMd(el, ctx);
    if (matches(el, S.codeBlock)) return codeToMarker(el, ctx);
    return null;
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
      if (BLOCK_TAGS[child.tagName]) {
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

  function userRecord(el, loose, msgId) {
    var ctx = newContext();
    var markers = [];
    loose.concat(all(el, S.image)).forEach(function (img) {
      if (!isIgnoredImage(img)) markers.push(addImage(img, ctx));
    });
    var textEl = first(el, S.userText);
    var raw = textEl ? textWithBreaks(textEl) : textWithBreaks(el, true);
    var split = P.splitFencedCode(String(raw || '').replace(/\r\n?/g, '\n').trim(), ctx.code);
    ctx.code = split.code_blocks;
    return finishRecord('user', msgId, markers.concat([split.text]).join('\n\n'), ctx);
  }

  // Elements matching `sel` inside `el` (el itself included) that have no
  // such ancestor below `el`.
  function outermost(el, sel) {
    var found = matches(el, sel) ? [el] : all(el, sel);
    return found.filter(function (x) {
      for (var p = x.parentElement; p && p !== el; p = p.parentElement) if (matches(p, sel)) return false;
      return true;
    });
  }

  function inside(el, containers) {
    return containers.some(function (c) { return c !== el && c.contains(el); });
  }

  // An answer: its bodies in order (one answer may hold several), then the
  // pictures beside them (generated images, uploads shown with the answer).
  function otherRecord(role, el, loose, msgId) {
    var ctx = newContext();
    var bodies = outermost(el, S.assistantBody).filter(function (b) { return !isIgnoredNode(b); });
    if (!bodies.length) bodies = [el];
    var text = [];
    bodies.forEach(function (body) { text = text.concat(blocksOf(body, ctx)); });
    var extra = loose.slice();
    if (bodies[0] !== el) {
      all(el, S.image).forEach(function (img) { if (!inside(img, bodies)) extra.push(img); });
    }
    var markers = [];
    var seen = [];
    extra.forEach(function (img) {
      if (isIgnoredImage(img) || seen.indexOf(img) >= 0) return;
      seen.push(img);
      markers.push(addImage(img, ctx));
    });
    return finishRecord(role, msgId, text.concat(markers).join('\n\n'), ctx);
  }

  function isIgnoredNode(el) {
    for (var p = el; p; p = p.parentElement) if (isExcluded(p)) return true;
    return false;
  }

  function attr(el, name) {
    return el ? String(el.getAttribute(name) || '').trim() : '';
  }

  function idsOf(el) {
    return attr(el, S.pairUnitIdsAttr).split(/\s+/).filter(Boolean);
  }

  // The prompt side of a pair turn: the user's search unit, else the widest
  // element around the bubble that holds nothing of the answer.
  function pairUserUnit(turn) {
    var unit = first(turn, S.pairUserUnit);
    if (unit) return unit;
    var bubble = first(turn, S.userBubble);
    if (!bubble) return null;
    var answerSel = [S.pairAnswerMark, S.pairAnswerMessage, S.assistantBody, S.generatedImageContainer].join(', ');
    unit = bubble;
    while (unit.parentElement && unit.parentElement !== turn && !first(unit.parentElement, answerSel)) unit = unit.parentElement;
    return unit;
  }

  // One late-2026 pair turn: a user record and the answer's record(s). Ids:
  // the turn key for the prompt, the selection id (else the last id of the
  // answer unit) for an answer.
  function pairRecords(turn) {
    var out = [];
    var key = attr(turn, S.pairTurnKeyAttr);
    var userUnit = pairUserUnit(turn);
    if (userUnit) {
      var userIds = idsOf(userUnit);
      var rec = userRecord(userUnit, [], key || userIds[0] || '');
      if (rec) out.push(rec);
    }
    withExcluded([userUnit], function () {
      var candidates = all(turn, S.pairUnit).filter(function (u) {
        return u !== userUnit && !isIgnoredNode(u) && !(userUnit && u.contains(userUnit));
      });
      var units = candidates.filter(function (u) { return !inside(u, candidates); });
      var hasAnswer = units.length || first(turn, S.pairAnswerMark) || outermost(turn, S.assistantBody).some(function (b) { return !isIgnoredNode(b); }) ||
        all(turn, S.image).some(function (img) { return !isIgnoredImage(img); });
      if (!units.length && hasAnswer) units = [turn];
      units.forEach(function (unit) {
        var messages = outermost(unit, S.pairAnswerMessage).filter(function (m) { return !isIgnoredNode(m); });
        var unitIds = unit === turn ? [] : idsOf(unit).filter(function (id) { return id !== key; });
        if (!messages.length) {
          push(otherRecord('assistant', unit, [], unitIds[unitIds.length - 1] || ''));
          return;
        }
        // Pictures of the unit outside every answer body go with the last.
        var loose = unit === messages[0] ? [] : all(unit, S.image).filter(function (img) { return !inside(img, messages); });
        messages.forEach(function (m, i) {
          push(otherRecord('assistant', m, i === messages.length - 1 ? loose : [], attr(m, S.pairAnswerIdAttr) || (i === messages.length - 1 ? unitIds[unitIds.length - 1] : '') || ''));
        });
      });
    });
    function push(r) { if (r) out.push(r); }
    return out;
  }

  function byDocumentOrder(a, b) {
    if (a === b) return 0;
    // 4: DOCUMENT_POSITION_FOLLOWING
    return a.compareDocumentPosition(b) & 4 ? -1 : 1;
  }

  // Every turn element of every markup, in document order (which is the
  // conversation's order; the numbers in test ids and keys are not).
  function turnsOf(scope) {
    var turns = [];
    var byEl = new Map();
    function turnFor(el) {
      if (!byEl.has(el)) {
        byEl.set(el, turns.length);
        turns.push({ el: el, messages: [] });
      }
      return turns[byEl.get(el)];
    }
    all(scope, S.message).forEach(function (el) {
      if (el.parentElement && el.parentElement.closest(S.message)) return;
      turnFor(el.closest(S.turn) || el.closest(S.pairTurn) || el).messages.push(el);
    });
    all(scope, S.pairTurn).forEach(function (el) {
      if (el.parentElement && el.parentElement.closest(S.pairTurn)) return;
      if (!first(el, S.message)) turnFor(el).pair = true;
    });
    return turns.sort(function (a, b) { return byDocumentOrder(a.el, b.el); });
  }

  // Older markups: one record per message element. Images rendered beside a
  // message node (uploads) belong to the first message of their turn.
  function messageRecords(turn) {
    var out = [];
    var loose = turn.el === turn.messages[0] ? [] : all(turn.el, S.image).filter(function (img) {
      return !img.closest(S.message);
    });
    var turnRole = String(turn.el.getAttribute(S.turnRoleAttr) || '').trim().toLowerCase();
    turn.messages.forEach(function (el, i) {
      var role = String(el.getAttribute(S.messageRoleAttr) || '').trim().toLowerCase() || turnRole;
      if (!role) return;
      var msgId = String(el.getAttribute(S.messageIdAttr) || '').trim();
      var mine = i === 0 ? loose : [];
      var rec;
      try {
        rec = role === 'user' ? userRecord(el, mine, msgId) : otherRecord(role, el, mine, msgId);
      } catch (e) {
        rec = null;
      }
      if (rec) out.push(rec);
    });
    return out;
  }

  function readMessages(doc) {
    var scope = first(doc, S.thread) || first(doc, S.main) || doc.body;
    if (scope && !first(scope, S.message) && !first(scope, S.pairTurn)) scope = doc.body;
    if (!scope) return [];
    var out = [];
    turnsOf(scope).forEach(function (turn) {
      var recs;
      try {
        recs = turn.pair ? pairRecords(turn.el) : messageRecords(turn);
      } catch (e) {
        recs = [];
      }
      out = out.concat(recs);
    });
    return out;
  }

  // Ids of the messages the page shows, in every markup: what the API's
  // answer must cover before it is preferred to the page.
  function messageIds(doc) {
    var ids = all(doc, S.message).map(function (el) {
      return String(el.getAttribute(S.messageIdAttr) || '').trim();
    });
    all(doc, S.pairTurn).forEach(function (turn) {
      if (first(turn, S.message)) return;
      var recs = [];
      try { recs = pairRecords(turn); } catch (e) { recs = []; }
      recs.forEach(function (r) { ids.push(r.msg_id || ''); });
    });
    return ids.filter(Boolean);
  }

  // Image elements by their key, so that image blocks from the API can use
  // the address the page already loaded.
  function imageSources(doc) {
    var map = {};
    all(doc, S.image).forEach(function (img) {
      if (isIgnoredImage(img)) return;
      var src = String(img.currentSrc || img.src || '');
      var key = U.imgRefFromSrc(src);
      if (key && !map[key]) map[key] = src;
    });
    return map;
  }

  var api = {
    VERSION: READER_VERSION,
    classifyUrl: classifyUrl,
    pageInfo: pageInfo,
    detectPageState: detectPageState,
    scrollContainer: scrollContainer,
    scrollMetrics: scrollMetrics,
    countMessageNodes: countMessageNodes,
    contentSignature: contentSignature,
    layoutReport: layoutReport,
    readMessages: readMessages,
    messageIds: messageIds,
    imageSources: imageSources
  };
  root.KIVO_PAGE_READER = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);
