'use strict';
// The unpacked extension in headless Chromium, on fixture pages served at the
// service's real addresses. A fake receiver stands in for KIVO and a fake
// native host (installed into the test profile) tells the extension where
// it is.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');

const { chromiumSkipReason, launchWithExtension, freshProfile, fixture, EXTENSION_ID } = require('./helpers/browser');
const { startFakeReceiver } = require('./helpers/fake_receiver');
const { installFakeNativeHost } = require('./helpers/fake_native_host');
const { recordProblems } = require('./helpers/records');

const skip = chromiumSkipReason();
const CONV_ID = '695645a0-1c2d-8007-9a3e-5b1f0c7d2e41';
const CONV = `https://chatgpt.com/c/${CONV_ID}`;
const TINY_PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAIAAAAmkwkpAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAAABJRU5ErkJggg==', 'base64');
// Above the inline limit once base64-encoded: must travel as an "image" event.
const BIG_PNG = Buffer.concat([TINY_PNG.subarray(0, 16), Buffer.alloc(300 * 1024, 7)]);
const GENERATED = 'file_00000000b63c93e9188d8bc3afb9dfcf';
const DOM_IDS = [
  '5f2c9e1a-7b3d-4c8e-a1f6-3d9b0e7c2a54', 'd4f6b8c0-e2a4-4b36-a7c9-1b3d5f7a9c1e', '8a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d',
  'b1c2d3e4-f5a6-4b7c-8d9e-0f1a2b3c4d5e', 'c3d4e5f6-a7b8-4c9d-8e0f-1a2b3c4d5e6f',
];

