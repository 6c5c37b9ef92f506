/*
 * claude.ai's page facts that the shared page state (page_state.js) asks
 * for: which route a URL is, where a generic title and the project name are
 * found, and which elements are the turns. All page facts come from
 * selectors.js.
 */
(function (root) {
  'use strict';

  var S = root.KIVO_SELECTORS.SELECTORS;
  var URLS = root.KIVO_SELECTORS.URLS;
  var D = root.KIVO_PAGE_DOM;
  var first = D.first, all = D.all, matches = D.matches, textOf = D.textOf;

  function classifyUrl(loc) {
    var path = loc.pathname || '/';
    var params;
    try { params = new URLSearchParams(loc.search || ''); } catch (e) { params = null; }
    var out = {
      route: 'other',
      conversationId: '',
      projectId: '',
      isTemporaryChat: !!(params && params.has(URLS.incognitoParam))
    };
    var m = URLS.conversation.exec(path);
    if (m) { out.route = 'conversation'; out.conversationId = m[1].toLowerCase(); return out; }
    if (URLS.share.test(path)) { out.route = 'share'; return out; }
    var p = URLS.project.exec(path);
    if (p) { out.route = 'project'; out.projectId = p[1]; return out; }
    if (URLS.home.test(path)) { out.route = 'home'; return out; }
    if (URLS.auth.test(path)) { out.route = 'auth'; return out; }
    return out;
  }

  function titleFallback(doc) {
    return textOf(first(doc, S.headerTitle));
  }

  function projectName(doc) {
    return textOf(first(doc, S.projectLink));
  }

  // The turns on the page, in document order: every user and assistant
  // message element that is not inside another one (a user message quoted
  // in an answer is part of the answer).
  function turnNodes(doc) {
    var sel = S.userMessage + ', ' + S.assistantMessage;
    return all(doc, sel).filter(function (el) {
      return !(el.parentElement && el.parentElement.closest(sel));
    }).map(function (el) {
      return { el: el, role: matches(el, S.userMessage) ? 'user' : 'assistant' };
    });
  }

  function countMessageNodes(doc) {
    return turnNodes(doc).length;
  }

  function turnCount(doc) {
    return all(doc, S.row).length;
  }

  function firstTurn(doc) {
    var t = turnNodes(doc)[0];
    return t ? t.el : first(doc, S.thread);
  }

  var api = {
    classifyUrl: classifyUrl,
    chatRoutes: ['conversation', 'share'],
    titleFallback: titleFallback,
    projectName: projectName,
    turnNodes: turnNodes,
    countMessageNodes: countMessageNodes,
    turnCount: turnCount,
    firstTurn: firstTurn,
    layoutSelectors: ['row', 'turnKey', 'userMessage', 'assistantMessage', 'assistantBody', 'userText', 'thread', 'threadScroller']
  };
  root.KIVO_PAGE_ROUTES = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);
