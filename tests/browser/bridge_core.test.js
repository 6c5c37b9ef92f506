'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const net = require('node:net');

const B = require('../../extension/shared/bridge_core.js');
const { startFakeReceiver } = require('./helpers/fake_receiver');

// A port nothing listens on: bound, then released.
function deadPort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function nativeHost(answer) {
  const requests = [];
  return {
    requests,
    set answer(a) { answer = a; },
    request(msg) {
      requests.push(msg);
      return typeof answer === 'function' ? answer(msg) : (answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer));
    },
  };
}

function bridgeWith(host, config = {}, extra = {}) {
  return B.createBridge({ fetch, nativeRequest: (m) => host.request(m), config: { nativeTimeoutMs: 500, bridgeInfoTimeoutMs: 500, requestTimeoutMs: 2000, ...config }, ...extra });
}

test('the native host tells where KIVO is; events carry its token', async (t) => {
  const rx = await startFakeReceiver();
  t.after(() => rx.close());
  const host = nativeHost({ ok: true, host: '127.0.0.1', port: rx.port, token: rx.token });
  const bridge = bridgeWith(host, { defaultPort: await deadPort() });

  const fixture = JSON.parse(fs.readFileSync(path.join(__dirname, 'fixtures/shared/widget_save_open.json'), 'utf8'));
  const r = await bridge.postEvent('widget_save_open', fixture.source, fixture.payload);
  assert.deepEqual(r, { ok: true, status: 202, accepted: 'widget_save_open' });
  assert.deepEqual(host.requests, [{ type: 'get_connection', launch: false }]);

  const [posted] = rx.events;
  assert.equal(posted.path, '/event');
  // Same envelope as the shared fixture, with the live token.
  assert.deepEqual(posted.body, { ...fixture, token: rx.token });
});

test('without the native host the default port is asked for /bridge-info', async (t) => {
  const rx = await startFakeReceiver();
  t.after(() => rx.close());
  const host = nativeHost(new Error('Specified native messaging host not found.'));
  const bridge = bridgeWith(host, { defaultPort: rx.port });
  const r = await bridge.postEvent('status', { url: 'https://chatgpt.com/c/x' }, { pageState: 'ready' });
  assert.equal(r.ok, true);
  assert.equal(bridge.connection.source, 'bridge_info');
  assert.equal(rx.events[0].body.token, rx.token);
});

test('answers that do not name a usable loopback receiver are not used', async (t) => {
  const rx = await startFakeReceiver();
  t.after(() => rx.close());
  const bad = [
    { ok: false, error: 'not_running' },
    { ok: true, host: '192.168.1.5', port: rx.port, token: 'x' },
    { ok: true, host: '127.0.0.1', port: 0, token: 'x' },
    { ok: true, host: '127.0.0.1', port: '70000', token: 'x' },
    { ok: true, host: '127.0.0.1', port: rx.port, token: '  ' },
    'garbage',
    null,
  ];
  for (const answer of bad) {
    const bridge = bridgeWith(nativeHost(answer), { defaultPort: rx.port });
    await bridge.ensureConnection({});
    assert.equal(bridge.connection && bridge.connection.source, 'bridge_info', JSON.stringify(answer));
  }
  assert.deepEqual(B.validConnection({ host: 'localhost', port: '32111', token: 't' }, 'native'), { host: '127.0.0.1', port: 32111, token: 't', source: 'native' });
});

test('a user action lets the native host start KIVO', async (t) => {
  const rx = await startFakeReceiver();
  t.after(() => rx.close());
  const host = nativeHost((msg) => Promise.resolve(msg.launch ? { ok: true, host: '127.0.0.1', port: rx.port, token: rx.token } : { ok: false, error: 'not_running' }));
  const bridge = bridgeWith(host, { defaultPort: await deadPort() });
  assert.equal((await bridge.postEvent('status', {}, {})).error, 'not_running');
  const r = await bridge.postEvent('widget_settings', {}, {}, { launch: true });
  assert.equal(r.ok, true);
  assert.deepEqual(host.requests.map((q) => q.launch), [false, true]);
});

test('a press after KIVO ended starts it again through the native host', async (t) => {
  const first = await startFakeReceiver();
  const host = nativeHost({ ok: true, host: '127.0.0.1', port: first.port, token: first.token });
  const bridge = bridgeWith(host, { defaultPort: await deadPort() });
  assert.equal((await bridge.postEvent('status', {}, {})).ok, true);
  await first.close();

  // KIVO is gone: the host starts a new one only when asked to launch.
  const second = await startFakeReceiver();
  t.after(() => second.close());
  host.answer = (msg) => Promise.resolve(msg.launch ? { ok: true, host: '127.0.0.1', port: second.port, token: second.token } : { ok: false, error: 'KIVO is not running' });
  const r = await bridge.postEvent('widget_save_open', {}, { snapshot: { messages: [] } }, { launch: true });
  assert.equal(r.ok, true);
  assert.deepEqual(host.requests.map((q) => q.launch), [false, true]);
  assert.equal(second.events.length, 1, 'the press reaches the new KIVO once');
  assert.equal(second.events[0].body.event, 'widget_save_open');
});

