/*
 * The open Gemini conversation read whole through the web app's own data
 * call ("hNvQHb" over batchexecute), as the signed-in page makes it: same
 * origin, the user's cookies, the page's session values. Parsed by
 * conversation_parse.js. Used by content.js and the page reader.
 *
 * Interface (KIVO_CONVERSATION_API):
 *   fetchConversation(conversationId) -> Promise of
 *     {ok: true, messages, source: 'data_call', pages}
 *     {ok: false, reason, message, status, retryAfter?, messages?}
 *   reason is one of:
 *     'signed_out'     no session token in the page or in /app: not signed in
 *     'rate_limited'   HTTP 429 (retryAfter in seconds when the service said)
 *     'refused'        the service answered the call with no data
 *     'format_changed' an answer of a shape this reader does not know
 *     'generating'     the newest answer is still being written (messages
 *                      then holds what is there, not for saving as whole)
 *     'too_long'       more pages than this reader fetches for one conversation
 *     'http_error'     any other HTTP status
 *     'network'        no answer at all (offline, timed out)
 *   message is the sentence to show the user: what failed and what to do.
 *   messagesFromApi(info) -> the same, in the shape content.js reads:
 *     {status, messages|null, error?, reason?, source?}; no conversation id,
 *     or an answer the page shows as still streaming, gives messages null
 *     without an error (the page is the source then).
 *   imageAddress(block) -> Promise of the block's own address (the data
 *     gives every picture one).
 *   sessionValues(text) -> {at, bl, sid, hl} read from a page's HTML.
 */
