/*
 * The service's own API as the signed-in page sees it: the session's access
 * token, authorised GETs, and the open conversation read from the API when
 * that covers everything the page shows. Used by content.js.
 */
(function (root) {
  'use strict';

  var SEL = root.KIVO_SELECTORS.SELECTORS;
  var URLS = root.KIVO_SELECTORS.URLS;
  var P = root.KIVO_CHATGPT_PARSE;
  var R = root.KIVO_PAGE_READER;
  var withTimeout = root.KIVO_CAPTURE_UTILS.withTimeout;

  var TIMING = {
    apiTimeoutMs: 6000,
    sessionTokenTtlMs: 10 * 60 * 1000
  };

  var session = { token: '', at: 0 };

  function accountHeader() {
    var m = new RegExp('(?:^|;\\s*)' + URLS.accountCookie + '=([^;]+)').exec(document.cookie || '');
    return m ? { 'ChatGPT-Account-Id': decodeURIComponent(m[1]) } : {};
  }

  function accessToken(force) {
    if (!force && session.token && Date.now() - session.at < TIMING.sessionTokenTtlMs) return Promise.resolve(session.token);
    return withTimeout(fetch(URLS.apiSession, { credentials: 'include' }), TIMING.apiTimeoutMs)
      .then(function (r) { return r.ok ? r.json() : null; })
      .then(function (j) {
        session = { token: j && typeof j.accessToken === 'string' ? j.accessToken : '', at: Date.now() };
        return session.token;
      });
  }

  function apiGet(path) {
    function once(force) {
      return accessToken(force).then(function (token) {
        if (!token) return { status: 401, json: null };
        var headers = accountHeader();
        headers.Authorization = 'Bearer ' + token;
        return withTimeout(fetch(path, { credentials: 'include', headers: headers }), TIMING.apiTimeoutMs)
          .then(function (r) {
            return r.text().then(function (t) {
              var json = null;
              try { json = JSON.parse(t); } catch (e) { json = null; }
              return { status: r.status, json: json };
            });
          });
      });
    }
    return once(false).then(function (r) { return r.status === 401 ? once(true) : r; });
  }

  // The API answer is used only when it covers every message the page shows:
  // right after an answer finishes it can lag behind the page.
  function messagesFromApi(info) {
    if (!info.conversationId || info.isTemporaryChat || document.querySelector(SEL.streaming)) {
      return Promise.resolve({ status: null, messages: null });
    }
    return apiGet(URLS.apiConversation + encodeURIComponent(info.conversationId)).then(function (r) {
      var conv = r.json;
      if (r.status !== 200 || !conv || typeof conv.mapping !== 'object' || !conv.mapping) return { status: r.status, messages: null };
      var messages = P.parseConversationObject(conv);
      var known = conv.mapping;
      var covered = R.messageIds(document).every(function (id) { return Object.prototype.hasOwnProperty.call(known, id); });
      if (!messages.length || !covered) return { status: r.status, messages: null, stale: !covered };
      var srcs = R.imageSources(document);
      messages.forEach(function (m) {
        (m.image_blocks || []).forEach(function (b) { if (!b.src && srcs[b.img_ref]) b.src = srcs[b.img_ref]; });
      });
      var ci = P.conversationInfo(conv);
      return { status: r.status, messages: messages, title: ci && ci.title };
    }).catch(function () {
      return { status: 0, messages: null };
    });
  }

  // API image blocks may have no address: ask the service for one.
  function imageAddress(block, conversationId) {
    var ref = block.img_ref;
    var id = ref.indexOf('file_') === 0 && !/^file_0{8}/.test(ref) ? 'file-' + ref.slice(5) : ref;
    var q = '?post_id=&inline=false' + (conversationId ? '&conversation_id=' + encodeURIComponent(conversationId) : '');
    return apiGet(URLS.apiFileDownload + encodeURIComponent(id) + q).then(function (r) {
      return r.json && r.json.status === 'success' && typeof r.json.download_url === 'string' ? r.json.download_url : '';
    }).catch(function () { return ''; });
  }

  var api = {
    apiGet: apiGet,
    messagesFromApi: messagesFromApi,
    imageAddress: imageAddress
  };
  root.KIVO_CONVERSATION_API = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);
