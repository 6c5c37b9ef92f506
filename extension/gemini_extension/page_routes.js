/*
 * gemini.google.com's page facts that the shared page state (page_state.js)
 * asks for: which route a URL is, where a generic title falls back to, and
 * which elements are the turns. All page facts come from selectors.js.
 */
(function (root) {
  'use strict';

  var S = root.KIVO_SELECTORS.SELECTORS;
  var URLS = root.KIVO_SELECTORS.URLS;
  var D = root.KIVO_PAGE_DOM;
  var first = D.first, all = D.all, matches = D.matches, textOf = D.textOf;

  // Conversations are /app/<hex> and /gem/<gem>/<hex>, each also under
  // /u/<n>/ (another signed-in account); /app and /gem/<gem> are new chats.
  // Gem editors, My stuff, search, notebooks and shared links are no
  // conversation of the account.
  function classifyUrl(loc) {
    var path = String(loc.pathname || '/').replace(URLS.accountPrefix, '') || '/';
    var out = { route: 'other', conversationId: '', projectId: '', isTemporaryChat: false };
    var m = URLS.conversation.exec(path) || URLS.gemConversation.exec(path);
    if (m) { out.route = 'conversation'; out.conversationId = m[1].toLowerCase(); return out; }
    if (URLS.home.test(path)) out.route = 'home';
    return out;
  }

  // The chat's name where the document title has none: the sidebar's
  // active row, else the top bar.
  function titleFallback(doc) {
    return textOf(first(doc, S.sidebarTitle)) || textOf(first(doc, S.headerTitle));
  }

  function projectName() {
    return '';
  }

  // The turns on the page, in document order: each prompt and answer that is
  // not inside another one.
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
    return all(doc, S.turn).length;
  }

  function firstTurn(doc) {
    var t = turnNodes(doc)[0];
    return t ? t.el : first(doc, S.thread);
  }

  var api = {
    classifyUrl: classifyUrl,
    chatRoutes: ['conversation'],
    titleFallback: titleFallback,
    projectName: projectName,
    turnNodes: turnNodes,
    countMessageNodes: countMessageNodes,
    turnCount: turnCount,
    firstTurn: firstTurn,
    layoutSelectors: ['threadScroller', 'turn', 'userMessage', 'assistantMessage', 'assistantBody', 'userText']
  };
  root.KIVO_PAGE_ROUTES = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);
