/*
 * Reads the conversation page: page state, title and project, scroll
 * position, and the rendered messages as KIVO message records with content
 * markers. Synchronous and side-effect free; image bytes are fetched later
 * by the content script. All page facts come from selectors.js.
 */
(function (root) {
  'use strict';

  var READER_VERSION = '1.0.0';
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

  function detectPageState(doc, loc) {
    var info = classifyUrl(loc);
    var messageCount = all(doc, S.message).length;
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
      articleCount: all(doc, S.turn).length,
      documentTitle: String(doc.title || ''),
      route: info.route,
      streaming: !!first(doc, S.streaming)
    };
    var state;
    if (challenge) state = 'human_check';
    else if (info.route === 'auth' || loginForm) state = 'login_required';
    else if (info.route === 'other') state = 'unsupported_page';
    else if (messageCount > 0) state = 'ready';
    else if (loginButton && !profile && info.route === 'conversation') state = 'login_required';
    else if (info.route === 'conversation' || info.route === 'share' || info.route === 'group') state = 'fetching';
    else state = 'content_ready';
    return { pageState: state, details: details };
  }

  // The element that scrolls the thread: the nearest scrollable ancestor of
  // the messages, else the document.
  function scrollContainer(doc) {
    var win = doc.defaultView;
    var el = first(doc, S.message) || first(doc, S.thread);
    while (el && el !== doc.body && el !== doc.documentElement) {
      var oy = '';
      try { oy = win.getComputedStyle(el).overflowY; } catch (e) { oy = ''; }
      if (/(auto|scroll|overlay)/.test(oy) && el.scrollHeight > el.clientHeight + 1) return el;
      el = el.parentElement;
    }
    return doc.scrollingElement || doc.documentElement;
  }

  function scrollMetrics(doc) {
    var el = scrollContainer(doc);
    return {
      scrollTop: Math.round(el ? el.scrollTop : 0),
      scrollHeight: Math.round(el ? el.scrollHeight : 0),
      clientHeight: Math.round(el ? el.clientHeight : 0)
    };
  }

  // ------------------------------------------------------------ messages --

  function isSkipped(el) {
    return matches(el, S.skip) || (el.getAttribute && el.getAttribute('aria-hidden') === 'true' && !matches(el, S.math));
  }

  function isIgnoredImage(img) {
    return matches(img, S.imageIgnore) || !!(img.closest && img.closest(S.skip));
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

  function mathToMd(el) {
    var tex = texOf(el);
    if (!tex) return '';
    var display = matches(el, S.mathDisplay) || !!(el.closest && el.closest(S.mathDisplay));
    return display ? '\n\n\\[' + tex + '\\]\n\n' : '\\(' + tex + '\\)';
  }

  function addImage(img, ctx, opts) {
    var o = opts || {};
    var src = String(img.currentSrc || img.src || img.getAttribute('src') || '').trim();
    var alt = String(img.getAttribute('alt') || '');
    var title = String(img.getAttribute('title') || '').trim();
    var gen = S.generatedImageAlt.test(alt) || !!(img.closest && img.closest(S.generatedImageContainer));
    if (gen && !title) title = alt.replace(S.generatedImageAlt, '').trim();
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

  function codeToMarker(pre, ctx) {
    var codeEl = first(pre, S.codeElement);
    var lang = '';
    var m = codeEl ? S.codeLanguageClass.exec(codeEl.getAttribute('class') || '') : null;
    if (m) lang = m[1];
    var header = first(pre, S.codeHeader);
    if (!header) {
      // Older layout: the first child div that is neither code nor editor.
      var kids = Array.prototype.slice.call(pre.children);
      for (var i = 0; i < kids.length && !header; i++) {
        if (kids[i].tagName === 'DIV' && !first(kids[i], S.codeElement) && !first(kids[i], S.codeContent)) header = kids[i];
      }
    }
    if (!lang && header) {
      var label = '';
      header.childNodes.forEach(function (n) {
        if (n.nodeType === TEXT) label += n.nodeValue;
        else if (n.nodeType === ELEMENT && !matches(n, S.skip)) label += n.textContent;
      });
      label = label.trim();
      if (label && label.length <= 32 && !/\s/.test(label)) lang = label;
    }
    var body;
    var lines = all(pre, S.codeLines);
    var cm = first(pre, S.codeContent);
    if (lines.length) {
      body = lines.map(function (l) { return l.textContent; }).join('\n');
    } else if (cm) {
      body = textWithBreaks(cm);
    } else if (codeEl) {
      body = codeEl.textContent;
    } else {
      body = pre.textContent;
      if (header) body = body.replace(header.textContent, '');
    }
    body = String(body).replace(/\n$/, '');
    ctx.code.push({ body: body, lang: lang.toLowerCase() });
    return '[[KIVO_CODE_BLOCK_' + (ctx.code.length - 1) + ']]';
  }

  function textWithBreaks(el, skipping) {
    var out = '';
    el.childNodes.forEach(function (n) {
      if (n.nodeType === TEXT) out += n.nodeValue;
      else if (n.nodeType !== ELEMENT || (skipping && isSkipped(n))) return;
      else if (n.tagName === 'BR') out += '\n';
      else if (skipping && n.tagName === 'IMG') return;
      else out += (skipping && BLOCK_TAGS[n.tagName] ? '\n' : '') + textWithBreaks(n, skipping);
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
        if (n.nodeType === TEXT) { if (n.nodeValue.trim()) found = true; }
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
      if (child.nodeType === TEXT) { inline += collapse(child.nodeValue); return; }
      if (child.nodeType !== ELEMENT || isSkipped(child)) return;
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
      else if (n.nodeType === ELEMENT && !isSkipped(n)) out += inlineToMd(n, ctx);
    });
    return out;
  }

  function inlineToMd(el, ctx) {
    if (isSkipped(el)) return '';
    if (matches(el, S.math)) return mathToMd(el);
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
    return { code: [], images: [] };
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
    return rec.text ? rec : null;
  }

  function userRecord(el, loose, msgId) {
    var ctx = newContext();
    var markers = [];
    loose.concat(all(el, S.image)).forEach(function (img) {
      if (!isIgnoredImage(img)) markers.push(addImage(img, ctx));
    });
    var textEl = first(el, S.userText);
    var raw = textEl ? textEl.textContent : textWithBreaks(el, true);
    var split = P.splitFencedCode(String(raw || '').replace(/\r\n?/g, '\n').trim(), ctx.code);
    ctx.code = split.code_blocks;
    return finishRecord('user', msgId, markers.concat([split.text]).join('\n\n'), ctx);
  }

  function otherRecord(role, el, loose, msgId) {
    var ctx = newContext();
    var body = first(el, S.assistantBody) || el;
    var text = blocksOf(body, ctx).join('\n\n');
    var extra = loose.slice();
    if (body !== el) {
      all(el, S.image).forEach(function (img) { if (!body.contains(img)) extra.push(img); });
    }
    var markers = [];
    extra.forEach(function (img) { if (!isIgnoredImage(img)) markers.push(addImage(img, ctx)); });
    return finishRecord(role, msgId, [text].concat(markers).join('\n\n'), ctx);
  }

  // One record per message node, in page order. Images rendered beside a
  // message node (uploads) belong to the first message of their turn.
  function readMessages(doc) {
    var scope = first(doc, S.thread) || first(doc, S.main) || doc.body;
    if (!scope) return [];
    var turns = [];
    var byTurn = new Map();
    all(scope, S.message).forEach(function (el) {
      if (el.parentElement && el.parentElement.closest(S.message)) return;
      var turnEl = el.closest(S.turn) || el;
      if (!byTurn.has(turnEl)) {
        byTurn.set(turnEl, turns.length);
        turns.push({ el: turnEl, messages: [] });
      }
      turns[byTurn.get(turnEl)].messages.push(el);
    });
    var out = [];
    turns.forEach(function (turn) {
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
    });
    return out;
  }

  function messageIds(doc) {
    return all(doc, S.message).map(function (el) {
      return String(el.getAttribute(S.messageIdAttr) || '').trim();
    }).filter(Boolean);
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
    readMessages: readMessages,
    messageIds: messageIds,
    imageSources: imageSources
  };
  root.KIVO_PAGE_READER = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);
