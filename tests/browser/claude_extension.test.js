'use strict';
// The assembled Claude extension in headless Chromium, on fixture pages
// served at claude.ai's addresses with the service's API answered from
// fixtures. A fake receiver stands in for KIVO and a fake native host
// (installed into the test profile under the Claude edition's name) tells
// the extension where it is.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');

const { chromiumSkipReason, launchWithExtension, freshProfile, fixture, extensionDir, extensionId } = require('./helpers/browser');
const { startFakeReceiver } = require('./helpers/fake_receiver');
const { installFakeNativeHost } = require('./helpers/fake_native_host');
const { recordProblems } = require('./helpers/records');

const skip = chromiumSkipReason('claude');
const EXTENSION_ID = extensionId('claude');
const TINY_PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAIAAAAmkwkpAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAAABJRU5ErkJggg==', 'base64');
const ORG_A = 'a0a0a0a0-0000-4000-8000-00000000000a';
const ORG_B = 'b0b0b0b0-0000-4000-8000-00000000000b';
const CONV_ID = '33333333-2222-4333-8444-555555555555';
const THREAD_ID = '55555555-2222-4333-8444-555555555555';
const UNKNOWN_ID = '66666666-2222-4333-8444-555555555555';
const CONV = `https://claude.ai/chat/${CONV_ID}`;
const THREAD = `https://claude.ai/chat/${THREAD_ID}`;
const UNKNOWN = `https://claude.ai/chat/${UNKNOWN_ID}`;
const PAGES = { [CONV_ID]: 'g4_page.html', [THREAD_ID]: 'g4_thread.html', [UNKNOWN_ID]: 'unknown_layout_page.html' };
const mid = (n) => `0196a000-0000-7000-8000-${String(n).padStart(12, '0')}`;
const API_IDS = [mid(1), mid(2), mid(3), mid(4)];
// Every message of the 24-message thread, in order: answers keyed by their
// prompt ("-hub-reply") have no id in the page and go by position.
const THREAD_IDS = Array.from({ length: 24 }, (_, i) => (i % 4 === 3 ? `dom-${i}` : `0196b000-0000-7000-8000-000000000${String(i).padStart(3, '0')}`));

