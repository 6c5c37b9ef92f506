'use strict';
// The Gemini edition's whole chain with nothing faked on KIVO's side and
// nothing set that a user would not set: the assembled Gemini extension in
// headless Chromium on fixture pages served at gemini.google.com's
// addresses, the pictures on Google's picture hosts answered to the
// extension; kivo-nmh registered by its own install command; the real
// kivo-gemini started as a user starts it, on its default port, with its
// windows on a real X display (Xvfb) where the test presses their keys.
// The pages carry no sign-in token and the data call is refused, so every
// save reads the page.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { TINY_PNG, threadText, routeGeminiSite } = require('./helpers/gemini_site');
const { realSkipReason, until, isKivo, EDITIONS, KIVO_NMH } = require('./helpers/real_kivo');
const { desktopSkipReason, findWindows } = require('./helpers/desktop');
const {
  checkKeepOnTop, widgetOf, pressUntil, waitWindow, pressKeyUntil, positions, assertInOrder, startRealRun, skippedForPort, runSuite,
} = require('./helpers/e2e_suite');

const GEMINI = EDITIONS.gemini;
const skip = realSkipReason(['gemini']) || desktopSkipReason();
const CONV_ID = 'f877b2fae00b938b';
const THREAD_ID = '5555666677778888';
const CONV = `https://gemini.google.com/app/${CONV_ID}`;
const THREAD_TURNS = 8;
const THREAD = `https://gemini.google.com/app/${THREAD_ID}?turns=${THREAD_TURNS}&batch=3`;
const OLD_ID = '829340ea21df78de';
const OLD = `https://gemini.google.com/app/${OLD_ID}`;
const PAGES = { [CONV_ID]: 'gemini_2026_page.html', [THREAD_ID]: 'gemini_thread.html', [OLD_ID]: 'gemini_2025_page.html' };
const TITLE = 'Mean of a list';
const THINKING = 'The user wants a mean.';
// Something of each message of the conversation, in order.
const MESSAGES = [
  'How do I compute the mean of a list?', 'Use **statistics.mean**',
  'And in the shell? Then draw it.', 'Like this:',
  'Research the history of sourdough.', 'Here is your report.', '# Sourdough: a history',
];
const NEW_PROMPT = 'And the median?';
const NEW_ANSWER = 'Use statistics.median.';

