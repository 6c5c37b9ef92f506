/*
 * The page around the conversation: route, title and project, whether it
 * has settled, and the scroll position. What differs between the services
 * (URL shapes, where a title falls back to, what a turn is) comes from the
 * edition's page_routes.js; every page fact from its selectors.js.
 */
(function (root) {
  'use strict';

  var S = root.KIVO_SELECTORS.SELECTORS;
  var PR = root.KIVO_PAGE_ROUTES;
  var D = root.KIVO_PAGE_DOM;
  var READER_VERSION = D.READER_VERSION;
  var first = D.first, all = D.all, matches = D.matches, textOf = D.textOf;

  function cleanTitle(raw) {
    var t = String(raw || '').replace(S.titleSuffix, '').trim();
    return S.genericTitles.indexOf(t.toLowerCase()) >= 0 ? '' : t;
  }

  function pageInfo(doc, loc) {
    var info = PR.classifyUrl(loc);
    var title = cleanTitle(doc.title);
    if (!title) title = cleanTitle(PR.titleFallback(doc, info));
    var project = PR.projectName(doc, info, title);
    return {
      url: loc.href,
      title: title,
      project: project || null,
      conversationId: info.conversationId,
      isTemporaryChat: info.isTemporaryChat,
      route: info.route
    };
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
    var failed = [];
    var found = {};
    PR.layoutSelectors.forEach(function (name) {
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
    var info = PR.classifyUrl(loc);
    var messageCount = PR.countMessageNodes(doc);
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
      articleCount: PR.turnCount(doc),
      documentTitle: String(doc.title || ''),
      route: info.route,
      streaming: !!first(doc, S.streaming)
    };
    var chat = PR.chatRoutes.indexOf(info.route) >= 0;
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

  // The element that scrolls the thread: the service's own scroller, else
  // the nearest scrollable ancestor of the turns (never the sidebar's), else
  // the document.
  function isScrollable(el, win) {
    var oy = '';
    try { oy = win.getComputedStyle(el).overflowY; } catch (e) { oy = ''; }
    return /(auto|scroll|overlay)/.test(oy) && el.scrollHeight > el.clientHeight + 1;
  }

  function scrollContainer(doc) {
    var win = doc.defaultView;
    var marked = first(doc, S.threadScroller);
    if (marked) return marked;
    var el = PR.firstTurn(doc);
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

  var api = {
    classifyUrl: PR.classifyUrl,
    pageInfo: pageInfo,
    detectPageState: detectPageState,
    scrollContainer: scrollContainer,
    scrollMetrics: scrollMetrics,
    countMessageNodes: PR.countMessageNodes,
    contentSignature: contentSignature,
    layoutReport: layoutReport
  };
  root.KIVO_PAGE_STATE = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);