function portIsFree(port) {
  return new Promise((resolve) => {
    const s = net.createServer().once('error', () => resolve(false)).listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}

async function until(fn, what, timeoutMs = 8000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

test('extension against a fake receiver', { skip, timeout: 180000 }, async (t) => {
  const rx = await startFakeReceiver();
  const profile = freshProfile();
  let ctx = null;
  t.after(async () => {
    if (ctx) await ctx.close();
    await rx.close();
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 3 });
  });
  const nmh = installFakeNativeHost(profile, EXTENSION_ID);
  const connection = { ok: true, host: '127.0.0.1', port: rx.port, token: rx.token };
  // KIVO is not running until a button press lets the native host start it.
  // Without a free default port the extension might find something else.
  const defaultPortFree = await portIsFree(32111);
  nmh.answer(defaultPortFree ? { byLaunch: { false: { ok: false, error: 'not_running' }, true: connection } } : connection);

  const site = { api: 'ok', apiRequests: 0, apiDelayMs: 0 };
  ctx = await launchWithExtension(profile);

  await ctx.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.hostname === '127.0.0.1') return route.continue();
    if (url.hostname !== 'chatgpt.com') return route.fulfill({ status: 404, body: '' });
    if (route.request().isNavigationRequest()) {
      const file = url.pathname.startsWith('/c/') ? 'conversation_page.html' : 'home_page.html';
      return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: fixture(file) });
    }
    if (url.pathname === '/api/auth/session') return route.fulfill({ status: 200, contentType: 'application/json', body: '{"accessToken":"test-access-token"}' });
    if (url.pathname === `/backend-api/conversation/${CONV_ID}`) {
      site.apiRequests += 1;
      if (site.apiDelayMs) await new Promise((r) => setTimeout(r, site.apiDelayMs));
      if (site.api !== 'ok' || route.request().headers().authorization !== 'Bearer test-access-token') {
        return route.fulfill({ status: 404, contentType: 'application/json', body: '{"detail":{"code":"conversation_inaccessible"}}' });
      }
      return route.fulfill({ status: 200, contentType: 'application/json', body: fixture('api_conversation.json') });
    }
    if (url.pathname === '/backend-api/estuary/content') {
      return route.fulfill({ status: 200, contentType: 'image/png', body: url.searchParams.get('id') === GENERATED ? BIG_PNG : TINY_PNG });
    }
    return route.fulfill({ status: 404, body: '' });
  });

  const page = await ctx.newPage();
  await page.goto(CONV);
  const widgetButton = (action) => page.locator(`[data-kivo-widget] button[data-action="${action}"]`);

  await t.test('KIVO not running: the widget says so and a press starts it', { skip: !defaultPortFree && 'port 32111 is in use' }, async () => {
    await until(async () => (await page.locator('[data-kivo-widget] .kivo').getAttribute('data-online')) === 'false', 'offline widget');
    assert.equal(rx.events.length, 0);
    assert.ok(nmh.requests().every((r) => r.launch === false));
    await widgetButton('settings').click();
    await rx.waitForEvent('widget_settings', () => true, 10000, 0);
    assert.deepEqual(nmh.requests().at(-1), { type: 'get_connection', launch: true });
    // Once KIVO answers, the tab proves it is alive, then reports its state.
    await rx.waitForEvent('status', (b) => b.payload.pageState === 'content_ping_ok' && b.payload.url === CONV, 5000, 0);
    await until(async () => (await page.locator('[data-kivo-widget] .kivo').getAttribute('data-online')) === 'true', 'online widget');
  });

  await t.test('page status, polling and the widget', async () => {
    const status = await rx.waitForEvent('status', (b) => b.payload.pageState === 'ready', 15000, 0);
    assert.equal(status.body.payload.url, CONV);
    assert.deepEqual(status.body.source, { url: CONV, title: 'Cron job fires an hour late after DST', project: null });
    assert.equal(status.body.payload.details.messageNodeCount, 5);

    assert.equal(await page.locator('[data-kivo-widget] button[data-action]').count(), 5);
    assert.deepEqual(nmh.requests()[0], { type: 'get_connection', launch: false }, 'opening a page never starts KIVO');

    // The widget keeps polling while the conversation tab is open.
    const before = rx.polls.length;
    await until(() => rx.polls.length - before >= 3, 'three more polls', 15000);

    // The widget follows the state returned with each acknowledgment.
    rx.setWidgetState({ lang: 'en', capabilities: { realtime: false, toggle_topmost: true }, realtime_state: false, dialog_topmost: true });
    await until(async () => (await widgetButton('save').getAttribute('aria-label')) === 'Save conversation', 'English labels');
    assert.equal(await widgetButton('realtime').isHidden(), true);
    assert.equal(await widgetButton('pin').getAttribute('aria-pressed'), 'true');
    rx.setWidgetState({ lang: 'ja', capabilities: { realtime: true, toggle_topmost: true }, realtime_state: true, dialog_topmost: false });
    await until(async () => (await widgetButton('save').getAttribute('aria-label')) === '会話を保存', 'Japanese labels');
    assert.equal(await widgetButton('realtime').isVisible(), true);
    assert.equal(await widgetButton('realtime').getAttribute('aria-pressed'), 'true');
    assert.equal(await widgetButton('pin').getAttribute('aria-pressed'), 'false');
  });

  await t.test('the widget follows the page theme and can be moved', async () => {
    const box = page.locator('[data-kivo-widget] .kivo');
    assert.equal(await box.evaluate((el) => el.classList.contains('dark')), false);
    await page.evaluate(() => { document.documentElement.className = 'dark'; });
    await until(() => box.evaluate((el) => el.classList.contains('dark')), 'dark widget');
    await page.evaluate(() => { document.documentElement.className = 'light'; });

    const grip = page.locator('[data-kivo-widget] .grip');
    const before = await box.boundingBox();
    const g = await grip.boundingBox();
    const cx = g.x + g.width / 2;
    const cy = g.y + g.height / 2;
    await page.mouse.move(cx, cy);
    await page.mouse.down();
    await page.mouse.move(cx - 300, cy - 200, { steps: 5 });
    await page.mouse.up();
    const after = await box.boundingBox();
    assert.ok(Math.abs(after.x - (before.x - 300)) <= 2 && Math.abs(after.y - (before.y - 200)) <= 2, JSON.stringify({ before, after }));
    // The place is remembered for the next page.
    const other = await ctx.newPage();
    await other.goto(CONV);
    const otherBox = other.locator('[data-kivo-widget] .kivo');
    await until(async () => { const b = await otherBox.boundingBox(); return b && Math.abs(b.x - after.x) <= 2 && Math.abs(b.y - after.y) <= 2; }, 'remembered position');
    await other.close();
  });

  await t.test('the four simple buttons post their widget events', async () => {
    const pairs = [['scroll_snap', 'widget_scroll_snap'], ['realtime', 'widget_toggle_realtime'], ['settings', 'widget_settings'], ['pin', 'widget_toggle_topmost']];
    for (const [action, event] of pairs) {
      const since = rx.events.length;
      await widgetButton(action).click();
      const ev = await rx.waitForEvent(event, () => true, 5000, since);
      assert.deepEqual(ev.body.payload, {});
      assert.equal(ev.body.source.url, CONV);
    }
  });

  await t.test('save: the API conversation with images, large ones by reference', async () => {
    // A slow answer makes the collection outlast the pending threshold.
    site.apiDelayMs = 1000;
    const since = rx.events.length;
    await widgetButton('save').click();
    const open = await rx.waitForEvent('widget_save_open', () => true, 20000, since);
    site.apiDelayMs = 0;
    const snap = open.body.payload.snapshot;
    assert.equal(snap.debug.parser, 'api');
    assert.equal(snap.url, CONV);
    assert.equal(snap.title, 'Cron job fires an hour late after DST');
    assert.deepEqual(recordProblems(snap.messages), []);
    assert.deepEqual(snap.messages.map((m) => m.role), ['user', 'assistant', 'user', 'assistant', 'assistant', 'assistant']);

    const blocks = snap.messages.flatMap((m) => m.image_blocks || []);
    const upload = blocks.find((b) => b.img_ref === 'file_00000000c3a861f5b2d94e7a18f0c6d2');
    assert.equal(upload.data_uri, `data:image/png;base64,${TINY_PNG.toString('base64')}`);
    assert.equal(upload.title, 'cron-log.png');
    const generated = blocks.find((b) => b.img_ref === GENERATED);
    assert.equal(generated.data_uri, '', 'too big to travel inside the snapshot');

    const after = rx.events.slice(since);
    const imageAt = after.findIndex((e) => e.event === 'image' && e.body.payload.key === GENERATED);
    const openAt = after.findIndex((e) => e.event === 'widget_save_open');
    assert.ok(imageAt >= 0 && imageAt < openAt, 'the image event goes first');
    assert.equal(after[imageAt].body.payload.data_uri, `data:image/png;base64,${BIG_PNG.toString('base64')}`);
    const pendingAt = after.findIndex((e) => e.event === 'widget_save_pending');
    assert.ok(pendingAt >= 0 && pendingAt < imageAt, 'pending is announced before anything else');
    assert.deepEqual(after[pendingAt].body.payload, {});
  });

  await t.test('save: the page itself when the API refuses', async () => {
    site.api = 'refuse';
    const since = rx.events.length;
    await widgetButton('save').click();
    const open = await rx.waitForEvent('widget_save_open', () => true, 20000, since);
    const snap = open.body.payload.snapshot;
    assert.deepEqual([snap.debug.parser, snap.debug.apiStatus], ['dom', 404]);
    assert.deepEqual(snap.messages.map((m) => m.msg_id), DOM_IDS);
    assert.deepEqual(recordProblems(snap.messages), []);
    assert.equal(rx.eventsNamed('image').filter((e) => e.body.payload.key === GENERATED).length, 1, 'an image is sent once per KIVO run');
    site.api = 'ok';
  });

  await t.test('commands: snapshots and DOM batches', async () => {
    let since = rx.events.length;
    rx.enqueue('capture_snapshot', { reason: 'save_once' });
    let ev = await rx.waitForEvent('snapshot', () => true, 10000, since);
    assert.equal(ev.body.payload.debug.parser, 'api');
    assert.equal(ev.body.payload.messages.length, 6);
    assert.match(ev.body.payload.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);

    since = rx.events.length;
    rx.enqueue('capture_snapshot_quick', { reason: 'save_once' });
    ev = await rx.waitForEvent('snapshot', () => true, 10000, since);
    assert.equal(ev.body.payload.debug.parser, 'dom');
    assert.deepEqual(ev.body.payload.messages.map((m) => m.msg_id), DOM_IDS);

    await page.evaluate(() => { document.getElementById('scroller').scrollTop = 300; });
    since = rx.events.length;
    rx.enqueue('get_dom_messages');
    ev = await rx.waitForEvent('dom_messages', () => true, 10000, since);
    const p = ev.body.payload;
    assert.equal(p.scrollTop, 300);
    assert.equal(p.clientHeight, 480);
    assert.ok(p.scrollHeight > 780);
    assert.deepEqual(p.messages.map((m) => m.msg_id), DOM_IDS);
    assert.equal(ev.body.source.url, CONV);
  });

  await t.test('realtime capture follows the page and keeps what scrolled away', async () => {
    rx.enqueue('start_realtime_capture');
    await until(async () => (await widgetButton('realtime').getAttribute('aria-pressed')) === 'true', 'realtime shown');
    await page.evaluate(() => {
      const thread = document.getElementById('thread');
      const turn = (n, role, id, html) => {
        const s = document.createElement('section');
        s.setAttribute('data-testid', `conversation-turn-${n}`);
        s.setAttribute('data-turn', role);
        const m = document.createElement('div');
        m.setAttribute('data-message-author-role', role);
        m.setAttribute('data-message-id', id);
        const body = document.createElement('div');
        body.className = role === 'user' ? 'whitespace-pre-wrap' : 'markdown prose';
        body.textContent = html;
        m.appendChild(body);
        s.appendChild(m);
        thread.appendChild(s);
        return body;
      };
      turn(6, 'user', '99999999-0000-4000-8000-000000000006', 'And in winter?');
      window.__streaming = turn(7, 'assistant', '99999999-0000-4000-8000-000000000007', 'Win');
    });
    const count = async (pred) => {
      const since = rx.events.length;
      rx.enqueue('get_realtime_buffer');
      const ev = await rx.waitForEvent('snapshot', () => true, 10000, since);
      assert.equal(ev.body.payload.debug.captureSource, 'realtime');
      return pred(ev.body.payload.messages);
    };
    await until(() => count((msgs) => msgs.length === 7), 'seven messages');

    // The page drops the oldest turns and the answer keeps growing.
    await page.evaluate(() => {
      document.querySelectorAll('#thread > section').forEach((s, i) => { if (i < 2) s.remove(); });
      window.__streaming.textContent = 'Winter time starts in October.';
    });
    const msgs = await until(() => count((m) => m.at(-1).text === 'Winter time starts in October.' && m), 'the grown answer');
    assert.deepEqual(msgs.map((m) => m.msg_id), [...DOM_IDS, '99999999-0000-4000-8000-000000000006', '99999999-0000-4000-8000-000000000007']);

    rx.enqueue('stop_realtime_capture');
    rx.setWidgetState({ realtime_state: false });
    await until(async () => (await widgetButton('realtime').getAttribute('aria-pressed')) === 'false', 'realtime off');
  });

  let home;
  await t.test('a new chat reports its id once it has one', async () => {
    home = await ctx.newPage();
    const since = rx.events.length;
    await home.goto('https://chatgpt.com/');
    await rx.waitForEvent('status', (b) => b.payload.pageState === 'content_ready' && b.payload.url === 'https://chatgpt.com/', 15000, since);
    await home.evaluate(() => history.pushState({}, '', '/c/6b000000-1111-8222-9333-444455556666'));
    const ev = await rx.waitForEvent('conversation_id_confirmed', () => true, 5000, since);
    assert.equal(ev.body.payload.real_uuid, '6b000000-1111-8222-9333-444455556666');
    assert.equal(ev.body.payload.url, 'https://chatgpt.com/c/6b000000-1111-8222-9333-444455556666');
    assert.equal(typeof ev.body.payload.tab_id, 'number');
  });

  await t.test('tab_closed is reported when the last chat tab closes', async () => {
    const since = rx.events.length;
    await home.close();
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(rx.eventsNamed('tab_closed').length, 0, 'another chat tab is still open');
    await page.close();
    const ev = await rx.waitForEvent('tab_closed', () => true, 10000, since);
    assert.equal(ev.body.source.url, CONV);
    assert.equal(ev.body.payload.url, CONV);
  });
});
