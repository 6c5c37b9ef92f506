'use strict';
// A stand-in for KIVO's loopback receiver: the routes, token checks and
// status codes the extension depends on, plus hooks for tests.
const http = require('node:http');
const crypto = require('node:crypto');

function startFakeReceiver(opts = {}) {
  const token = opts.token || crypto.randomBytes(24).toString('base64url');
  const state = {
    token,
    events: [],
    commands: [],
    polls: [],
    widgetState: opts.widgetState || {},
    waiters: [],
  };

  function reply(res, status, body) {
    const text = JSON.stringify(body);
    res.writeHead(status, {
      'Content-Type': 'application/json; charset=utf-8',
      'Content-Length': Buffer.byteLength(text),
      Connection: 'close',
    });
    res.end(text);
  }

  function notify() {
    state.waiters = state.waiters.filter((w) => {
      const hit = w.pick();
      if (hit !== undefined) { w.resolve(hit); return false; }
      return true;
    });
  }

  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const route = url.pathname.replace(/\/+$/, '') || '/';
    if (req.method === 'GET') {
      if (route === '/health') return reply(res, 200, { ok: true, tool: 'chatgpt_kivo', version: 1 });
      if (route === '/bridge-info') {
        return reply(res, 200, { ok: true, tool: 'chatgpt_kivo', version: 1, host: '127.0.0.1', port: server.address().port, token: state.token, pending_commands: state.commands.length });
      }
      if (route === '/command/next') {
        if ((url.searchParams.get('token') || '') !== state.token) return reply(res, 403, { ok: false, error: 'forbidden' });
        state.polls.push(Date.now());
        return reply(res, 200, { ok: true, command: state.commands.shift() || null });
      }
      return reply(res, 404, { ok: false, error: 'not_found' });
    }
    if (req.method === 'POST' && (route === '/' || route === '/event')) {
      if (req.headers['content-length'] === undefined) return reply(res, 411, { ok: false, error: 'length_required' });
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => {
        let body;
        try { body = JSON.parse(Buffer.concat(chunks).toString('utf8')); } catch (e) { return reply(res, 400, { ok: false, error: 'invalid_json' }); }
        if (!body || typeof body !== 'object' || Array.isArray(body)) return reply(res, 400, { ok: false, error: 'invalid_payload' });
        if ((body.token || '') !== state.token) return reply(res, 403, { ok: false, error: 'forbidden' });
        if (!body.event) return reply(res, 400, { ok: false, error: 'event_required' });
        state.events.push({ event: body.event, body, at: Date.now(), path: req.url });
        const ack = { ok: true, accepted: body.event };
        if (Object.keys(state.widgetState).length) ack.widget_state = state.widgetState;
        reply(res, 202, ack);
        notify();
      });
      return undefined;
    }
    return reply(res, 404, { ok: false, error: 'not_found' });
  });

  return new Promise((resolve) => {
    server.listen(opts.port || 0, '127.0.0.1', () => {
      resolve({
        get port() { return server.address().port; },
        get token() { return state.token; },
        set token(t) { state.token = t; },
        events: state.events,
        polls: state.polls,
        eventsNamed(name) { return state.events.filter((e) => e.event === name); },
        enqueue(command, payload = {}) {
          state.commands.push({ command, payload, queued_at: new Date().toISOString().replace(/\.\d+Z$/, '+00:00') });
        },
        setWidgetState(ws) { Object.assign(state.widgetState, ws); },
        // Resolves with the first event (posted from now on unless `since`
        // says otherwise) that satisfies the predicate.
        waitForEvent(name, predicate = () => true, timeoutMs = 10000, since = state.events.length) {
          return new Promise((res, rej) => {
            const pick = () => state.events.slice(since).find((e) => e.event === name && predicate(e.body));
            const found = pick();
            if (found) return res(found);
            const w = { pick, resolve: (v) => { clearTimeout(timer); res(v); } };
            const timer = setTimeout(() => {
              state.waiters = state.waiters.filter((x) => x !== w);
              rej(new Error(`no "${name}" event within ${timeoutMs} ms; got: ${state.events.slice(since).map((e) => e.event).join(', ')}`));
            }, timeoutMs);
            state.waiters.push(w);
          });
        },
        close() {
          return new Promise((r) => { server.closeAllConnections?.(); server.close(() => r()); });
        },
      });
    });
  });
}

module.exports = { startFakeReceiver };
