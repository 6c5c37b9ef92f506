'use strict';
// The assembled Gemini extension in headless Chromium, on fixture pages
// served at gemini.google.com's addresses. The fixture pages carry no
// sign-in token: the page's data call is refused (saves then read the page)
// except where a test signs in, when /app hands out a token and the data
// call answers. Pictures on lh3.googleusercontent.com / lh3.google.com are
// answered from a fixture. A fake receiver stands in for KIVO and a fake
// native host (installed into the test profile under the Gemini edition's
// name) tells the extension where it is.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');

const { chromiumSkipReason, launchWithExtension, freshProfile, extensionDir, extensionId } = require('./helpers/browser');
const { startFakeReceiver } = require('./helpers/fake_receiver');
const { installFakeNativeHost } = require('./helpers/fake_native_host');
const { recordProblems } = require('./helpers/records');
const { turn, candidate, pageText } = require('./helpers/gemini_data');
const { TINY_PNG, threadText, routeGeminiSite } = require('./helpers/gemini_site');
const { until } = require('./helpers/real_kivo');

const skip = chromiumSkipReason('gemini');
const EXTENSION_ID = extensionId('gemini');
const TINY_URI = `data:image/png;base64,${TINY_PNG.toString('base64')}`;
const CONV_ID = 'f877b2fae00b938b';
const OLD_ID = '0011223344556677';
const THREAD_ID = '5555666677778888';
const UNKNOWN_ID = '9999aaaabbbbcccc';
const CONV = `https://gemini.google.com/app/${CONV_ID}`;
const OLD = `https://gemini.google.com/u/1/app/${OLD_ID}`;
const THREAD = `https://gemini.google.com/app/${THREAD_ID}?turns=20&batch=6`;
const UNKNOWN = `https://gemini.google.com/gem/6a6f50987ce9/${UNKNOWN_ID}`;
const PAGES = { [CONV_ID]: 'gemini_2026_page.html', [OLD_ID]: 'gemini_2025_page.html', [THREAD_ID]: 'gemini_thread.html', [UNKNOWN_ID]: 'gemini_unknown_page.html' };
// The data call's turns of gemini_2026_page.html (its response ids), oldest first.
const DATA_TURNS = [
  ['a1b2c3d4e5f60718', 'How do I compute the mean of a list?\nShow me code.', 'Use `statistics.mean`.'],
  ['b2c3d4e5f6071829', 'And in the shell? Then draw it.', 'Like this.'],
  ['c3d4e5f607182930', 'Research the history of sourdough.', 'Here is your report.'],
].map(([hex, prompt, answer], i) => {
  const t = turn(i + 1, { prompt, cands: [candidate(i + 1, answer)] });
  t[0][1] = `r_${hex}`;
  return t;
});

