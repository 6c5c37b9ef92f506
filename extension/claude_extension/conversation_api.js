/*
 * claude.ai's own API as the signed-in page sees it: the organisation the
 * conversation belongs to, the conversation's whole tree, parsed by
 * conversation_parse.js, and what to tell the user when the API refuses.
 * Requests run here in the page (same origin, the user's cookies); the
 * service refuses them from the extension's own origin. Used by content.js.
 */
(function (root) {
  'use strict';

  var URLS = root.KIVO_SELECTORS.URLS;
  var D = root.KIVO_PAGE_DOM;
  var U = root.KIVO_CAPTURE_UTILS;
  var R = root.KIVO_PAGE_READER;

  var TIMING = {
    // A long conversation's tree runs to megabytes.
    apiTimeoutMs: 20000
  };

  // The organisation that last answered for a conversation.
  var knownOrg = '';

  function cookieOrg() {
    var m = new RegExp('(?:^|;\\s*)' + URLS.orgCookie + '=([^;]+)').exec(document.cookie || '');
    if (!m) return '';
    try { return decodeURIComponent(m[1]).trim(); } catch (e) { return ''; }
  }

  function getJson(path) {
    return U.withTimeout(fetch(path, { credentials: 'include', headers: { Accept: 'application/json' } }), TIMING.apiTimeoutMs)
      .then(function (r) {
        return r.text().then(function (t) {
          var json = null;
          try { json = JSON.parse(t); } catch (e) { json = null; }
          return { status: r.status, json: json, retryAfter: U.retryAfterSeconds(r.headers.get('Retry-After')) };
        });
      }, function () {
        return { status: 0, json: null, retryAfter: 0 };
      });
  }

  function conversationPath(org, id) {
    return D.fill(URLS.conversationApi, { org: encodeURIComponent(org), id: encodeURIComponent(id) });
  }

  // The conversation from the first organisation that has it: the one that
  // answered before, the lastActiveOrg cookie, then every organisation of
  // the account (with several, the cookie's may not be the conversation's).
  function fetchConversation(id) {
    var tried = {};
    function tryOrgs(orgs) {
      var org = orgs.shift();
      if (!org) return Promise.resolve(null);
      if (tried[org]) return tryOrgs(orgs);
      tried[org] = true;
      return getJson(conversationPath(org, id)).then(function (r) {
        if (r.status === 404) return tryOrgs(orgs);
        r.org = org;
        return r;
      });
    }
    return tryOrgs([knownOrg, cookieOrg()].filter(Boolean)).then(function (r) {
      if (r) return r;
      return getJson(URLS.organizations).then(function (list) {
        if (list.status !== 200) return list;
        var orgs = (Array.isArray(list.json) ? list.json : []).map(function (o) {
          return o && typeof o.uuid === 'string' ? o.uuid : '';
        }).filter(Boolean);
        return tryOrgs(orgs).then(function (found) { return found || { status: 404, json: null, retryAfter: 0 }; });
      });
    });
  }

  // What the user is told when the API gives nothing: what failed and what to do.
  function errorText(r) {
    var status = r.status ? 'HTTP ' + r.status : 'no answer';
    if (r.status === 401 || r.status === 403) {
      return 'claude.ai refused to hand out this conversation (' + status + '): this browser is not signed in to claude.ai, ' +
        'or its session has ended. Sign in at claude.ai, reload the conversation, then press Save again.';
    }
    if (r.status === 404) {
      return 'claude.ai did not find this conversation in any organisation of the signed-in account (' + status + '). ' +
        'Open it from your own chat list (a shared link shows a copy), then press Save again.';
    }
    if (r.status === 429) {
      var wait = r.retryAfter ? 'Wait ' + r.retryAfter + ' seconds' : 'Wait a minute';
      return 'claude.ai is limiting requests right now (' + status + '). ' + wait + ', then press Save again.';
    }
    if (r.status === 200) {
      return 'claude.ai answered for this conversation, but the answer held no message KIVO could read. ' +
        'Reload the conversation, then press Save again.';
    }
    return 'claude.ai did not answer for this conversation (' + status + '). Check the connection, reload the conversation, ' +
      'then press Save again.';
  }

  function absolute(src) {
    return /^\//.test(src) ? location.origin + src : src;
  }

  // The API's answer is used only when it holds every message the page
  // shows with an id: right after an answer finishes it can lag behind.
  function messagesFromApi(info) {
    if (!info.conversationId || R.isStreaming(document)) return Promise.resolve({ status: null, messages: null });
    return fetchConversation(info.conversationId).then(function (r) {
      var conv = r.json;
      var ok = r.status === 200 && conv && Array.isArray(conv.chat_messages);
      var messages = [];
      if (ok) {
        knownOrg = r.org;
        try { messages = root.KIVO_CLAUDE_PARSE.parseClaudeConversationApiResponse(conv) || []; } catch (e) { messages = []; }
      }
      if (!messages.length) return { status: r.status, messages: null, error: errorText(r) };
      var known = {};
      conv.chat_messages.forEach(function (m) { if (m && m.uuid) known[String(m.uuid).toLowerCase()] = true; });
      messages.forEach(function (m) { if (m.msg_id) known[String(m.msg_id).toLowerCase()] = true; });
      var covered = R.messageIds(document).every(function (id) { return !/^[0-9a-f-]{36}$/i.test(id) || known[id.toLowerCase()]; });
      if (!covered) return { status: r.status, messages: null, stale: true };
      messages.forEach(function (m) {
        (m.image_blocks || []).forEach(function (b) { if (b.src) b.src = absolute(b.src); });
      });
      return { status: r.status, messages: messages, title: typeof conv.name === 'string' ? conv.name.trim() : '' };
    }).catch(function () {
      return { status: 0, messages: null, error: errorText({ status: 0 }) };
    });
  }

  // An image block of the API's records without an address: its key is the
  // file's uuid, whose preview the service serves to the signed-in page.
  function imageAddress(block) {
    var ref = String(block.img_ref || '');
    if (!knownOrg || !/^[0-9a-f-]{36}$/i.test(ref)) return Promise.resolve('');
    return Promise.resolve(location.origin + D.fill(URLS.filePreview, { org: knownOrg, file: ref }));
  }

  var api = {
    messagesFromApi: messagesFromApi,
    imageAddress: imageAddress,
    retryAfterSeconds: U.retryAfterSeconds
  };
  root.KIVO_CONVERSATION_API = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);
