/*
 * The service worker's link to the KIVO receiver on 127.0.0.1: finding it,
 * posting events with the token, polling for commands, backing off while
 * KIVO is not running, and keeping the widget state from acknowledgments.
 *
 * Everything that touches the browser (fetch, native messaging, clock) is
 * passed in, so node tests drive it against a fake receiver.
 */
(function (root) {
  'use strict';

  // The edition's values (edition.js) where it is loaded; callers may pass their own.
  var EDITION = root.KIVO_EDITION || {};

  var DEFAULTS = {
    nativeHostName: EDITION.nativeHostName || '',
    defaultHost: '127.0.0.1',
    defaultPort: EDITION.defaultPort || 0,
    // The native host may have to start KIVO and wait for it.
    nativeLaunchTimeoutMs: 30000,
    nativeTimeoutMs: 4000,
    bridgeInfoTimeoutMs: 1500,
    requestTimeoutMs: 5000,
    postTimeoutMs: 30000,
    pollIntervalMs: 500,
    backoffBaseMs: 1000,
    backoffMaxMs: 15000
  };

  function isObject(v) {
    return v !== null && typeof v === 'object' && !Array.isArray(v);
  }

  function noop() {}

  // Only the loopback receiver is reachable under the extension's host
  // permissions; anything else in an answer is refused.
  function validConnection(answer, source) {
    if (!isObject(answer) || answer.ok === false) return null;
    var host = String(answer.host || '').trim().toLowerCase();
    if (host === 'localhost' || host === '::1' || host === '[::1]' || host === '') host = '127.0.0.1';
    if (host !== '127.0.0.1') return null;
    var port = Number(answer.port);
    if (!Number.isInteger(port) || port <= 0 || port > 65535) return null;
    var token = typeof answer.token === 'string' ? answer.token.trim() : '';
    if (!token) return null;
    return { host: host, port: port, token: token, source: source };
  }

  function buildEnvelope(token, event, source, payload) {
    var src = isObject(source) ? source : {};
    return {
      token: token,
      event: event,
      source: {
        url: typeof src.url === 'string' ? src.url : '',
        title: typeof src.title === 'string' ? src.title : '',
        project: typeof src.project === 'string' && src.project ? src.project : null
      },
      payload: isObject(payload) ? payload : {}
    };
  }

  function createBridge(deps) {
    var cfg = {};
    Object.keys(DEFAULTS).forEach(function (k) { cfg[k] = DEFAULTS[k]; });
    Object.keys((deps && deps.config) || {}).forEach(function (k) { cfg[k] = deps.config[k]; });
    var fetchFn = deps.fetch;
    var nativeRequest = deps.nativeRequest || function () { return Promise.reject(new Error('no native messaging')); };
    var now = deps.now || function () { return Date.now(); };
    var log = deps.log || noop;

    var state = {
      conn: null,
      online: null,
      failures: 0,
      nextPollAt: 0,
      nextDiscoveryAt: 0,
      discovering: null,
      widgetState: null,
      epoch: 0,
      postedImages: {},
      lastError: ''
    };
    var listeners = { widget: [], online: [] };

    function emit(kind, value) {
      listeners[kind].forEach(function (fn) {
        try { fn(value); } catch (e) { log('listener failed', e); }
      });
    }

    function backoffMs() {
      var n = Math.max(1, state.failures);
      return Math.min(cfg.backoffMaxMs, cfg.backoffBaseMs * Math.pow(2, n - 1));
    }

    function setOnline(ok) {
      if (ok) {
        state.failures = 0;
        state.nextPollAt = 0;
      } else {
        state.failures += 1;
        state.nextPollAt = now() + backoffMs();
      }
      if (state.online !== ok) {
        state.online = ok;
        emit('online', ok);
      }
    }

    function setConnection(conn) {
      if (!conn) { state.conn = null; return; }
      var prev = state.conn;
      if (!prev || prev.port !== conn.port || prev.token !== conn.token) {
        // A different receiver (or a restarted one) has an empty image store.
        state.epoch += 1;
        state.postedImages = {};
      }
      state.conn = conn;
    }

    function fetchJson(url, init, timeoutMs) {
      var ctrl = typeof AbortController !== 'undefined' ? new AbortController() : null;
      var opts = {};
      Object.keys(init || {}).forEach(function (k) { opts[k] = init[k]; });
      if (ctrl) opts.signal = ctrl.signal;
      var timer = setTimeout(function () { if (ctrl) ctrl.abort(); }, timeoutMs);
      return Promise.resolve()
        .then(function () { return fetchFn(url, opts); })
        .then(function (res) {
          return res.text().then(function (text) {
            var json = null;
            try { json = text ? JSON.parse(text) : null; } catch (e) { json = null; }
            return { status: res.status, json: json, networkError: false };
          });
        })
        .catch(function (e) {
          return { status: 0, json: null, networkError: true, error: String(e && e.message || e) };
        })
        .then(function (r) { clearTimeout(timer); return r; });
    }

    function withTimeout(promise, ms) {
      return new Promise(function (resolve, reject) {
        var timer = setTimeout(function () { reject(new Error('timeout')); }, ms);
        Promise.resolve(promise).then(
          function (v) { clearTimeout(timer); resolve(v); },
          function (e) { clearTimeout(timer); reject(e); }
        );
      });
    }

    // The native host knows the connection file; /bridge-info on the default
    // port covers a browser without the host installed.
    function discover(launch) {
      var request = { type: 'get_connection', launch: !!launch };
      var ms = launch ? cfg.nativeLaunchTimeoutMs : cfg.nativeTimeoutMs;
      return withTimeout(nativeRequest(request), ms)
        .then(function (answer) {
          var conn = validConnection(answer, 'native');
          if (!conn) state.lastError = 'native: ' + (isObject(answer) && answer.error ? answer.error : 'no connection');
          return conn;
        }, function (e) {
          state.lastError = 'native: ' + String(e && e.message || e);
          return null;
        })
        .then(function (conn) {
          if (conn || !cfg.defaultPort) return conn;
          var url = 'http://' + cfg.defaultHost + ':' + cfg.defaultPort + '/bridge-info';
          return fetchJson(url, { method: 'GET' }, cfg.bridgeInfoTimeoutMs).then(function (r) {
            return r.status === 200 ? validConnection(r.json, 'bridge_info') : null;
          });
        });
    }

    // A user action (launch) always asks at once and lets the native host
    // start KIVO; background callers wait out the back-off.
    function ensureConnection(opts) {
      var o = opts || {};
      if (state.conn && !o.force) return Promise.resolve(state.conn);
      if (o.force) state.conn = null;
      if (state.discovering && !o.launch) return state.discovering;
      if (!o.launch && now() < state.nextDiscoveryAt) return Promise.resolve(null);
      var p = discover(!!o.launch).then(function (conn) {
        if (conn) {
          setConnection(conn);
          state.nextDiscoveryAt = 0;
        } else {
          state.nextDiscoveryAt = now() + backoffMs();
        }
        return conn;
      });
      state.discovering = p;
      p.then(function () { if (state.discovering === p) state.discovering = null; });
      return p;
    }

    function postEvent(event, source, payload, opts) {
      var o = opts || {};
      var attempt = 0;
      function tryOnce() {
        // A press keeps its right to start KIVO on the second try too: when the known
        // connection is stale because KIVO ended, only the native host can bring it back.
        return ensureConnection({ launch: !!o.launch, force: attempt > 0 }).then(function (conn) {
          if (!conn) {
            setOnline(false);
            return { ok: false, error: 'not_running' };
          }
          var body = JSON.stringify(buildEnvelope(conn.token, event, source, payload));
          var url = 'http://' + conn.host + ':' + conn.port + '/event';
          return fetchJson(url, {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: body
          }, cfg.postTimeoutMs).then(function (r) {
            // A refused connection or a foreign token means KIVO restarted or
            // moved: look it up again once.
            if ((r.networkError || r.status === 403) && attempt === 0) {
              if (r.networkError) setOnline(false);
              state.conn = null;
              attempt += 1;
              return tryOnce();
            }
            if (r.networkError) {
              state.conn = null;
              setOnline(false);
              return { ok: false, error: 'unreachable' };
            }
            setOnline(true);
            var json = isObject(r.json) ? r.json : {};
            if (r.status === 202 && json.ok) {
              if (isObject(json.widget_state)) setWidgetState(json.widget_state);
              return { ok: true, status: 202, accepted: json.accepted };
            }
            return { ok: false, status: r.status, error: json.error || 'http_' + r.status };
          });
        });
      }
      return tryOnce();
    }

    function pollCommand() {
      if (now() < state.nextPollAt) return Promise.resolve({ ok: false, skipped: true });
      return ensureConnection({}).then(function (conn) {
        if (!conn) {
          setOnline(false);
          return { ok: false, error: 'not_running' };
        }
        var url = 'http://' + conn.host + ':' + conn.port + '/command/next?token=' + encodeURIComponent(conn.token);
        return fetchJson(url, { method: 'GET' }, cfg.requestTimeoutMs).then(function (r) {
          if (r.networkError) {
            state.conn = null;
            setOnline(false);
            return { ok: false, error: 'unreachable' };
          }
          if (r.status === 403) {
            state.conn = null;
            return { ok: false, error: 'forbidden' };
          }
          setOnline(true);
          var json = isObject(r.json) ? r.json : {};
          if (r.status === 200 && json.ok) {
            return { ok: true, command: isObject(json.command) ? json.command : null };
          }
          return { ok: false, status: r.status, error: json.error || 'http_' + r.status };
        });
      });
    }

    // Time until the next poll: steady while KIVO answers, growing while it
    // does not.
    function nextPollDelay() {
      if (state.online !== false) return cfg.pollIntervalMs;
      return Math.max(cfg.pollIntervalMs, state.nextPollAt - now());
    }

    function setWidgetState(ws) {
      var before = JSON.stringify(state.widgetState);
      state.widgetState = ws;
      if (JSON.stringify(ws) !== before) emit('widget', ws);
    }

    // Image events are sent once per receiver: its store keeps them for the
    // whole run and fills later snapshots by key.
    function postImage(key, dataUri, source) {
      var k = String(key || '').trim();
      if (!k || !dataUri) return Promise.resolve({ ok: false, error: 'empty' });
      return ensureConnection({}).then(function () {
        if (state.postedImages[k]) return { ok: true, skipped: true };
        var epoch = state.epoch;
        return postEvent('image', source, { key: k, data_uri: dataUri }).then(function (r) {
          if (r.ok && epoch === state.epoch) state.postedImages[k] = true;
          return r;
        });
      });
    }

    function restore(saved) {
      if (!isObject(saved)) return;
      var conn = validConnection(saved.conn, saved.conn && saved.conn.source);
      if (conn) state.conn = conn;
      if (isObject(saved.widgetState)) state.widgetState = saved.widgetState;
    }

    return {
      config: cfg,
      ensureConnection: ensureConnection,
      postEvent: postEvent,
      postImage: postImage,
      pollCommand: pollCommand,
      nextPollDelay: nextPollDelay,
      onWidgetState: function (fn) { listeners.widget.push(fn); },
      onOnline: function (fn) { listeners.online.push(fn); },
      get widgetState() { return state.widgetState; },
      get online() { return state.online; },
      get connection() { return state.conn; },
      get failures() { return state.failures; },
      get lastError() { return state.lastError; },
      saved: function () { return { conn: state.conn, widgetState: state.widgetState }; },
      restore: restore
    };
  }

  var api = {
    DEFAULTS: DEFAULTS,
    createBridge: createBridge,
    validConnection: validConnection,
    buildEnvelope: buildEnvelope
  };
  root.KIVO_BRIDGE_CORE = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);