test('a refused token or a restarted KIVO is looked up again once', async (t) => {
  const rx = await startFakeReceiver();
  t.after(() => rx.close());
  const host = nativeHost({ ok: true, host: '127.0.0.1', port: rx.port, token: rx.token });
  const bridge = bridgeWith(host, { defaultPort: await deadPort() });
  assert.equal((await bridge.postEvent('status', {}, {})).ok, true);

  rx.token = 'rotated-token';
  host.answer = { ok: true, host: '127.0.0.1', port: rx.port, token: 'rotated-token' };
  const r = await bridge.postEvent('status', {}, {});
  assert.equal(r.ok, true);
  assert.equal(rx.events.at(-1).body.token, 'rotated-token');
  assert.equal(host.requests.length, 2);

  // Still refused after the new lookup: reported, not retried forever.
  host.answer = { ok: true, host: '127.0.0.1', port: rx.port, token: 'stale' };
  rx.token = 'another';
  const refused = await bridge.postEvent('status', {}, {});
  assert.deepEqual([refused.ok, refused.status, refused.error], [false, 403, 'forbidden']);
  assert.equal(host.requests.length, 3);
});

test('widget state comes from acknowledgments and is reported on change', async (t) => {
  const rx = await startFakeReceiver();
  t.after(() => rx.close());
  const bridge = bridgeWith(nativeHost({ ok: true, host: '127.0.0.1', port: rx.port, token: rx.token }));
  const seen = [];
  bridge.onWidgetState((ws) => seen.push(ws));

  await bridge.postEvent('status', {}, {});
  assert.equal(bridge.widgetState, null, 'no widget state before KIVO pushed one');
  rx.setWidgetState({ lang: 'en', capabilities: { realtime: true, toggle_topmost: true }, realtime_state: false, dialog_topmost: true });
  await bridge.postEvent('status', {}, {});
  await bridge.postEvent('status', {}, {});
  rx.setWidgetState({ dialog_topmost: false });
  await bridge.postEvent('widget_toggle_topmost', {}, {});
  assert.deepEqual(seen.map((ws) => ws.dialog_topmost), [true, false]);
  assert.equal(bridge.widgetState.lang, 'en');
});

test('commands are polled in order; polling backs off while KIVO is away', async (t) => {
  let clock = 1000;
  const rx = await startFakeReceiver();
  t.after(() => rx.close());
  const port = rx.port;
  const host = nativeHost({ ok: true, host: '127.0.0.1', port, token: rx.token });
  const bridge = bridgeWith(host, { defaultPort: await deadPort(), pollIntervalMs: 500, backoffBaseMs: 1000, backoffMaxMs: 8000 }, { now: () => clock });
  const online = [];
  bridge.onOnline((v) => online.push(v));

  rx.enqueue('capture_snapshot', { reason: 'save_once' });
  rx.enqueue('get_dom_messages');
  assert.equal((await bridge.pollCommand()).command.command, 'capture_snapshot');
  assert.equal((await bridge.pollCommand()).command.command, 'get_dom_messages');
  assert.deepEqual(await bridge.pollCommand(), { ok: true, command: null });
  assert.equal(bridge.nextPollDelay(), 500);

  await rx.close();
  host.answer = { ok: false, error: 'not_running' };
  const delays = [];
  for (let i = 0; i < 6; i++) {
    const r = await bridge.pollCommand();
    assert.equal(r.ok, false);
    delays.push(bridge.nextPollDelay());
    clock += bridge.nextPollDelay();
  }
  assert.deepEqual(delays, [1000, 2000, 4000, 8000, 8000, 8000]);
  // While backing off, the native host is not asked on every poll.
  assert.ok(host.requests.length <= 6, `asked ${host.requests.length} times`);

  const back = await startFakeReceiver({ port, token: rx.token });
  t.after(() => back.close());
  host.answer = { ok: true, host: '127.0.0.1', port, token: back.token };
  clock += 60000;
  back.enqueue('start_realtime_capture');
  assert.equal((await bridge.pollCommand()).command.command, 'start_realtime_capture');
  assert.equal(bridge.nextPollDelay(), 500);
  assert.deepEqual(online, [true, false, true]);
});

test('images are sent once per KIVO run', async (t) => {
  const rx = await startFakeReceiver();
  t.after(() => rx.close());
  const host = nativeHost({ ok: true, host: '127.0.0.1', port: rx.port, token: rx.token });
  const bridge = bridgeWith(host);
  const src = { url: 'https://chatgpt.com/c/x', title: 't' };
  await bridge.postImage('file_1', 'data:image/png;base64,AA', src);
  await bridge.postImage('file_1', 'data:image/png;base64,AA', src);
  await bridge.postImage('file_2', 'data:image/png;base64,BB', src);
  assert.deepEqual(rx.eventsNamed('image').map((e) => e.body.payload), [
    { key: 'file_1', data_uri: 'data:image/png;base64,AA' },
    { key: 'file_2', data_uri: 'data:image/png;base64,BB' },
  ]);

  // KIVO restarted with a new token: its image store is empty again.
  rx.token = 'next-run';
  host.answer = { ok: true, host: '127.0.0.1', port: rx.port, token: 'next-run' };
  await bridge.postEvent('status', src, {});
  await bridge.postImage('file_1', 'data:image/png;base64,AA', src);
  assert.equal(rx.eventsNamed('image').length, 3);
});

test('each edition folder gives the bridge its native host and default port', () => {
  const vm = require('node:vm');
  const ext = path.resolve(__dirname, '../../extension');
  for (const [edition, host, port] of [['chatgpt', 'com.kivo.chatgpt_nmh', 32111], ['claude', 'com.kivo.claude_nmh', 32112]]) {
    // Loaded as the worker loads them: the edition's values first.
    const sandbox = {};
    sandbox.globalThis = sandbox;
    for (const file of [`${edition}_extension/edition.js`, 'shared/bridge_core.js']) {
      vm.runInNewContext(fs.readFileSync(path.join(ext, file), 'utf8'), sandbox, { filename: file });
    }
    const bridge = sandbox.KIVO_BRIDGE_CORE.createBridge({ fetch });
    assert.deepEqual([bridge.config.nativeHostName, bridge.config.defaultPort], [host, port], edition);
  }
});
