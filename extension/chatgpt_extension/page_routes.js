/*
 * The ChatGPT page's own facts that the shared page state (page_state.js)
 * asks for: which route a URL is, where a generic title and the project name
 * are found, and how many turns the reader recognises. All page facts come
 * from selectors.js.
 */
(function (root) {
  'use strict';

  var S = root.KIVO_SELECTORS.SELECTORS;
  var URLS = root.KIVO_SELECTORS.URLS;
  var U = root.KIVO_CAPTURE_UTILS;
  var D = root.KIVO_PAGE_DOM;
  var first = D.first, all = D.all, fill = D.fill, textOf = D.textOf;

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

  // A generic document title falls back to the sidebar's entry.
  function titleFallback(doc, info) {
    return info.conversationId ? textOf(first(doc, fill(S.sidebarConversationLink, { id: info.conversationId }))) : '';
  }

  function projectName(doc, info, title) {
    if (!info.projectId) return '';
    var project = textOf(first(doc, S.projectTitle));
    if (!project) {
      var links = all(doc, fill(S.projectLink, { project: info.projectId }));
      for (var i = 0; i < links.length && !project; i++) {
        var t = textOf(links[i]);
        if (t && t !== title) project = t;
      }
    }
    if (!project && info.projectSlug) project = info.projectSlug.replace(/-+/g, ' ').trim();
    return project;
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

  function turnCount(doc) {
    return all(doc, S.turn).length + all(doc, S.pairTurn).length;
  }

  function firstTurn(doc) {
    return first(doc, S.message) || first(doc, S.pairTurn) || first(doc, S.turn) || first(doc, S.thread);
  }

  var api = {
    classifyUrl: classifyUrl,
    // Routes that show a conversation.
    chatRoutes: ['conversation', 'share', 'group'],
    titleFallback: titleFallback,
    projectName: projectName,
    countMessageNodes: countMessageNodes,
    turnCount: turnCount,
    firstTurn: firstTurn,
    // The structural selectors of every markup: listed with their counts when a page is not understood.
    layoutSelectors: ['turn', 'message', 'pairTurn', 'userBubble', 'pairAnswerMark', 'pairAnswerMessage', 'assistantBody', 'userText', 'thread', 'threadScroller']
  };
  root.KIVO_PAGE_ROUTES = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);