(function (root) {
  'use strict';

  var P = root.KIVO_GEMINI_PARSE;
  var U = root.KIVO_CAPTURE_UTILS;
  var withTimeout = U.withTimeout;

  var RPC = P.RPC_CONVERSATION;
  var ENDPOINT = '/_/BardChatUi/data/batchexecute';
  var PAGE_SIZE = 10;
  var TIMING = {
    requestTimeoutMs: 20000,
    // A short breath between pages, so a long conversation is not a burst.
    pagePauseMs: 300
  };
  // 200 pages of 10 turns; a conversation longer than that is read from the page.
  var PAGE_CAP = 200;

  var session = null; // {at, bl, sid, hl, prefix}
  var reqid = 10000 + Math.floor(Math.random() * 90000);

  // "/u/<n>" of a signed-in account other than the first, else ''.
  function accountPrefix() {
    var m = /^\/u\/(\d+)(?=\/|$)/.exec(location.pathname);
    return m ? '/u/' + m[1] : '';
  }

  // The page's path without the account prefix, as the app names it in source-path.
  function sourcePath() {
    var p = location.pathname.replace(/^\/u\/\d+(?=\/|$)/, '') || '/app';
    return /^\/(app|gem)(\/|$)/.test(p) ? p : '/app';
  }

  function jsonString(text, key) {
    var m = new RegExp('"' + key + '"\\s*:\\s*"((?:[^"\\\\]|\\\\.)*)"').exec(text);
    if (!m) return '';
    try { return JSON.parse('"' + m[1] + '"'); } catch (e) { return ''; }
  }

  // The session values of WIZ_global_data, found in the page's own HTML:
  // a content script cannot see the page's globals.
  function sessionValues(text) {
    var s = String(text || '');
    return {
      at: jsonString(s, 'SNlM0e'),
      bl: jsonString(s, 'cfb2h'),
      sid: jsonString(s, 'FdrFJe'),
      hl: jsonString(s, 'TuX5cc')
    };
  }

  function valuesFromDocument() {
    var scripts = document.scripts || [];
    for (var i = 0; i < scripts.length; i++) {
      var t = scripts[i].textContent || '';
      if (t.indexOf('SNlM0e') >= 0) return sessionValues(t);
    }
    return null;
  }

  function valuesFromApp(prefix) {
    return withTimeout(fetch(prefix + '/app', { credentials: 'include' }), TIMING.requestTimeoutMs)
      .then(function (r) { return r.text(); })
      .then(sessionValues);
  }

  // The session: from the page first; `fresh` reads /app again (after the
  // service turned the page's token down).
  function sessionFor(fresh) {
    var prefix = accountPrefix();
    if (!fresh && session && session.prefix === prefix) return Promise.resolve(session);
    var fromPage = fresh ? null : valuesFromDocument();
    return (fromPage && fromPage.at ? Promise.resolve(fromPage) : valuesFromApp(prefix)).then(function (v) {
      v.prefix = prefix;
      v.hl = v.hl || document.documentElement.lang || navigator.language || 'en';
      session = v.at ? v : null;
      return v;
    });
  }

  function requestUrl(s) {
    reqid += 100000;
    var q = [
      ['rpcids', RPC], ['source-path', sourcePath()], ['bl', s.bl], ['f.sid', s.sid], ['hl', s.hl],
      ['_reqid', String(reqid)], ['rt', 'c']
    ].filter(function (kv) { return kv[1]; }).map(function (kv) {
      return kv[0] + '=' + encodeURIComponent(kv[1]);
    });
    return s.prefix + ENDPOINT + '?' + q.join('&');
  }

  function requestBody(s, conversationId, cursor) {
    var payload = [conversationId, PAGE_SIZE, cursor || null, 1, [1], [4], null, 1];
    var freq = [[[RPC, JSON.stringify(payload), null, 'generic']]];
    return 'f.req=' + encodeURIComponent(JSON.stringify(freq)) + '&at=' + encodeURIComponent(s.at) + '&';
  }

  function postPage(s, conversationId, cursor) {
    return withTimeout(fetch(requestUrl(s), {
      method: 'POST',
      credentials: 'include',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded;charset=UTF-8', 'X-Same-Domain': '1' },
      body: requestBody(s, conversationId, cursor)
    }), TIMING.requestTimeoutMs).then(function (r) {
      return r.text().then(function (text) {
        return { status: r.status, text: text, retryAfter: U.retryAfterSeconds(r.headers.get('Retry-After')) };
      });
    });
  }

  var MESSAGES = {
    signed_out: 'Gemini did not hand out this conversation: this browser is not signed in to gemini.google.com, or its ' +
      'session has ended. Sign in at gemini.google.com, reload the conversation, then press Save again.',
    refused: 'Gemini refused to hand out this conversation (its data call answered with nothing). Reload the ' +
      'conversation, then press Save again.',
    format_changed: 'Gemini answered with conversation data KIVO cannot read; the service may have changed.',
    generating: 'Gemini is still writing the newest answer. Wait until it has finished, then press Save again.',
    too_long: 'This conversation is longer than KIVO reads through Gemini\'s data call (' + PAGE_CAP * PAGE_SIZE +
      ' turns).',
    network: 'Gemini did not answer for this conversation (no answer). Check the connection, reload the ' +
      'conversation, then press Save again.'
  };

  function failure(reason, status, extra) {
    var out = { ok: false, reason: reason, status: status || 0, message: MESSAGES[reason] || '' };
    Object.keys(extra || {}).forEach(function (k) { out[k] = extra[k]; });
    return out;
  }

  function httpFailure(r) {
    if (r.status === 401) return failure('signed_out', r.status);
    if (r.status === 429) {
      var wait = r.retryAfter ? 'Wait ' + r.retryAfter + ' seconds' : 'Wait a minute';
      return failure('rate_limited', r.status, {
        retryAfter: r.retryAfter,
        message: 'Gemini is limiting requests right now (HTTP 429). ' + wait + ', then press Save again.'
      });
    }
    return failure('http_error', r.status, {
      message: 'Gemini answered the conversation\'s data call with HTTP ' + r.status + '. Reload the conversation, ' +
        'then press Save again.'
    });
  }

  function pause(ms) {
    return new Promise(function (resolve) { setTimeout(resolve, ms); });
  }

  // The page's data from one answer: {turns, cursor}, or a failure.
  function pageOf(r) {
    var rows = P.decodeBatchexecute(r.text).filter(function (row) { return row.rpcid === RPC; });
    if (!rows.length) throw P.formatError('no ' + RPC + ' data in the answer');
    if (rows[0].refused) return failure('refused', r.status);
    return P.readConversationPage(rows[0].payload);
  }

  function fetchConversation(id) {
    var conversationId = /^c_/.test(id) ? id : 'c_' + id;
    var turns = [];
    var pages = 0;
    var renewed = false;
    var cursors = {};

    function page(s, cursor) {
      return postPage(s, conversationId, cursor).then(function (r) {
        // A turned-down token is read afresh once.
        if ((r.status === 400 || r.status === 401) && !renewed) {
          renewed = true;
          return sessionFor(true).then(function (fresh) {
            return fresh.at ? page(fresh, cursor) : failure('signed_out', r.status);
          });
        }
        if (r.status !== 200) return httpFailure(r);
        var got = pageOf(r);
        if (got.ok === false) return got;
        pages += 1;
        turns = turns.concat(got.turns);
        if (!got.cursor) return null;
        if (cursors[got.cursor]) throw P.formatError('the page cursor repeats');
        cursors[got.cursor] = true;
        if (pages >= PAGE_CAP) return failure('too_long', r.status);
        return pause(TIMING.pagePauseMs).then(function () { return page(s, got.cursor); });
      });
    }

    return sessionFor(false).then(function (s) {
      if (!s.at) return failure('signed_out', 0);
      return page(s, null).then(function (stopped) {
        if (stopped) return stopped;
        var parsed = P.parseGeminiConversationData(turns);
        if (parsed.generating) return failure('generating', 200, { messages: parsed.messages });
        return { ok: true, messages: parsed.messages, source: 'data_call', pages: pages };
      });
    }).catch(function (e) {
      if (e && e.reason === 'format_changed') {
        return failure('format_changed', 200, { message: e.message || MESSAGES.format_changed });
      }
      return failure('network', 0);
    });
  }

  function reader() {
    return root.KIVO_PAGE_READER || null;
  }

  function messagesFromApi(info) {
    var R = reader();
    if (!info || !info.conversationId) return Promise.resolve({ ok: false, status: null, messages: null });
    if (R && typeof R.isStreaming === 'function' && R.isStreaming(document)) {
      return Promise.resolve({ ok: false, status: null, messages: null, reason: 'generating' });
    }
    return fetchConversation(info.conversationId).then(function (r) {
      if (r.ok) return { ok: true, status: 200, messages: r.messages, source: r.source };
      var out = { ok: false, status: r.status, messages: null, reason: r.reason };
      // While an answer streams the page is the right source: no error then.
      if (r.reason !== 'generating') out.error = r.message;
      return out;
    });
  }

  function imageAddress(block) {
    return Promise.resolve(block && typeof block.src === 'string' ? block.src : '');
  }

  var api = {
    fetchConversation: fetchConversation,
    messagesFromApi: messagesFromApi,
    imageAddress: imageAddress,
    sessionValues: sessionValues
  };
  root.KIVO_CONVERSATION_API = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);
