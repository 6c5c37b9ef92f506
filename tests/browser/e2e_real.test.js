'use strict';
// The whole chain with nothing faked on KIVO's side and nothing set that a
// user would not set: the unpacked extension in headless Chromium on fixture
// pages served at the service's real address, kivo-nmh registered in the test
// profile by its own install command, and the real kivo started as the
// README starts it, on its default port, with its windows on a real X display
// (Xvfb) where the test presses their keys. Every request between the
// extension and KIVO's receiver is watched on the way.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { fixture } = require('./helpers/browser');
const { realSkipReason, until, isKivo, EDITIONS, KIVO_NMH, EXTENSION_ID } = require('./helpers/real_kivo');
const { desktopSkipReason, findWindows } = require('./helpers/desktop');
const {
  widgetOf, pressUntil, waitWindow, pressKeyUntil, positions, assertInOrder, startRealRun, skippedForPort, runSuite,
} = require('./helpers/e2e_suite');

const skip = realSkipReason() || desktopSkipReason();
const CONV_ID = '695645a0-1c2d-8007-9a3e-5b1f0c7d2e41';
const CONV = `https://chatgpt.com/c/${CONV_ID}`;
const TITLE = 'Cron job fires an hour late after DST';
const TINY_PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAIAAAAmkwkpAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAAABJRU5ErkJggg==', 'base64');
// Too big to travel inside the snapshot: it goes to KIVO as an "image" event.
const BIG_PNG = noisePng(320, 320);
const UPLOAD = 'file_00000000c3a861f5b2d94e7a18f0c6d2';
const GENERATED = 'file_00000000b63c93e9188d8bc3afb9dfcf';

// Two turns the page gains while the tests run.
const NEW_TURNS = [
  { n: 6, role: 'user', id: '99999999-0000-4000-8000-000000000006', text: 'And what happens in winter?' },
  { n: 7, role: 'assistant', id: '99999999-0000-4000-8000-000000000007', text: 'Winter time starts on the last Sunday of October.' },
];

// Something of each message the page shows once both new turns arrived, in order.
const ALL_TEXTS = [
  'This cron job fires an hour late since the clock change',
  'Cron evaluates schedules in',
  'Here is my crontab:',
  'Here is the image you asked for.',
  'A few good options:',
  NEW_TURNS[0].text,
  NEW_TURNS[1].text,
];

// A valid RGB PNG of pseudo-random pixels, stored without compression so
// that its size follows its dimensions.
function noisePng(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc32 = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'ascii');
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const raw = Buffer.alloc(height * (1 + width * 3));
  let seed = 12345;
  for (let y = 0; y < height; y++) {
    const row = y * (1 + width * 3);
    raw[row] = 0;
    for (let i = 1; i <= width * 3; i++) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      raw[row + i] = seed >>> 24;
    }
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', require('node:zlib').deflateSync(raw, { level: 0 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// Adds turns shaped like the page's own to the thread.
async function addTurns(page, turns) {
  await page.evaluate((list) => {
    const thread = document.getElementById('thread');
    for (const t of list) {
      const s = document.createElement('section');
      s.setAttribute('data-testid', `conversation-turn-${t.n}`);
      s.setAttribute('data-turn', t.role);
      const m = document.createElement('div');
      m.setAttribute('data-message-author-role', t.role);
      m.setAttribute('data-message-id', t.id);
      const body = document.createElement('div');
      body.className = t.role === 'user' ? 'whitespace-pre-wrap' : 'markdown prose';
      body.textContent = t.text;
      m.appendChild(body);
      s.appendChild(m);
      thread.appendChild(s);
    }
  }, turns);
}

