'use strict';
// The unpacked extension on the late-2026 page shapes: pair turns, the
// virtualised column-reverse thread (realtime capture and scroll snapshot
// walking it), and a page whose markup no reader knows. A fake receiver
// stands in for KIVO; the service's API refuses, so everything comes from
// the page.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');

const { chromiumSkipReason, launchWithExtension, freshProfile, fixture, EXTENSION_ID } = require('./helpers/browser');
const { startFakeReceiver } = require('./helpers/fake_receiver');
const { installFakeNativeHost } = require('./helpers/fake_native_host');
const { recordProblems } = require('./helpers/records');

const skip = chromiumSkipReason();
const TINY_PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAIAAAAmkwkpAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAAABJRU5ErkJggg==', 'base64');
const PAIR_PAGE = 'https://chatgpt.com/c/6900aa00-1111-8222-9333-444455556666';
const THREAD = 'https://chatgpt.com/c/6b22aa00-1111-8222-9333-444455556666';
const UNKNOWN = 'https://chatgpt.com/c/6a11aa00-1111-8222-9333-444455556666';
const PAGES = {
  '/c/6900aa00-1111-8222-9333-444455556666': 'late2026_page.html',
  '/c/6b22aa00-1111-8222-9333-444455556666': 'late2026_thread.html',
  '/c/6a11aa00-1111-8222-9333-444455556666': 'unknown_layout_page.html',
};