// The text of every `<code class="language-<lang>">` element of an HTML
// document (the saved page colours code with spans).
function htmlCode(html, lang) {
  const entities = { '&lt;': '<', '&gt;': '>', '&quot;': '"', '&#39;': "'", '&amp;': '&' };
  return [...html.matchAll(new RegExp(`<code class="language-${lang}">([^]*?)</code>`, 'g'))]
    .map((m) => m[1].replace(/<[^>]*>/g, '').replace(/&(?:lt|gt|quot|#39|amp);/g, (e) => entities[e]));
}

function defineSuite() {
  test('the Gemini extension with the real kivo-gemini and kivo-nmh, started as a user starts them', { skip, timeout: 600000 }, async (t) => {
    if (await skippedForPort(t, GEMINI.defaultPort)) return;
    const { run, x, manifest, conn, ctx, traffic, step } = await startRealRun(t, { edition: 'gemini', settings: { OUTPUT_FORMAT: ['html', 'md', 'txt'], CRASH_BUFFER_ENABLED: true } });
    assert.equal(manifest.name, GEMINI.hostName);
    assert.equal(manifest.path, KIVO_NMH);
    assert.deepEqual(manifest.allowed_origins, [`chrome-extension://${GEMINI.extensionId}/`]);
    assert.equal(conn.host, '127.0.0.1');
    assert.equal(conn.port, GEMINI.defaultPort, 'kivo-gemini listens on its default port');

    const site = await routeGeminiSite(ctx, { pages: PAGES });

    let page = await ctx.newPage();
    const widget = () => widgetOf(page);
    const savedTimes = (n) => ['html', 'md', 'txt'].every((f) => run.saved(f).length === n);
    const allSaved = (n) => until(() => savedTimes(n), `save number ${n}`, 60000);
    const read = (n) => Object.fromEntries(['html', 'md', 'txt'].map((f) => [f, fs.readFileSync(run.saved(f)[n], 'utf8')]));
    await page.goto(CONV);

    await t.test('the Gemini extension finds kivo-gemini through kivo-nmh and talks to it', step(async () => {
      await widget().online();
      const status = await traffic.waitForEvent('status', (b) => b.payload.pageState === 'ready' && b.payload.url === CONV, 'a "ready" status', 20000);
      assert.deepEqual(status.body.source, { url: CONV, title: TITLE, project: null });
      assert.equal(await page.locator('[data-kivo-widget] button[data-action]').count(), 5);
      const before = traffic.polls().length;
      await until(() => traffic.polls().length - before >= 3, 'three polls in 3 s', 3000);
      for (const r of traffic.log) {
        assert.equal(r.port, conn.port, `${r.method} ${r.route} went to port ${r.port}`);
        if (r.method === 'POST') assert.deepEqual([r.route, r.body.token, r.status], ['/event', conn.token, 202], `"${r.body.event}"`);
        else assert.deepEqual([r.route, r.query.get('token'), r.status], ['/command/next', conn.token, 200]);
      }
      assert.match(run.log(), /external_extension_mode[^\n]*True/);
      // The other editions were left alone.
      for (const other of ['chatgpt', 'claude']) assert.equal(fs.existsSync(path.join(run.toolDirOf(other), 'extension_bridge.json')), false, other);
    }));

    await t.test('save writes the page: text, code, formulas, table, sources, Deep Research report and pictures; no thinking', step(async () => {
      await page.waitForFunction(() => document.getElementById('generated').complete);
      const since = traffic.log.length;
      await widget().button('save').click();
      await allSaved(1);
      const open = traffic.events('widget_save_open', since);
      assert.equal(open.length, 1);
      assert.equal(open[0].status, 202);
      const debug = open[0].body.payload.snapshot.debug;
      assert.equal(debug.parser, 'dom', 'the data call was refused: the page was read');
      assert.ok(debug.apiError, 'the reason the data call gave is noted');
      assert.match(run.log(), /Using bridge snapshot for save\nContext:\n\s+message_count: 6\n\s+parser: dom\n\s+api_error: \S/, 'the log says the page was read, and why');
      // The upload came through the extension's worker.
      assert.ok(site.pictures.includes('https://lh3.google.com/u/0/d/upload-graph=s512'), site.pictures.join('\n'));

      for (const f of ['html', 'md', 'txt']) assert.ok(run.saved(f)[0].endsWith(`_${TITLE}.${f}`), run.saved(f)[0]);
      const { html, md, txt } = read(0);
      assertInOrder(md, MESSAGES, 'the Markdown file');
      assertInOrder(txt, MESSAGES, 'the text file');
      assertInOrder(html, ['How do I compute the mean of a list?', 'Use <strong>statistics.mean</strong>', 'Like this:', 'Here is your report.', 'Sourdough: a history'], 'the HTML file');
      for (const [name, doc] of Object.entries({ html, md, txt })) {
        assert.ok(!doc.includes(THINKING), `${name}: the thinking`);
        assert.ok(!doc.includes('You said'), `${name}: the hidden label`);
        assert.ok(!doc.includes('Export to Sheets') && !doc.includes('docs.python.org</'), `${name}: page furniture`);
      }

      const code = 'import statistics\nprint(statistics.mean([1, 2, 3]))';
      assert.ok(md.includes('```python\n' + code + '\n```'), md);
      assert.ok(htmlCode(html, 'python').includes(code), JSON.stringify(htmlCode(html, 'python')));
      positions(txt, [code], 'the text file');
      // The shell block has no language: its header held only a copy label.
      assert.ok(md.includes("```\necho '1 2 3' | awk '{print ($1+$2+$3)/3}'\n```"), md);

      positions(md, ['\\bar{x} = \\frac{1}{n}\\sum x_i', '$$\n\\sigma^2 = E[(X-\\mu)^2]\n$$'], 'the Markdown file');
      assert.match(html, /<annotation encoding="application\/x-tex">\\sigma\^2 = E\[\(X-\\mu\)\^2\]<\/annotation>/);
      assert.ok(md.includes('| Input | Mean |\n| --- | --- |\n| [1, 2, 3] | 2 |'), md);
      assert.ok(md.includes('- [Mean - Wikipedia](https://en.wikipedia.org/wiki/Mean)'), md);
      assertInOrder(md, ['Bread rose with wild yeast [1].', '1. [Ancient bread](https://example.org/ancient-bread)', '2. [Starter lore](https://bakers.example.com/lore)'], 'the report');

      // Both pictures are inside the HTML file and files beside the Markdown: the upload
      // fetched by the worker, the generated one copied off the page.
      const mdPath = run.saved('md')[0];
      const folder = `${path.basename(mdPath, '.md')}_files/`;
      const shown = [...md.matchAll(/!\[[^\]]*\]\(([^)\s]+)\)/g)].map((m) => decodeURIComponent(m[1]));
      assert.equal(shown.length, 2, md);
      for (const s of shown) assert.ok(s.startsWith(folder), s);
      assert.ok(fs.readFileSync(path.join(path.dirname(mdPath), shown[0])).equals(TINY_PNG), 'the upload is a file beside the Markdown');
      assert.ok(fs.readFileSync(path.join(path.dirname(mdPath), shown[1])).subarray(0, 8).equals(TINY_PNG.subarray(0, 8)), 'the generated picture is a PNG beside the Markdown');
      assert.ok(html.includes(`src="data:image/png;base64,${TINY_PNG.toString('base64')}"`), 'the upload is in the HTML file');
    }));

    await t.test('realtime capture follows an answer while it is written, and its Save key saves', step(async () => {
      let since = traffic.log.length;
      const realtime = (pred) => traffic.events('snapshot', since).find((e) => e.body.payload.debug.captureSource === 'realtime' && pred(e.body.payload.messages));
      const waitRealtime = (pred, what) => until(() => realtime(pred), what, 20000);
      await pressUntil(widget().button('realtime'), () => realtime((m) => m.length === 6), 'a realtime snapshot of the six messages');
      assert.equal(await widget().pressed('realtime'), true);
      const win = await waitWindow(x.display, 'Realtime Capture', 'the realtime window');

      since = traffic.log.length;
      await page.evaluate((prompt) => {
        const box = document.createElement('div');
        box.className = 'conversation-container';
        box.id = 'e5f6071829304152';
        box.innerHTML = '<user-query><div class="query-text"><span class="cdk-visually-hidden">You said</span><p class="query-text-line"></p></div></user-query>' +
          '<model-response><structured-content-container><message-content><div class="markdown markdown-main-panel" aria-busy="true"><p>Use stat</p></div></message-content></structured-content-container></model-response>';
        box.querySelector('.query-text-line').textContent = prompt;
        document.querySelector('infinite-scroller').appendChild(box);
      }, NEW_PROMPT);
      await waitRealtime((m) => m.length === 8 && m[7].text === 'Use stat', 'the answer being written in the capture');
      await until(() => run.journalHolds(NEW_PROMPT), 'the journal to hold the new prompt', 10000);

      since = traffic.log.length;
      await page.evaluate((text) => {
        const panel = document.querySelector('#e5f6071829304152 .markdown');
        panel.querySelector('p').textContent = text;
        panel.setAttribute('aria-busy', 'false');
      }, NEW_ANSWER);
      await waitRealtime((m) => m.length === 8 && m[7].text === NEW_ANSWER, 'the finished answer in the capture');
      assert.equal(run.saved('md').length, 1, 'nothing is saved before Save is pressed');

      await pressKeyUntil(x.display, win, 'Return', () => savedTimes(2), 'save number 2');
      const { md } = read(1);
      assertInOrder(md, [...MESSAGES, NEW_PROMPT, NEW_ANSWER], 'the realtime Markdown file');
      await until(async () => !(await widget().pressed('realtime')), 'the capture to stop', 15000);
      assert.ok(traffic.events('widget_toggle_realtime').every((e) => e.status === 202));
    }));

    await t.test('a scroll snapshot of a long thread, walked up as older turns load, saves every message once, in order', step(async () => {
      await page.goto(THREAD);
      await widget().online();
      const since = traffic.log.length;
      const batches = () => traffic.events('dom_messages', since);
      const first = await pressUntil(widget().button('scroll_snap'), () => batches()[0], 'the first batch');
      assert.equal(first.status, 202);
      const total = THREAD_TURNS * 2;
      assert.deepEqual(first.body.payload.messages.map((m) => m.text), Array.from({ length: 6 }, (_, i) => threadText(total - 6 + i)));
      const win = await waitWindow(x.display, 'Scroll & Snap', 'the scroll-snapshot window');

      // The user scrolls to the top, waits for the older turns, scrolls down a
      // little and up again; the window asks for what the page shows every few seconds.
      const holds = (e, n) => e.body.payload.messages.length === n;
      for (let loads = 0; ; loads++) {
        await page.evaluate(() => { document.getElementById('scroller').scrollTop = 0; });
        await page.waitForFunction((n) => window.__thread.loads > n || window.__thread.loaded === window.__thread.total, loads);
        const loaded = await page.evaluate(() => window.__thread.loaded);
        const at = traffic.log.length;
        await until(() => traffic.events('dom_messages', at).find((e) => holds(e, loaded * 2)), `a batch of ${loaded * 2} messages`, 20000);
        if (loaded === THREAD_TURNS) break;
        await page.evaluate(() => { document.getElementById('scroller').scrollTop = 300; });
      }
      const last = batches().at(-1).body.payload.messages;
      assert.deepEqual(last.map((m) => m.text), Array.from({ length: total }, (_, i) => threadText(i)));
      const taken = batches().length;
      await until(() => batches().length > taken, 'the window to take the last batch', 20000);
      await pressKeyUntil(x.display, win, 'Return', () => savedTimes(3), 'save number 3');
      const mdPath = run.saved('md')[2];
      assert.ok(mdPath.endsWith('_Sourdough starter, day by day.md'), mdPath);
      const md = fs.readFileSync(mdPath, 'utf8');
      const texts = Array.from({ length: total }, (_, i) => threadText(i));
      assertInOrder(md, texts, 'the scroll-snapshot Markdown file');
      for (const text of texts) assert.equal(md.split(text).length - 1, 1, `${JSON.stringify(text)} is saved once`);
    }));

    await t.test('the keep-on-top button flips the setting and the widget shows it', step(async () => {
      await checkKeepOnTop(run, widget);
    }));

    await t.test('with the settings window open a save press is answered busy, and closing the tab ends kivo-gemini', step(async () => {
      const settingsWindow = '^KIVO for Gemini Settings$';
      await pressUntil(widget().button('settings'), () => findWindows(x.display, settingsWindow)[0], 'the settings window');
      const saves = run.saved('md').length;
      await widget().button('save').click();
      await until(async () => (await widget().notice().getAttribute('data-kind').catch(() => null)) === 'busy_window_open', 'the busy notice in the widget', 20000);
      assert.equal(run.saved('md').length, saves, 'nothing saved while the settings window is open');

      const since = traffic.log.length;
      await page.close();
      const exit = await run.waitExit(30000);
      assert.ok(exit, 'kivo-gemini still runs 30 s after the tab closed');
      assert.deepEqual({ code: exit.code, signal: exit.signal }, { code: 0, signal: null });
      assert.equal(fs.existsSync(run.connectionFile), false, 'the connection file is removed');
      assert.deepEqual(findWindows(x.display, settingsWindow), [], 'the settings window closed');
      const closed = traffic.events('tab_closed', since);
      assert.equal(closed.length, 1);
      assert.equal(closed[0].body.payload.url, THREAD);
    }));

    await t.test('the next press starts kivo-gemini through the host; with KEEP_REASONING on the thinking is saved', step(async () => {
      const settingsFile = path.join(run.toolDir, 'settings.json');
      fs.writeFileSync(settingsFile, JSON.stringify({ ...JSON.parse(fs.readFileSync(settingsFile, 'utf8')), KEEP_REASONING: true }));
      page = await ctx.newPage();
      await page.goto(CONV);
      await until(async () => (await page.locator('[data-kivo-widget]').count()) === 1, 'the widget', 20000);
      await page.waitForFunction(() => document.getElementById('generated').complete);
      await widget().button('save').click();
      await allSaved(4);
      const started = await until(() => run.runningPid(), 'the kivo-gemini the host started', 10000);
      assert.notEqual(started, run.proc.pid);
      assert.ok(isKivo(started, GEMINI.bin), 'the host started kivo-gemini');
      assert.equal(fs.readFileSync(`/proc/${started}/environ`, 'utf8').split('\0').includes('KIVO_SPAWNED_BY_NMH=1'), true);

      const { html, md, txt } = read(3);
      assert.match(html, new RegExp(`<details class="reasoning">(?:(?!</details>)[^])*${THINKING.replace('.', '\\.')}`));
      assertInOrder(md, ['How do I compute the mean of a list?', THINKING, 'Use **statistics.mean**'], 'the Markdown file');
      assertInOrder(txt, ['How do I compute the mean of a list?', THINKING, 'Use **statistics.mean**'], 'the text file');
    }));

    await t.test('a page of the markup before the May 2026 redesign is saved too, titled from the sidebar', step(async () => {
      await page.goto(OLD);
      await until(async () => (await page.locator('[data-kivo-widget]').count()) === 1, 'the widget', 20000);
      const before = run.saved('md').length;
      // A press while the previous save is still being finished is dropped; press until it saves.
      await pressUntil(widget().button('save'), () => savedTimes(before + 1), `save number ${before + 1}`);
      for (const f of ['html', 'md', 'txt']) assert.ok(run.saved(f)[before].endsWith(`_${TITLE}.${f}`), run.saved(f)[before]);
      const { html, md, txt } = read(before);
      const said = ['How do I compute the mean of a list?', 'Show me code.', THINKING, 'Use **statistics.mean**', 'And in the shell? Then draw it.', 'Like this:'];
      assertInOrder(md, said, 'the Markdown file');
      assertInOrder(txt, said, 'the text file');
      assert.ok(!md.includes('You said') && !md.includes('Copy'), md);
      assert.ok(md.includes('```python\nimport statistics'), md);
      assert.ok(md.includes("```\necho '1 2 3'"), 'a copy label is no language');
      positions(md, ['\\bar{x} = \\frac{1}{n}\\sum x_i', '$$\n\\sigma^2 = E[(X-\\mu)^2]\n$$'], 'the Markdown file');
      assert.match(html, /<details class="reasoning">/);
      assert.ok(htmlCode(html, 'python').some((c) => c.startsWith('import statistics')), 'coloured code in the HTML file');
    }));
  });
}

runSuite(__filename, { skip, timeoutMs: 600000 }, defineSuite);