async function until(fn, what, timeoutMs = 8000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The conversation of g4_page.html; `extended` adds the prompt and answer
// the realtime test streams onto the page.
function apiConversation(extended) {
  const conv = JSON.parse(fixture('claude/api_conversation.json'));
  if (extended) {
    const at = '2026-11-02T09:20:00.000000+00:00';
    const base = { created_at: at, updated_at: at, text: '', truncated: false, attachments: [], files: [], files_v2: [], sync_sources: [] };
    conv.chat_messages.push(
      { ...base, uuid: mid(6), parent_message_uuid: mid(4), sender: 'human', index: 4, content: [{ type: 'text', text: 'And the median?', citations: [] }] },
      { ...base, uuid: mid(7), parent_message_uuid: mid(6), sender: 'assistant', index: 5, stop_reason: 'end_turn', content: [
        { type: 'thinking', thinking: 'Median thought.', summaries: [], cut_off: false },
        { type: 'text', text: 'Use statistics.median.', citations: [] },
      ] });
    conv.current_leaf_message_uuid = mid(7);
  }
  return JSON.stringify(conv);
}

test('Claude extension against a fake receiver', { skip, timeout: 300000 }, async (t) => {
  const rx = await startFakeReceiver();
  const profile = freshProfile();
  let ctx = null;
  t.after(async () => {
    if (ctx) await ctx.close();
    await rx.close();
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 3 });
  });
  const nmh = installFakeNativeHost(profile, EXTENSION_ID, 'com.kivo.claude_nmh');
  nmh.answer({ ok: true, host: '127.0.0.1', port: rx.port, token: rx.token });

  // error: {status, headers} answered to every API request; convOrg: the
  // organisation that holds the conversations.
  const site = { orgs: [ORG_B, ORG_A], convOrg: ORG_A, error: null, extended: false, requests: [] };
  ctx = await launchWithExtension(profile, extensionDir('claude'));
  await ctx.addCookies([{ name: 'lastActiveOrg', value: ORG_A, domain: 'claude.ai', path: '/', secure: true }]);
  await ctx.route('**/*', async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    if (url.hostname === '127.0.0.1') return route.continue();
    if (url.hostname !== 'claude.ai') return route.fulfill({ status: 404, body: '' });
    if (req.isNavigationRequest()) {
      const id = url.pathname.split('/')[2];
      return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: fixture(`claude/${PAGES[id] || 'unknown_layout_page.html'}`) });
    }
    const json = (status, body, headers = {}) => route.fulfill({ status, contentType: 'application/json', headers, body: JSON.stringify(body) });
    if (/^\/api\/[0-9a-f-]{36}\/files\/[0-9a-f-]{36}\/(preview|thumbnail)$/.test(url.pathname)) {
      return route.fulfill({ status: 200, contentType: 'image/png', body: TINY_PNG });
    }
    if (url.pathname.startsWith('/api/')) {
      site.requests.push(url.pathname + url.search);
      if (site.error) return json(site.error.status, { type: 'error', error: { type: 'permission_error', message: 'Invalid authorization' } }, site.error.headers);
      if (url.pathname === '/api/organizations') return json(200, site.orgs.map((uuid) => ({ uuid, name: uuid.slice(0, 4) })));
      const m = /^\/api\/organizations\/([^/]+)\/chat_conversations\/([^/]+)$/.exec(url.pathname);
      if (m && m[1] === site.convOrg && m[2] === CONV_ID && req.headers().accept === 'application/json') {
        assert.equal(url.search, '?tree=True&rendering_mode=messages&render_all_tools=true');
        return route.fulfill({ status: 200, contentType: 'application/json', body: apiConversation(site.extended) });
      }
      return json(404, { type: 'error', error: { type: 'not_found_error', message: 'Not found' } });
    }
    return route.fulfill({ status: 404, body: '' });
  });

  const widgetButton = (page, action) => page.locator(`[data-kivo-widget] button[data-action="${action}"]`);
  async function openPage(url) {
    const page = await ctx.newPage();
    const since = rx.events.length;
    await page.goto(url);
    return { page, status: await rx.waitForEvent('status', (b) => b.payload.url === url, 15000, since) };
  }
  async function save(page, url) {
    const since = rx.events.length;
    await widgetButton(page, 'save').click();
    return (await rx.waitForEvent('widget_save_open', (b) => b.source.url === url, 20000, since)).body.payload;
  }

  const { page } = await openPage(CONV);

  await t.test('page status and the five buttons', async () => {
    const status = await rx.waitForEvent('status', (b) => b.payload.url === CONV && b.payload.pageState === 'ready', 15000, 0);
    assert.deepEqual(status.body.source, { url: CONV, title: 'Mean of a list', project: null });
    assert.equal(status.body.payload.details.messageNodeCount, 4);
    assert.equal(await page.locator('[data-kivo-widget] button[data-action]').count(), 5);
    assert.deepEqual(nmh.requests()[0], { type: 'get_connection', launch: false });
    const pairs = [['scroll_snap', 'widget_scroll_snap'], ['realtime', 'widget_toggle_realtime'], ['settings', 'widget_settings'], ['pin', 'widget_toggle_topmost']];
    for (const [action, event] of pairs) {
      const since = rx.events.length;
      await widgetButton(page, action).click();
      const ev = await rx.waitForEvent(event, () => true, 5000, since);
      assert.equal(ev.body.source.url, CONV);
    }
  });

  await t.test('save: the API conversation from the lastActiveOrg organisation, pictures embedded', async () => {
    site.requests.length = 0;
    const { snapshot: snap } = await save(page, CONV);
    assert.equal(snap.debug.parser, 'api');
    assert.equal(snap.title, 'Mean of a list');
    assert.deepEqual(recordProblems(snap.messages), []);
    assert.deepEqual(snap.messages.map((m) => [m.role, m.msg_id]), [['user', API_IDS[0]], ['assistant', API_IDS[1]], ['user', API_IDS[2]], ['assistant', API_IDS[3]]]);
    assert.match(snap.messages[1].reasoning, /The user wants a mean\./);
    const pictures = snap.messages[0].image_blocks;
    assert.ok(pictures.length >= 1);
    for (const b of pictures) assert.equal(b.data_uri, `data:image/png;base64,${TINY_PNG.toString('base64')}`);
    assert.deepEqual(site.requests.filter((r) => !r.includes('/files/')), [`/api/organizations/${ORG_A}/chat_conversations/${CONV_ID}?tree=True&rendering_mode=messages&render_all_tools=true`]);
  });

  await t.test('save: without the cookie, each organisation of the account is asked in turn', async () => {
    await ctx.clearCookies();
    site.requests.length = 0;
    const fresh = await openPage(CONV);
    const { snapshot: snap } = await save(fresh.page, CONV);
    assert.equal(snap.debug.parser, 'api');
    assert.deepEqual(snap.messages.map((m) => m.msg_id), API_IDS);
    assert.deepEqual(site.requests.filter((r) => !r.includes('/files/')).map((r) => r.replace(/\?.*/, '')), [
      '/api/organizations',
      `/api/organizations/${ORG_B}/chat_conversations/${CONV_ID}`,
      `/api/organizations/${ORG_A}/chat_conversations/${CONV_ID}`,
    ]);
    await fresh.page.close();
    await ctx.addCookies([{ name: 'lastActiveOrg', value: ORG_A, domain: 'claude.ai', path: '/', secure: true }]);
  });

  await t.test('API refusals: the page stands in when it shows everything, else the user is told why', async () => {
    // The whole conversation is on the page: saved from there, the refusal noted.
    site.error = { status: 403 };
    let payload = await save(page, CONV);
    assert.deepEqual([payload.snapshot.debug.parser, payload.snapshot.debug.apiStatus], ['dom', 403]);
    assert.match(payload.snapshot.debug.apiError, /not signed in to claude\.ai/);
    assert.equal(payload.snapshot.messages.length, 4);

    // A long thread shows a few of its messages: nothing is saved, the reason goes to KIVO.
    const thread = await openPage(THREAD);
    const cases = [
      [{ status: 401 }, /refused to hand out this conversation \(HTTP 401\): this browser is not signed in to claude\.ai.*Sign in at claude\.ai/],
      [{ status: 403 }, /\(HTTP 403\): this browser is not signed in/],
      [{ status: 429, headers: { 'Retry-After': '30' } }, /limiting requests right now \(HTTP 429\)\. Wait 30 seconds, then press Save again\./],
      [{ status: 429 }, /\(HTTP 429\)\. Wait a minute, then press Save again\./],
      [null, /did not find this conversation in any organisation of the signed-in account \(HTTP 404\)/],
    ];
    site.convOrg = 'none';
    for (const [error, expected] of cases) {
      site.error = error;
      payload = await save(thread.page, THREAD);
      assert.equal(payload.snapshot, undefined, JSON.stringify(error));
      assert.match(payload.error, expected);
      assert.match(payload.error, /page shows only part of the conversation.*Scroll & Snap/);
    }
    site.error = null;
    site.convOrg = ORG_A;
    await thread.page.close();
  });

  await t.test('realtime capture follows an answer while it streams, then takes the finished one from the API', async () => {
    rx.enqueue('start_realtime_capture');
    await until(async () => (await widgetButton(page, 'realtime').getAttribute('aria-pressed')) === 'true', 'realtime shown');
    const buffer = async () => {
      const since = rx.events.length;
      rx.enqueue('get_realtime_buffer');
      const ev = await rx.waitForEvent('snapshot', () => true, 10000, since);
      assert.equal(ev.body.payload.debug.captureSource, 'realtime');
      return ev.body.payload.messages;
    };
    await page.evaluate(() => {
      const sizer = document.querySelector('[data-testid="transcript-sizer"]');
      const row = (i, perf, inner) => {
        const r = document.createElement('div');
        r.setAttribute('data-testid', 'transcript-row');
        r.setAttribute('data-index', String(i));
        r.setAttribute('data-perf-row', perf);
        r.innerHTML = inner;
        sizer.appendChild(r);
        return r;
      };
      row(4, 'human', '<div data-cds="UserMessage" data-turn-key="0196a000-0000-7000-8000-000000000006"><div data-testid="user-message"><p class="whitespace-pre-wrap">And the median?</p></div></div>');
      const a = row(5, 'assistant', '<div data-testid="assistant-message" data-is-streaming="true" data-turn-key="0196a000-0000-7000-8000-000000000006-hub-reply"><div data-cds="Prose"><div data-perf-reply-text class="standard-markdown"><p>Use stat</p></div></div></div>');
      window.__answer = a;
    });
    let msgs = await until(async () => { const m = await buffer(); return m.length === 6 && m[5].text === 'Use stat' && m; }, 'the streaming answer');
    assert.deepEqual(msgs.slice(0, 5).map((m) => m.msg_id), [...API_IDS, mid(6)]);
    await page.evaluate(() => { window.__answer.querySelector('p').textContent = 'Use statistics.median'; });
    await until(async () => (await buffer())[5].text === 'Use statistics.median', 'the grown answer');
    // Finished: the API now has the answer, with its thinking.
    site.extended = true;
    await page.evaluate(() => { window.__answer.firstChild.setAttribute('data-is-streaming', 'false'); });
    msgs = await until(async () => { const m = await buffer(); return m.length === 6 && m[5].reasoning && m; }, 'the finished answer from the API');
    assert.deepEqual(msgs.map((m) => m.msg_id), [...API_IDS, mid(6), mid(7)]);
    assert.match(msgs[5].text, /Use statistics\.median\./);
    assert.match(msgs[5].reasoning, /Median thought\./);
    assert.deepEqual(recordProblems(msgs), []);
    rx.enqueue('stop_realtime_capture');
    await until(async () => (await widgetButton(page, 'realtime').getAttribute('aria-pressed')) === 'false', 'realtime off');
    site.extended = false;
  });

  await t.test('scroll snapshot walks the virtualised thread top to bottom: every message once, in order', async () => {
    const { page: thread } = await openPage(THREAD);
    await thread.waitForFunction(() => window.__thread && window.__thread.hi === 24);
    const since = rx.events.length;
    await widgetButton(thread, 'scroll_snap').click();
    await rx.waitForEvent('widget_scroll_snap', () => true, 10000, since);
    const batches = [];
    const ask = async () => {
      const from = rx.events.length;
      rx.enqueue('get_dom_messages');
      batches.push((await rx.waitForEvent('dom_messages', () => true, 10000, from)).body.payload);
    };
    await ask();
    assert.deepEqual(batches[0].messages.map((m) => m.msg_id), THREAD_IDS.slice(-3), 'the first batch: what was mounted');
    // To the top in one jump (nothing in common with what was read before),
    // then down a screen at a time; KIVO asks at every stop.
    for (let top = 0; ; top += 300) {
      const renders = await thread.evaluate((y) => { const sc = document.getElementById('scroller'); sc.scrollTop = y; return window.__thread.renders; }, top);
      await thread.waitForFunction((n) => window.__thread.renders > n, renders);
      await ask();
      if (await thread.evaluate(() => window.__thread.hi === window.__thread.total)) break;
    }
    await ask();
    const last = batches.at(-1);
    assert.deepEqual(last.messages.map((m) => m.msg_id), THREAD_IDS);
    assert.deepEqual(last.messages.map((m) => m.role), THREAD_IDS.map((id, i) => (i % 2 ? 'assistant' : 'user')));
    assert.equal(last.messages[23].text, 'Answer 12: feed it twice on day 12.');
    assert.deepEqual(recordProblems(last.messages), []);
    assert.equal(last.scrollTop, last.scrollHeight - last.clientHeight);
    await thread.close();
  });

  await t.test('an unknown layout reports layout_unrecognised; a save says so', async () => {
    const { page: unknown, status } = await openPage(UNKNOWN);
    assert.equal(status.body.payload.pageState, 'fetching', 'not before the page has settled');
    const ev = await rx.waitForEvent('status', (b) => b.payload.url === UNKNOWN && b.payload.pageState === 'layout_unrecognised', 15000, 0);
    assert.ok(ev.body.payload.details.failedSelectors.some((f) => f.startsWith('assistantMessage: ')), ev.body.payload.details.failedSelectors.join('\n'));
    const payload = await save(unknown, UNKNOWN);
    assert.deepEqual(payload.snapshot.messages, []);
    assert.equal(payload.snapshot.debug.pageState, 'layout_unrecognised');
    assert.match(payload.snapshot.debug.apiError, /HTTP 404/);
    await unknown.close();
  });
});