// Every record of the 24-turn thread, in order.
const THREAD_IDS = [];
for (let i = 0; i < 24; i++) {
  const n = String(i).padStart(3, '0');
  THREAD_IDS.push(`6b22aa00-0000-4000-8000-000000000${n}`, `6b22aa00-0000-4000-8000-000000001${n}`);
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

// Scrolls the virtualised thread to its start (older turns load at the top),
// then back down to the end, one step at a time, the way a user would.
async function walkThread(page, onStep) {
  // Each step waits for the page to load the turns the scroll asked for.
  const step = async (scroll) => {
    const loads = await page.evaluate(() => window.__thread.loads);
    await page.evaluate(scroll);
    await page.waitForFunction((n) => window.__thread.loads > n, loads, { timeout: 10000 }).catch(() => {});
    if (onStep) await onStep();
  };
  for (let i = 0; i < 40 && await page.evaluate(() => window.__thread.lo > 0); i++) {
    await step(() => { const sc = document.getElementById('timeline'); sc.scrollTop = -(sc.scrollHeight - sc.clientHeight); });
  }
  for (let i = 0; i < 40 && await page.evaluate(() => window.__thread.hi < window.__thread.total); i++) {
    await step(() => { document.getElementById('timeline').scrollTop = 0; });
  }
}

test('extension on the late-2026 page shapes', { skip, timeout: 240000 }, async (t) => {
  const rx = await startFakeReceiver();
  const profile = freshProfile();
  let ctx = null;
  t.after(async () => {
    if (ctx) await ctx.close();
    await rx.close();
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 3 });
  });
  const nmh = installFakeNativeHost(profile, EXTENSION_ID);
  nmh.answer({ ok: true, host: '127.0.0.1', port: rx.port, token: rx.token });
  ctx = await launchWithExtension(profile);
  await ctx.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.hostname === '127.0.0.1') return route.continue();
    if (url.hostname !== 'chatgpt.com') return route.fulfill({ status: 200, contentType: 'image/png', body: TINY_PNG });
    if (route.request().isNavigationRequest()) {
      return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: fixture(PAGES[url.pathname] || 'home_page.html') });
    }
    if (url.pathname === '/api/auth/session') return route.fulfill({ status: 200, contentType: 'application/json', body: '{"accessToken":"test-access-token"}' });
    if (url.pathname.startsWith('/backend-api/conversation/')) {
      return route.fulfill({ status: 404, contentType: 'application/json', body: '{"detail":{"code":"conversation_inaccessible"}}' });
    }
    if (url.pathname === '/backend-api/estuary/content') return route.fulfill({ status: 200, contentType: 'image/png', body: TINY_PNG });
    return route.fulfill({ status: 404, body: '' });
  });

  await t.test('pair turns: status and a save from the page', async () => {
    const page = await ctx.newPage();
    const since = rx.events.length;
    await page.goto(PAIR_PAGE);
    const status = await rx.waitForEvent('status', (b) => b.payload.url === PAIR_PAGE && b.payload.pageState === 'ready', 15000, since);
    assert.equal(status.body.payload.details.messageNodeCount, 6);
    const widget = page.locator('[data-kivo-widget] button[data-action="save"]');
    await widget.click();
    const open = await rx.waitForEvent('widget_save_open', (b) => b.source.url === PAIR_PAGE, 20000, since);
    const snap = open.body.payload.snapshot;
    assert.deepEqual([snap.debug.parser, snap.debug.apiStatus], ['dom', 404]);
    assert.deepEqual(recordProblems(snap.messages), []);
    assert.deepEqual(snap.messages.map((m) => m.role), ['user', 'assistant', 'user', 'assistant', 'user', 'assistant']);
    assert.equal(snap.title, 'Backup script for the NAS');
    // The generated image of the answer, read from its blob: address.
    const gen = snap.messages[3].image_blocks[0];
    assert.equal(gen.gen, true);
    assert.equal(gen.data_uri, `data:image/png;base64,${TINY_PNG.toString('base64')}`);
    // Eight pictures of the image group, all with their bytes.
    const group = snap.messages[5].image_blocks;
    assert.equal(group.length, 8);
    assert.ok(group.every((b) => b.data_uri.startsWith('data:image/png;base64,')));
    assert.doesNotMatch(snap.messages[5].text, /\+4/);
    await page.close();
  });

  let thread;
  await t.test('realtime capture walks the virtualised thread: every turn once, in order', async () => {
    thread = await ctx.newPage();
    let since = rx.events.length;
    await thread.goto(THREAD);
    await rx.waitForEvent('status', (b) => b.payload.url === THREAD && b.payload.pageState === 'ready', 15000, since);
    rx.enqueue('start_realtime_capture');
    await until(async () => (await thread.locator('[data-kivo-widget] button[data-action="realtime"]').getAttribute('aria-pressed')) === 'true', 'realtime shown');
    await walkThread(thread);
    since = rx.events.length;
    rx.enqueue('get_realtime_buffer');
    const ev = await rx.waitForEvent('snapshot', () => true, 10000, since);
    assert.equal(ev.body.payload.debug.captureSource, 'realtime');
    assert.deepEqual(ev.body.payload.messages.map((m) => m.msg_id), THREAD_IDS);
    assert.deepEqual(recordProblems(ev.body.payload.messages), []);
    rx.enqueue('stop_realtime_capture');
    await until(async () => (await thread.locator('[data-kivo-widget] button[data-action="realtime"]').getAttribute('aria-pressed')) === 'false', 'realtime off');
  });

  await t.test('scroll snapshot walks the virtualised thread: every turn once, in order', async () => {
    await thread.reload();
    await thread.waitForFunction(() => window.__thread && window.__thread.lo === 19);
    const since = rx.events.length;
    await thread.locator('[data-kivo-widget] button[data-action="scroll_snap"]').click();
    await rx.waitForEvent('widget_scroll_snap', () => true, 10000, since);
    // KIVO's window asks for a batch now and then; the user scrolls faster.
    const batches = [];
    const ask = async () => {
      const from = rx.events.length;
      rx.enqueue('get_dom_messages');
      const ev = await rx.waitForEvent('dom_messages', () => true, 10000, from);
      batches.push(ev.body.payload);
    };
    await ask();
    let step = 0;
    await walkThread(thread, async () => { if (++step % 6 === 0) await ask(); });
    await thread.evaluate(() => { document.getElementById('timeline').scrollTop = 0; });
    await ask();
    assert.deepEqual(batches[0].messages.map((m) => m.msg_id), THREAD_IDS.slice(-10), 'the first batch: what was mounted');
    const last = batches.at(-1);
    assert.deepEqual(last.messages.map((m) => m.msg_id), THREAD_IDS);
    assert.deepEqual(recordProblems(last.messages), []);
    // At the bottom again: the distance from the top is the whole way down.
    assert.equal(last.reversed, true);
    assert.equal(last.scrollTopRaw, 0);
    assert.equal(last.scrollTop, last.scrollHeight - last.clientHeight);
    // The way KIVO merges its batches (last first, by role and text) keeps
    // the order and drops nothing.
    const seen = new Set();
    const merged = [];
    for (const b of [...batches].reverse()) for (const m of b.messages) if (!seen.has(m.role + m.text)) { seen.add(m.role + m.text); merged.push(m.msg_id); }
    assert.deepEqual(merged, THREAD_IDS);
    await thread.close();
  });

  await t.test('an unknown layout reports layout_unrecognised with the failed selectors; the widget stays', async () => {
    const page = await ctx.newPage();
    const since = rx.events.length;
    await page.goto(UNKNOWN);
    const first = await rx.waitForEvent('status', (b) => b.payload.url === UNKNOWN, 15000, since);
    assert.equal(first.body.payload.pageState, 'fetching', 'not before the page has settled');
    const ev = await rx.waitForEvent('status', (b) => b.payload.url === UNKNOWN && b.payload.pageState === 'layout_unrecognised', 15000, since);
    const details = ev.body.payload.details;
    assert.equal(details.messageNodeCount, 0);
    assert.ok(details.failedSelectors.includes('pairTurn: [data-turn-key]'), details.failedSelectors.join('\n'));
    assert.ok(details.failedSelectors.some((f) => f.startsWith('message: ')));
    assert.equal(await page.locator('[data-kivo-widget] button[data-action]').count(), 5);
    // A save finds nothing (the API refuses) and says why.
    await page.locator('[data-kivo-widget] button[data-action="save"]').click();
    const open = await rx.waitForEvent('widget_save_open', (b) => b.source.url === UNKNOWN, 20000, since);
    const snap = open.body.payload.snapshot;
    assert.deepEqual(snap.messages, []);
    assert.equal(snap.debug.pageState, 'layout_unrecognised');
    assert.ok(snap.debug.failedSelectors.includes('pairTurn: [data-turn-key]'));
    await page.close();
  });
});