async function chatSite(ctx, site) {
  await ctx.route('**/*', async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    if (url.hostname === '127.0.0.1') return route.continue();
    if (url.hostname !== 'chatgpt.com') return route.fulfill({ status: 404, body: '' });
    if (req.isNavigationRequest()) {
      const file = url.pathname.startsWith('/c/') ? 'conversation_page.html' : 'home_page.html';
      return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: fixture(file) });
    }
    if (url.pathname === '/api/auth/session') return route.fulfill({ status: 200, contentType: 'application/json', body: '{"accessToken":"test-access-token"}' });
    if (url.pathname === `/backend-api/conversation/${CONV_ID}`) {
      if (site.api !== 'ok') return route.fulfill({ status: 404, contentType: 'application/json', body: '{"detail":{"code":"conversation_inaccessible"}}' });
      return route.fulfill({ status: 200, contentType: 'application/json', body: fixture('api_conversation.json') });
    }
    if (url.pathname === '/backend-api/estuary/content') {
      return route.fulfill({ status: 200, contentType: 'image/png', body: url.searchParams.get('id') === GENERATED ? BIG_PNG : TINY_PNG });
    }
    return route.fulfill({ status: 404, body: '' });
  });
}

function defineSuite() {
  test('the extension with the real KIVO and kivo-nmh, started as a user starts them', { skip, timeout: 600000 }, async (t) => {
    if (await skippedForPort(t, EDITIONS.chatgpt.defaultPort)) return;
    const { run, x, manifest, conn, ctx, traffic, step } = await startRealRun(t, { settings: { OUTPUT_FORMAT: ['html', 'md', 'txt'], CRASH_BUFFER_ENABLED: true } });
    assert.equal(manifest.path, KIVO_NMH);
    assert.deepEqual(manifest.allowed_origins, [`chrome-extension://${EXTENSION_ID}/`]);
    assert.equal(conn.host, '127.0.0.1');
    assert.equal(conn.port, EDITIONS.chatgpt.defaultPort, 'KIVO listens on its default port');

    const site = { api: 'ok' };
    await chatSite(ctx, site);

    let page = await ctx.newPage();
    const widgetButton = (action) => widgetOf(page).button(action);
    const widgetNotice = () => widgetOf(page).notice();
    const widgetOnline = () => widgetOf(page).online();
    const savedTimes = (n) => ['html', 'md', 'txt'].every((f) => run.saved(f).length === n);
    const allSaved = (n) => until(() => savedTimes(n), `save number ${n}`, 60000);
    await page.goto(CONV);

    await t.test('the extension finds the receiver through kivo-nmh and talks to it', step(async () => {
      await widgetOnline();
      await traffic.waitForEvent('status', (b) => b.payload.pageState === 'ready' && b.payload.url === CONV, 'a "ready" status', 20000);
      const before = traffic.polls().length;
      await until(() => traffic.polls().length - before >= 3, 'three polls in 3 s', 3000);

      // Everything went to the port of the connection file, none of it needed
      // the /bridge-info fallback, and the receiver took every request.
      assert.ok(traffic.log.length > 0);
      for (const r of traffic.log) {
        assert.equal(r.port, conn.port, `${r.method} ${r.route} went to port ${r.port}`);
        assert.notEqual(r.route, '/bridge-info');
      }
      for (const p of traffic.polls()) {
        assert.equal(p.query.get('token'), conn.token);
        assert.equal(p.status, 200);
      }
      const posts = traffic.log.filter((r) => r.method === 'POST');
      assert.ok(posts.length > 0);
      for (const p of posts) {
        assert.equal(p.route, '/event');
        assert.equal(p.body.token, conn.token);
        assert.equal(p.status, 202, `"${p.body.event}" answered ${p.status}`);
      }
      // Started by hand, KIVO serves the extension in the user's own browser.
      assert.match(run.log(), /external_extension_mode[^\n]*True/);
      // The native host told KIVO which browser it serves: Chromium's main
      // process with this profile.
      const announced = await until(() => /Browser announced by its native-messaging host\nContext:\n\s+pid: (\d+)/.exec(run.log()), 'KIVO to learn the browser process', 10000);
      const cmdline = fs.readFileSync(`/proc/${announced[1]}/cmdline`, 'utf8').split('\0');
      assert.ok(cmdline.some((a) => a === `--user-data-dir=${run.profile}`), cmdline.join(' '));
      assert.ok(!cmdline.some((a) => a.startsWith('--type=')), 'the browser process itself, not a helper');
    }));
    await t.test('pressing save writes every message, code block and image of the page', step(async () => {
      const since = traffic.log.length;
      await widgetButton('save').click();
      await until(() => ['html', 'md', 'txt'].every((f) => run.saved(f).length === 1), 'the saved files', 60000);
      const open = await until(() => traffic.events('widget_save_open', since).length && traffic.events('widget_save_open', since), 'the save request', 5000);
      assert.equal(open.length, 1);
      assert.equal(open[0].status, 202);
      assert.equal(open[0].body.payload.snapshot.debug.parser, 'api');
      const image = traffic.events('image', since).find((e) => e.body.payload.key === GENERATED);
      assert.equal(image && image.status, 202, 'the large image travels on its own and is accepted');

      for (const f of ['html', 'md', 'txt']) assert.ok(run.saved(f)[0].endsWith(`_${TITLE}.${f}`), run.saved(f)[0]);
      const md = fs.readFileSync(run.saved('md')[0], 'utf8');
      const html = fs.readFileSync(run.saved('html')[0], 'utf8');
      const txt = fs.readFileSync(run.saved('txt')[0], 'utf8');
      const messages = [
        'This cron job fires an hour late since the clock change',
        'Cron evaluates schedules in',
        'Here is my crontab:',
        'Here is the image you asked for.',
        'A few good options:',
      ];
      assertInOrder(md, messages, 'the Markdown file');
      assertInOrder(txt, messages, 'the text file');
      assertInOrder(html, messages, 'the HTML file');
      // An answer on a branch the conversation left is not part of it.
      assert.ok(!md.includes('Your log shows local wall-clock scheduling.'));

      // Code blocks keep their lines; the HTML file keeps their language too.
      const code = ['from zoneinfo import ZoneInfo\n\ndef next_run(now):\n    return now | 1', '30 2 * * * /usr/local/bin/job'];
      positions(md, code, 'the Markdown file');
      positions(txt, code, 'the text file');
      assert.match(html, /<code class="language-python">[^]*?ZoneInfo[^]*?<\/code><\/pre>/);
      assert.match(html, /<pre><code>30 2 \* \* \* \/usr\/local\/bin\/job<\/code><\/pre>/);

      // Both images are inside the HTML file: the upload that travelled in
      // the snapshot as it was, and the generated one that came on its own
      // "image" event (made smaller on the way in).
      assert.ok(html.includes(`src="data:image/png;base64,${TINY_PNG.toString('base64')}"`), 'the uploaded image is in the HTML file');
      const generated = /<img class="kivo-gen-image" src="data:image\/(?:jpeg|png|webp);base64,([A-Za-z0-9+/=]+)"/.exec(html);
      assert.ok(generated, 'the generated image is in the HTML file');
      assert.ok(Buffer.from(generated[1], 'base64').length > 10000, 'the generated image has its pixels');
      // The Markdown file shows both images from copies in the folder named after it; the text
      // file names them.
      const mdPath = run.saved('md')[0];
      const folder = `${path.basename(mdPath, '.md')}_files/`;
      const shown = [...md.matchAll(/!\[[^\]]*\]\(([^)\s]+)\)/g)].map((m) => decodeURIComponent(m[1]));
      assert.ok(shown.length >= 2, md);
      for (const rel of shown) {
        assert.ok(rel.startsWith(folder), rel);
        assert.ok(fs.statSync(path.join(path.dirname(mdPath), rel)).size > 0, rel);
      }
      assert.ok(shown.some((rel) => fs.readFileSync(path.join(path.dirname(mdPath), rel)).equals(TINY_PNG)),
        'the uploaded image is a file beside the Markdown');
      assert.ok(txt.includes('cron-log.png') && txt.includes('Watercolor of Mount Fuji'));
    }));

    await t.test('realtime capture counts the messages as the page grows, and its Save key saves', step(async () => {
      // Without the API the buffer holds exactly what the page showed.
      site.api = 'refuse';
      let since = traffic.log.length;
      const realtimeSnapshot = (pred) => traffic.events('snapshot', since).find((e) => e.body.payload.debug.captureSource === 'realtime' && pred(e.body.payload.messages));
      const waitRealtime = (pred, what) => until(() => realtimeSnapshot(pred), what, 20000);
      await pressUntil(widgetButton('realtime'), () => realtimeSnapshot((m) => m.length === 5), 'a realtime snapshot of the five messages');
      assert.equal(await widgetButton('realtime').getAttribute('aria-pressed'), 'true');
      const win = await waitWindow(x.display, 'Realtime Capture', 'the realtime window');

      await addTurns(page, [NEW_TURNS[0]]);
      since = traffic.log.length;
      await waitRealtime((m) => m.length === 6, 'a realtime snapshot of six messages');
      // What was captured is already in the crash-safe journal.
      await until(() => run.journalHolds(NEW_TURNS[0].text), 'the journal to hold the sixth message', 10000);
      // The page drops its oldest turns; the capture keeps them.
      await page.evaluate(() => document.querySelectorAll('#thread > section').forEach((s, i) => { if (i < 2) s.remove(); }));
      since = traffic.log.length;
      await waitRealtime((m) => m.length === 6 && m[0].text.includes('This cron job'), 'a realtime snapshot that kept the first turns');
      assert.equal(run.saved('md').length, 1, 'nothing is saved before Save is pressed');

      await addTurns(page, [NEW_TURNS[1]]);
      since = traffic.log.length;
      await waitRealtime((m) => m.length === 7, 'a realtime snapshot of seven messages');
      await pressKeyUntil(x.display, win, 'Return', () => savedTimes(2), 'save number 2');
      const md = fs.readFileSync(run.saved('md')[1], 'utf8');
      assertInOrder(md, ALL_TEXTS, 'the realtime Markdown file');
      assert.ok(!md.includes('Your log shows local wall-clock scheduling.'), 'only the page was captured, not the API');
      // After the save KIVO stops the capture in the page.
      await until(async () => (await widgetButton('realtime').getAttribute('aria-pressed')) === 'false', 'the capture to stop', 15000);
      assert.ok(traffic.events('widget_toggle_realtime').every((e) => e.status === 202));
    }));

    await t.test('a scroll snapshot collects a batch per scroll position, and its Save key saves', step(async () => {
      await page.goto(CONV);
      await widgetOnline();
      // A long chat: the page keeps only the turns near the view. The test
      // plays the scrolling: first the newest turns, then the oldest ones.
      await addTurns(page, NEW_TURNS);
      await page.evaluate(() => {
        window.__allTurns = Array.from(document.querySelectorAll('#thread > section'));
        window.__show = (from, to) => {
          const thread = document.getElementById('thread');
          thread.replaceChildren(...window.__allTurns.slice(from, to));
          const scroller = document.getElementById('scroller');
          scroller.scrollTop = from === 0 ? 0 : scroller.scrollHeight;
        };
        window.__show(3, 7);
      });
      const since = traffic.log.length;
      const first = await pressUntil(widgetButton('scroll_snap'), () => traffic.events('dom_messages', since)[0], 'the first batch');
      assert.equal(first.status, 202);
      assert.deepEqual(first.body.payload.messages.map((m) => m.msg_id), ['b1c2d3e4-f5a6-4b7c-8d9e-0f1a2b3c4d5e', 'c3d4e5f6-a7b8-4c9d-8e0f-1a2b3c4d5e6f', NEW_TURNS[0].id, NEW_TURNS[1].id]);
      assert.ok(first.body.payload.scrollTop > 0);
      const win = await waitWindow(x.display, 'Scroll & Snap', 'the scroll-snapshot window');

      await page.evaluate(() => window.__show(0, 4));
      const top = await until(() => traffic.events('dom_messages', since).findIndex((b) => b.body.payload.scrollTop === 0) + 1, 'a batch from the top of the page', 20000);
      // The window asks for the next batch once it took the one before.
      await until(() => traffic.events('dom_messages', since).length > top, 'the window to take the batch from the top', 20000);
      await pressKeyUntil(x.display, win, 'Return', () => savedTimes(3), 'save number 3');
      const md = fs.readFileSync(run.saved('md')[2], 'utf8');
      assertInOrder(md, ALL_TEXTS, 'the scroll-snapshot Markdown file');
      for (const text of ALL_TEXTS) assert.equal(md.split(text).length - 1, 1, `${JSON.stringify(text)} is saved once`);
    }));

    await t.test('the keep-on-top button flips the setting and the widget shows it', step(async () => {
      const settingsFile = path.join(run.toolDir, 'settings.json');
      const pin = widgetButton('pin');
      await until(async () => (await pin.getAttribute('aria-pressed')) === 'true', 'keep-on-top on by default', 10000);
      await pressUntil(pin, async () => (await pin.getAttribute('aria-pressed')) === 'false', 'keep-on-top off');
      assert.equal(JSON.parse(fs.readFileSync(settingsFile, 'utf8')).DIALOG_TOPMOST, false);
      await pressUntil(pin, async () => (await pin.getAttribute('aria-pressed')) === 'true', 'keep-on-top on again');
      assert.equal(JSON.parse(fs.readFileSync(settingsFile, 'utf8')).DIALOG_TOPMOST, true);
    }));

    await t.test('with the settings window open a save press is answered busy, and closing the tab ends KIVO', step(async () => {
      // The settings apart from the remembered window positions, which closing a window updates.
      const settingsNow = () => {
        const v = JSON.parse(fs.readFileSync(path.join(run.toolDir, 'settings.json'), 'utf8'));
        delete v.WINDOW_GEOMETRIES;
        return v;
      };
      const settingsBefore = settingsNow();
      await pressUntil(widgetButton('settings'), () => findWindows(x.display, '^KIVO Settings$')[0], 'the settings window');
      const saves = run.saved('md').length;
      await widgetButton('save').click();
      await until(async () => (await widgetNotice().getAttribute('data-kind').catch(() => null)) === 'busy_window_open', 'the busy notice in the widget', 20000);
      assert.ok(await widgetNotice().isVisible());
      assert.match(run.log(), /Widget press answered busy: a window is open\nContext:\n\s+event: widget_save_open/);
      assert.equal(run.saved('md').length, saves, 'nothing saved while the settings window is open');

      // While KIVO took every event and answered every poll so far, the tab closes.
      for (const r of traffic.log) {
        if (r.method === 'POST') assert.deepEqual([r.route, r.body.token, r.status], ['/event', conn.token, 202], `"${r.body.event}"`);
        else assert.deepEqual([r.route, r.query.get('token'), r.status], ['/command/next', conn.token, 200]);
      }
      const since = traffic.log.length;
      await page.close();
      const exit = await run.waitExit(30000);
      assert.ok(exit, 'kivo still runs 30 s after the tab closed');
      assert.deepEqual({ code: exit.code, signal: exit.signal }, { code: 0, signal: null });
      assert.equal(fs.existsSync(run.connectionFile), false, 'the connection file is removed');
      assert.deepEqual(findWindows(x.display, '^KIVO Settings$'), [], 'the settings window closed');
      assert.deepEqual(settingsNow(), settingsBefore, 'nothing staged was written');
      const closed = traffic.events('tab_closed', since);
      assert.equal(closed.length, 1);
      assert.equal(closed[0].status, 202);
      assert.equal(closed[0].body.payload.url, CONV);
    }));

    await t.test('after KIVO ended or was killed, the next press starts it through the host and is delivered', step(async () => {
      site.api = 'ok';
      page = await ctx.newPage();
      await page.goto(CONV);
      await until(async () => (await page.locator('[data-kivo-widget]').count()) === 1, 'the widget', 20000);
      const pressSave = async (n) => {
        await widgetButton('save').click();
        await allSaved(n);
      };
      await pressSave(4);
      const first = await until(() => run.runningPid(), 'the KIVO the host started', 10000);
      assert.notEqual(first, run.proc.pid);
      assert.equal(fs.readFileSync(`/proc/${first}/environ`, 'utf8').split('\0').includes('KIVO_SPAWNED_BY_NMH=1'), true);

      process.kill(first, 'SIGKILL');
      await until(() => !isKivo(first), 'the killed KIVO to go', 10000);
      await pressSave(5);
      const second = await until(() => run.runningPid(), 'a new KIVO', 10000);
      assert.notEqual(second, first);
      const md = fs.readFileSync(run.saved('md')[4], 'utf8');
      assert.ok(md.includes('This cron job fires an hour late since the clock change'));
    }));
  });
}

runSuite(__filename, { skip, timeoutMs: 600000 }, defineSuite);