test('Gemini extension against a fake receiver', { skip, timeout: 300000 }, async (t) => {
  const rx = await startFakeReceiver();
  const profile = freshProfile();
  let ctx = null;
  t.after(async () => {
    if (ctx) await ctx.close();
    await rx.close();
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 3 });
  });
  const nmh = installFakeNativeHost(profile, EXTENSION_ID, 'com.kivo.gemini_nmh');
  nmh.answer({ ok: true, host: '127.0.0.1', port: rx.port, token: rx.token });

  // signedIn: the app hands out its session token and answers the data call.
  let signedIn = false;
  ctx = await launchWithExtension(profile, extensionDir('gemini'));
  const site = await routeGeminiSite(ctx, {
    pages: PAGES,
    fallbackPage: 'gemini_unknown_page.html',
    answer: (req, url) => {
      if (!signedIn) return null;
      if (req.method() === 'GET' && url.pathname === '/app') {
        return { status: 200, contentType: 'text/html; charset=utf-8', body: '<script>window.WIZ_global_data = {"SNlM0e":"tok","cfb2h":"bl","FdrFJe":"1"};</script>' };
      }
      if (req.method() === 'POST' && url.pathname === '/_/BardChatUi/data/batchexecute') {
        return { status: 200, contentType: 'application/json; charset=utf-8', body: pageText(DATA_TURNS.slice().reverse(), null) };
      }
      return null;
    },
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
    return (await rx.waitForEvent('widget_save_open', (b) => b.source.url === url, 30000, since)).body.payload;
  }

  const { page } = await openPage(CONV);

  await t.test('page status and the five buttons', async () => {
    const status = await rx.waitForEvent('status', (b) => b.payload.url === CONV && b.payload.pageState === 'ready', 15000, 0);
    assert.deepEqual(status.body.source, { url: CONV, title: 'Mean of a list', project: null });
    assert.equal(status.body.payload.details.messageNodeCount, 6);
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

  await t.test('save without the data call: the page read, the reason noted, pictures embedded', async () => {
    await page.waitForFunction(() => document.getElementById('generated').complete);
    const { snapshot: snap } = await save(page, CONV);
    assert.equal(snap.debug.parser, 'dom');
    assert.equal(typeof snap.debug.apiError, 'string');
    assert.ok(snap.debug.apiError.length > 0);
    assert.equal(snap.title, 'Mean of a list');
    assert.deepEqual(recordProblems(snap.messages), []);
    assert.equal(snap.messages.length, 6);
    assert.match(snap.messages[1].reasoning, /The user wants a mean\./);
    assert.match(snap.messages[5].text, /# Sourdough: a history[\s\S]*1\. \[Ancient bread\]\(https:\/\/example\.org\/ancient-bread\)/);
    // The upload on lh3.google.com came through the worker; the revoked blob: picture off the page.
    assert.equal(snap.messages[0].image_blocks[0].data_uri, TINY_URI);
    assert.ok(site.pictures.includes('https://lh3.google.com/u/0/d/upload-graph=s512'), site.pictures.join('\n'));
    assert.match(snap.messages[3].image_blocks[0].data_uri, /^data:image\/png;base64,/);
  });

  await t.test('save with the data call: its records, with the open Deep Research report from the page', async () => {
    signedIn = true;
    site.requests.length = 0;
    const { snapshot: snap } = await save(page, CONV);
    signedIn = false;
    assert.equal(snap.debug.parser, 'api');
    assert.equal(snap.debug.apiError, undefined);
    assert.ok(site.requests.includes('/_/BardChatUi/data/batchexecute'), site.requests.join('\n'));
    assert.deepEqual(recordProblems(snap.messages), []);
    assert.deepEqual(snap.messages.map((m) => m.msg_id), DATA_TURNS.flatMap((t) => [`${t[0][1]}:prompt`, t[0][1]]));
    assert.equal(snap.messages[1].text, 'Use `statistics.mean`.');
    assert.match(snap.messages[5].text, /^Here is your report\.\n\n# Sourdough: a history\n\nBread rose with wild yeast \[1\]\.[\s\S]*\n2\. \[Starter lore\]\(https:\/\/bakers\.example\.com\/lore\) — bakers\.example\.com$/);
  });

  await t.test('realtime capture follows an answer while it is written', async () => {
    rx.enqueue('start_realtime_capture');
    await until(async () => (await widgetButton(page, 'realtime').getAttribute('aria-pressed')) === 'true', 'realtime shown', 8000);
    const buffer = async () => {
      const since = rx.events.length;
      rx.enqueue('get_realtime_buffer');
      const ev = await rx.waitForEvent('snapshot', () => true, 10000, since);
      assert.equal(ev.body.payload.debug.captureSource, 'realtime');
      return ev.body.payload.messages;
    };
    await page.evaluate(() => {
      const box = document.createElement('div');
      // The container gets its response id only once the answer is under way.
      box.className = 'conversation-container';
      box.innerHTML = '<user-query><div class="query-text"><span class="cdk-visually-hidden">You said</span><p class="query-text-line">And the median?</p></div></user-query>' +
        '<model-response><structured-content-container><message-content><div class="markdown markdown-main-panel" aria-busy="true"><p>Use stat</p></div></message-content></structured-content-container></model-response>';
      document.querySelector('infinite-scroller').appendChild(box);
      window.__answer = box.querySelector('.markdown');
    });
    let msgs = await until(async () => { const m = await buffer(); return m.length === 8 && m[7].text === 'Use stat' && m; }, 'the answer being written', 15000);
    assert.deepEqual(msgs.slice(6).map((m) => [m.role, m.msg_id, m.text]), [['user', null, 'And the median?'], ['assistant', null, 'Use stat']]);
    await page.evaluate(() => {
      window.__answer.closest('.conversation-container').id = 'e5f6071829304152';
      window.__answer.innerHTML = '<p>Use <b>statistics.median</b>.</p>';
    });
    await until(async () => (await buffer())[7].text === 'Use **statistics.median**.', 'the grown answer', 15000);
    await page.evaluate(() => { window.__answer.setAttribute('aria-busy', 'false'); });
    msgs = await buffer();
    assert.deepEqual(msgs.slice(6).map((m) => [m.role, m.msg_id]), [['user', 'r_e5f6071829304152:prompt'], ['assistant', 'r_e5f6071829304152']], 'the turn once, by its id');
    assert.deepEqual(recordProblems(msgs), []);
    rx.enqueue('stop_realtime_capture');
    await until(async () => (await widgetButton(page, 'realtime').getAttribute('aria-pressed')) === 'false', 'realtime off', 8000);
  });

  await t.test('save of the older markup: a generated picture on lh3.googleusercontent.com', async () => {
    const { page: old } = await openPage(OLD);
    const { snapshot: snap } = await save(old, OLD);
    assert.equal(snap.debug.parser, 'dom');
    assert.equal(snap.title, 'Mean of a list');
    assert.deepEqual(snap.messages.map((m) => m.role), ['user', 'assistant', 'user', 'assistant']);
    assert.deepEqual(snap.messages[3].image_blocks.map((b) => [b.src, b.data_uri]), [['https://lh3.googleusercontent.com/gg/mean-chart=s1024-rj', TINY_URI]]);
    assert.deepEqual(recordProblems(snap.messages), []);
    await old.close();
  });

  await t.test('a long thread that shows only its newest turns is not saved from the page, nor while an answer is written; the user is told why', async () => {
    const { page: thread } = await openPage(THREAD);
    let payload = await save(thread, THREAD);
    assert.equal(payload.snapshot, undefined);
    assert.match(payload.error, /page shows only part of the conversation.*Scroll & Snap/);
    // While an answer is written the data call is not asked; the part on the page is not saved either.
    await thread.evaluate(() => [...document.querySelectorAll('.markdown-main-panel')].pop().setAttribute('aria-busy', 'true'));
    payload = await save(thread, THREAD);
    assert.equal(payload.snapshot, undefined);
    assert.match(payload.error, /^Gemini is still writing its answer, so the conversation could not be read whole; wait for the answer to finish, then press Save again\. The page shows only part of the conversation right now/);
    await thread.close();
  });

  await t.test('scroll snapshot walks up the thread as older turns load: every turn once, in order', async () => {
    const { page: thread } = await openPage(THREAD);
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
    assert.deepEqual(batches[0].messages.map((m) => m.text), Array.from({ length: 12 }, (_, i) => threadText(i + 28)), 'the newest turns first');
    // To the top, wait for the older turns, away and back again (loading re-arms only then); KIVO asks at every stop.
    for (let loads = 0; ; loads++) {
      await thread.evaluate(() => { document.getElementById('scroller').scrollTop = 0; });
      await thread.waitForFunction((n) => window.__thread.loads > n || window.__thread.loaded === window.__thread.total, loads);
      await ask();
      if (await thread.evaluate(() => window.__thread.loaded === window.__thread.total)) break;
      await thread.evaluate(() => { document.getElementById('scroller').scrollTop = 300; });
    }
    await thread.evaluate(() => { document.getElementById('scroller').scrollTop = 0; });
    await ask();
    const last = batches.at(-1);
    assert.deepEqual(last.messages.map((m) => m.text), Array.from({ length: 40 }, (_, i) => threadText(i)));
    assert.deepEqual(last.messages.map((m) => m.msg_id), Array.from({ length: 40 }, (_, i) => {
      const rid = (0xa000 + Math.floor(i / 2)).toString(16).padStart(16, '0');
      return i % 2 ? `r_${rid}` : `r_${rid}:prompt`;
    }));
    assert.deepEqual(recordProblems(last.messages), []);
    assert.equal(last.scrollTop, 0);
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
    await unknown.close();
  });
});
