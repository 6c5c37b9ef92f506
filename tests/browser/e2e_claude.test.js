'use strict';
// The Claude edition's whole chain with nothing faked on KIVO's side and
// nothing set that a user would not set: the assembled Claude extension in
// headless Chromium on fixture pages served at claude.ai's addresses, with
// the service's API (organisations, chat_conversations with tree=True, file
// previews) answered in the service's shapes to the signed-in browser only;
// kivo-nmh registered by its own install command; the real kivo-claude
// started as a user starts it, on its default port, with its windows on a
// real X display (Xvfb) where the test presses their keys.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { fixture } = require('./helpers/browser');
const { realSkipReason, until, isKivo, EDITIONS, KIVO_NMH } = require('./helpers/real_kivo');
const { desktopSkipReason, findWindows } = require('./helpers/desktop');
const {
  checkKeepOnTop, widgetOf, pressUntil, waitWindow, pressKeyUntil, positions, assertInOrder, startRealRun, skippedForPort, runSuite,
} = require('./helpers/e2e_suite');

const CLAUDE = EDITIONS.claude;
const skip = realSkipReason(['claude']) || desktopSkipReason();
const ORG = 'a0a0a0a0-0000-4000-8000-00000000000a';
const SESSION = { name: 'sessionKey', value: 'sk-ant-sid01-e2e' };
const CONV_ID = '33333333-2222-4333-8444-555555555555';
const THREAD_ID = '55555555-2222-4333-8444-555555555555';
const CONV = `https://claude.ai/chat/${CONV_ID}`;
// A virtualised thread of twelve messages: the page mounts about three at a time.
const THREAD_LENGTH = 12;
const THREAD = `https://claude.ai/chat/${THREAD_ID}?messages=${THREAD_LENGTH}`;
const PAGES = { [CONV_ID]: 'claude/g4_page.html', [THREAD_ID]: 'claude/g4_thread.html' };
const TITLE = 'Mean of a list';
const PICTURE = 'f1f1f1f1-0000-4000-8000-000000000001';
const TINY_PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAIAAAAmkwkpAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAAABJRU5ErkJggg==', 'base64');
const mid = (n) => `0196a000-0000-7000-8000-${String(n).padStart(12, '0')}`;
const THINKING = 'The user wants a mean.';
const ARTIFACT = { title: 'Mean helper', file: 'Mean_helper.py', body: 'def mean(xs):\n    return sum(xs) / len(xs)\n' };
// Something of each message of the conversation, in order.
const MESSAGES = ['How do I compute the mean of a list?', 'Use **statistics.mean**', 'Thanks!', "You're welcome. You wrote:", 'Call it with a list.'];
// The turn the realtime test streams onto the page.
const NEW_PROMPT = 'And the median?';
const NEW_ANSWER = 'Use statistics.median.';
const NEW_THINKING = 'Median thought.';
// Message i of the virtualised thread, as the page shows it.
const threadText = (i) => (i % 2 === 0 ? `Question ${i / 2 + 1}: how is the starter on day ${i / 2 + 1}?` : `Answer ${(i + 1) / 2}: feed it twice on day ${(i + 1) / 2}.`);

// The API's conversation of g4_page.html, its last answer making an
// artifact; `extended` adds the turn the realtime test streams.
function apiConversation(extended) {
  const conv = JSON.parse(fixture('claude/api_conversation.json'));
  const last = conv.chat_messages.find((m) => m.uuid === mid(4));
  last.content.push(
    { type: 'tool_use', id: 'toolu_e2e1', name: 'artifacts', input: { id: 'mean-helper', command: 'create', type: 'application/vnd.ant.code', language: 'python', title: ARTIFACT.title, content: ARTIFACT.body, version_uuid: 'v1' }, message: null, integration_name: null, display_content: null },
    { type: 'tool_result', tool_use_id: 'toolu_e2e1', name: 'artifacts', content: [{ type: 'text', text: 'OK' }], is_error: false },
    { type: 'text', text: 'Call it with a list.', citations: [] },
  );
  if (extended) {
    const at = '2026-11-02T09:20:00.000000+00:00';
    const base = { created_at: at, updated_at: at, text: '', truncated: false, attachments: [], files: [], files_v2: [], sync_sources: [] };
    conv.chat_messages.push(
      { ...base, uuid: mid(6), parent_message_uuid: mid(4), sender: 'human', index: 4, content: [{ type: 'text', text: NEW_PROMPT, citations: [] }] },
      { ...base, uuid: mid(7), parent_message_uuid: mid(6), sender: 'assistant', index: 5, stop_reason: 'end_turn', content: [
        { type: 'thinking', thinking: NEW_THINKING, summaries: [], cut_off: false },
        { type: 'text', text: NEW_ANSWER, citations: [] },
      ] });
    conv.current_leaf_message_uuid = mid(7);
  }
  return JSON.stringify(conv);
}

// claude.ai: the pages, and the API answering only requests that carry the
// session cookie, as the service does. `site.requests` lists the API
// requests with whether they carried it.
async function claudeSite(ctx, site) {
  await ctx.route('**/*', async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    if (url.hostname === '127.0.0.1') return route.continue();
    if (url.hostname !== 'claude.ai') return route.fulfill({ status: 404, body: '' });
    if (req.isNavigationRequest()) {
      const page = PAGES[url.pathname.split('/')[2]];
      return page ? route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: fixture(page) }) : route.fulfill({ status: 404, body: '' });
    }
    if (!url.pathname.startsWith('/api/')) return route.fulfill({ status: 404, body: '' });
    const cookie = (await req.allHeaders()).cookie || '';
    const signedIn = cookie.split(/;\s*/).includes(`${SESSION.name}=${SESSION.value}`);
    site.requests.push({ path: url.pathname + url.search, signedIn });
    const json = (status, body) => route.fulfill({ status, contentType: 'application/json', body: typeof body === 'string' ? body : JSON.stringify(body) });
    if (!signedIn) return json(403, { type: 'error', error: { type: 'permission_error', message: 'Invalid authorization' } });
    if (url.pathname === `/api/${ORG}/files/${PICTURE}/preview` || url.pathname === `/api/${ORG}/files/${PICTURE}/thumbnail`) {
      return route.fulfill({ status: 200, contentType: 'image/png', body: TINY_PNG });
    }
    if (url.pathname === '/api/organizations') return json(200, [{ uuid: ORG, name: 'Personal' }]);
    if (url.pathname === `/api/organizations/${ORG}/chat_conversations/${CONV_ID}` && url.search === '?tree=True&rendering_mode=messages&render_all_tools=true') {
      return json(200, apiConversation(site.extended));
    }
    return json(404, { type: 'error', error: { type: 'not_found_error', message: 'Not found' } });
  });
}

// Appends transcript rows shaped like the page's own; answers until told otherwise still stream.
async function addRows(page, rows) {
  await page.evaluate((list) => {
    const sizer = document.querySelector('[data-testid="transcript-sizer"]');
    for (const r of list) {
      const row = document.createElement('div');
      row.setAttribute('data-testid', 'transcript-row');
      row.setAttribute('data-index', String(r.index));
      row.setAttribute('data-perf-row', r.human ? 'human' : 'assistant');
      row.innerHTML = r.human
        ? `<div data-cds="UserMessage" data-turn-key="${r.key}"><div data-testid="user-message"><p class="whitespace-pre-wrap"></p></div></div>`
        : `<div data-testid="assistant-message" data-is-streaming="true" data-turn-key="${r.key}"><div data-cds="Prose"><div data-perf-reply-text class="standard-markdown"><p></p></div></div></div>`;
      row.querySelector('p').textContent = r.text;
      sizer.appendChild(row);
    }
  }, rows);
}

// The text of every `<code class="language-<lang>">` element of an HTML
// document (the saved page colours code with spans).
function htmlCode(html, lang) {
  const entities = { '&lt;': '<', '&gt;': '>', '&quot;': '"', '&#39;': "'", '&amp;': '&' };
  return [...html.matchAll(new RegExp(`<code class="language-${lang}">([^]*?)</code>`, 'g'))]
    .map((m) => m[1].replace(/<[^>]*>/g, '').replace(/&(?:lt|gt|quot|#39|amp);/g, (e) => entities[e]));
}

function defineSuite() {
  test('the Claude extension with the real kivo-claude and kivo-nmh, started as a user starts them', { skip, timeout: 600000 }, async (t) => {
    if (await skippedForPort(t, CLAUDE.defaultPort)) return;
    const { run, x, manifest, conn, ctx, traffic, step } = await startRealRun(t, { edition: 'claude', settings: { OUTPUT_FORMAT: ['html', 'md', 'txt'], CRASH_BUFFER_ENABLED: true } });
    assert.equal(manifest.name, CLAUDE.hostName);
    assert.equal(manifest.path, KIVO_NMH);
    assert.deepEqual(manifest.allowed_origins, [`chrome-extension://${CLAUDE.extensionId}/`]);
    assert.equal(conn.host, '127.0.0.1');
    assert.equal(conn.port, CLAUDE.defaultPort, 'kivo-claude listens on its default port');

    await ctx.addCookies([
      { name: 'lastActiveOrg', value: ORG, domain: 'claude.ai', path: '/', secure: true },
      { ...SESSION, domain: 'claude.ai', path: '/', secure: true, httpOnly: true, sameSite: 'Lax' },
    ]);
    const site = { extended: false, requests: [] };
    await claudeSite(ctx, site);

    let page = await ctx.newPage();
    const widget = () => widgetOf(page);
    const savedTimes = (n) => ['html', 'md', 'txt'].every((f) => run.saved(f).length === n);
    const allSaved = (n) => until(() => savedTimes(n), `save number ${n}`, 60000);
    const read = (n) => Object.fromEntries(['html', 'md', 'txt'].map((f) => [f, fs.readFileSync(run.saved(f)[n], 'utf8')]));
    await page.goto(CONV);

    await t.test('the Claude extension finds kivo-claude through kivo-nmh and talks to it', step(async () => {
      await widget().online();
      const status = await traffic.waitForEvent('status', (b) => b.payload.pageState === 'ready' && b.payload.url === CONV, 'a "ready" status', 20000);
      assert.deepEqual(status.body.source, { url: CONV, title: TITLE, project: null });
      assert.equal(await page.locator('[data-kivo-widget] button[data-action]').count(), 5);
      const before = traffic.polls().length;
      await until(() => traffic.polls().length - before >= 3, 'three polls in 3 s', 3000);

      // Everything went to kivo-claude's port with its token, and it took every request.
      for (const r of traffic.log) {
        assert.equal(r.port, conn.port, `${r.method} ${r.route} went to port ${r.port}`);
        if (r.method === 'POST') assert.deepEqual([r.route, r.body.token, r.status], ['/event', conn.token, 202], `"${r.body.event}"`);
        else assert.deepEqual([r.route, r.query.get('token'), r.status], ['/command/next', conn.token, 200]);
      }
      assert.match(run.log(), /external_extension_mode[^\n]*True/);
      // The host that the Claude extension called told kivo-claude which browser it serves.
      const announced = await until(() => /Browser announced by its native-messaging host\nContext:\n\s+pid: (\d+)/.exec(run.log()), 'kivo-claude to learn the browser process', 10000);
      const cmdline = fs.readFileSync(`/proc/${announced[1]}/cmdline`, 'utf8').split('\0');
      assert.ok(cmdline.some((a) => a === `--user-data-dir=${run.profile}`), cmdline.join(' '));
      // The ChatGPT edition was left alone.
      assert.equal(fs.existsSync(path.join(run.toolDirOf('chatgpt'), 'extension_bridge.json')), false);
    }));

    await t.test('save writes the API conversation: text, code, math, artifact, attached file and picture; no thinking', step(async () => {
      const since = traffic.log.length;
      site.requests.length = 0;
      await widget().button('save').click();
      await allSaved(1);
      const open = traffic.events('widget_save_open', since);
      assert.equal(open.length, 1);
      assert.equal(open[0].status, 202);
      assert.equal(open[0].body.payload.snapshot.debug.parser, 'api');
      // Conversation and picture came with the page's cookies.
      const asked = (p) => site.requests.find((r) => r.path === p);
      const conversation = asked(`/api/organizations/${ORG}/chat_conversations/${CONV_ID}?tree=True&rendering_mode=messages&render_all_tools=true`);
      const picture = asked(`/api/${ORG}/files/${PICTURE}/preview`);
      assert.ok(conversation && conversation.signedIn, JSON.stringify(site.requests));
      assert.ok(picture && picture.signedIn, JSON.stringify(site.requests));

      for (const f of ['html', 'md', 'txt']) assert.ok(run.saved(f)[0].endsWith(`_${TITLE}.${f}`), run.saved(f)[0]);
      const { html, md, txt } = read(0);
      assertInOrder(md, MESSAGES, 'the Markdown file');
      assertInOrder(txt, MESSAGES, 'the text file');
      assertInOrder(html, ['How do I compute the mean of a list?', 'Use <strong>statistics.mean</strong>', 'Thanks!', 'You wrote:', 'Call it with a list.'], 'the HTML file');
      for (const [name, doc] of Object.entries({ html, md, txt })) {
        // The answer the user regenerated is on another branch; the thinking stays out by default.
        assert.ok(!doc.includes('An older answer that was regenerated.'), `${name}: the regenerated answer`);
        assert.ok(!doc.includes(THINKING) && !doc.includes('Thinking about the mean'), `${name}: the thinking`);
      }

      // A code block keeps its lines and language.
      const code = 'import statistics\nprint(statistics.mean([1, 2, 3]))';
      assert.ok(md.includes('```python\n' + code + '\n```'), md);
      positions(txt, [code], 'the text file');
      assert.ok(htmlCode(html, 'python').includes(code), JSON.stringify(htmlCode(html, 'python')));

      // Formulas keep their TeX; the HTML file shows them as MathML (typeset by the extension)
      // carrying it.
      const tex = ['\\bar{x} = \\frac{1}{n}\\sum x_i', '\\sigma^2 = E[(X-\\mu)^2]'];
      positions(md, tex.map((f) => `$$\n${f}\n$$`), 'the Markdown file');
      positions(txt, tex, 'the text file');
      const formulas = [...html.matchAll(/<math display="block">((?:(?!<\/math>)[^])*)<\/math>/g)].map((m) => m[1]);
      assert.equal(formulas.length, 2, 'two formulas in the HTML file');
      formulas.forEach((f, i) => {
        assert.ok(f.includes(`<annotation encoding="application/x-tex">${tex[i]}</annotation>`), f);
        assert.match(f, /<m(?:i|o|n|over|sup)\b/, 'the formula is drawn');
      });

      // The artifact is a titled block where it was made; the Markdown file links its body,
      // written as a file into the folder named after the document.
      const artifact = new RegExp(`<div class="artifact"><div class="artifact-head"><span class="artifact-title">${ARTIFACT.title}</span><span class="artifact-file">${ARTIFACT.file}</span></div>((?:(?!</pre>)[^])*</pre>)`).exec(html);
      assert.ok(artifact, 'the artifact is a titled block in the HTML file');
      assert.deepEqual(htmlCode(artifact[1], 'python'), [ARTIFACT.body.trimEnd()]);
      assertInOrder(txt, [`${ARTIFACT.title} (${ARTIFACT.file})`, ARTIFACT.body.trim(), 'Call it with a list.'], 'the text file');
      const mdPath = run.saved('md')[0];
      const folder = `${path.basename(mdPath, '.md')}_files/`;
      const link = new RegExp(`\\*\\*${ARTIFACT.title}\\*\\*\\n\\n\\[${ARTIFACT.file.replace('_', '\\\\?_')}\\]\\(([^)\\s]+)\\)`).exec(md);
      assert.ok(link, md);
      assert.equal(decodeURIComponent(link[1]), folder + ARTIFACT.file);
      assert.equal(fs.readFileSync(path.join(path.dirname(mdPath), folder, ARTIFACT.file), 'utf8'), ARTIFACT.body);
      assertInOrder(md, ["You're welcome. You wrote:", `**${ARTIFACT.title}**`, 'def mean(xs):', 'Call it with a list.'], 'the Markdown file');

      // The attached file's text is a collapsible block of its message.
      assert.match(html, /<details class="attached-file"><summary><span class="attached-name">notes\.txt<\/span>(?:(?!<\/details>)[^])*<pre class="attached-text">1, 2, 3\n?<\/pre>/);
      assert.match(md, /notes\.txt[^\n]*\n(?:>[^\n]*\n)*> *1, 2, 3/);
      assert.match(txt, /\[[^\]\n]*notes\.txt[^\]\n]*\]\n {4}1, 2, 3/);
      assertInOrder(md, ['How do I compute the mean of a list?', 'notes.txt', 'Use **statistics.mean**'], 'the Markdown file');

      // The picture is inside the HTML file and a file beside the Markdown.
      assert.ok(html.includes(`src="data:image/png;base64,${TINY_PNG.toString('base64')}"`), 'the picture is in the HTML file');
      const shown = [...md.matchAll(/!\[[^\]]*\]\(([^)\s]+)\)/g)].map((m) => decodeURIComponent(m[1]));
      assert.equal(shown.length, 1, md);
      assert.ok(shown[0].startsWith(folder), shown[0]);
      assert.ok(fs.readFileSync(path.join(path.dirname(mdPath), shown[0])).equals(TINY_PNG), 'the picture is a file beside the Markdown');
      assert.ok(txt.includes('graph.png'));
    }));

    await t.test('realtime capture follows a streaming answer, takes the finished one from the API, and its Save key saves', step(async () => {
      let since = traffic.log.length;
      const realtime = (pred) => traffic.events('snapshot', since).find((e) => e.body.payload.debug.captureSource === 'realtime' && pred(e.body.payload.messages));
      const waitRealtime = (pred, what) => until(() => realtime(pred), what, 20000);
      await pressUntil(widget().button('realtime'), () => realtime((m) => m.length === 4), 'a realtime snapshot of the four messages');
      assert.equal(await widget().pressed('realtime'), true);
      const win = await waitWindow(x.display, 'Realtime Capture', 'the realtime window');

      since = traffic.log.length;
      await addRows(page, [
        { index: 4, human: true, key: mid(6), text: NEW_PROMPT },
        { index: 5, human: false, key: `${mid(6)}-hub-reply`, text: 'Use stat' },
      ]);
      await waitRealtime((m) => m.length === 6 && m[5].text === 'Use stat', 'the streaming answer in the capture');
      await until(() => run.journalHolds(NEW_PROMPT), 'the journal to hold the new prompt', 10000);

      // The answer finishes: the API has it now, with its thinking.
      site.extended = true;
      since = traffic.log.length;
      await page.evaluate((text) => {
        const answer = document.querySelector('[data-index="5"] [data-testid="assistant-message"]');
        answer.querySelector('p').textContent = text;
        answer.setAttribute('data-is-streaming', 'false');
      }, NEW_ANSWER.replace(/\.$/, ''));
      const done = await waitRealtime((m) => m.length === 6 && m[5].msg_id === mid(7), 'the finished answer from the API');
      assert.match(done.body.payload.messages[5].text, /Use statistics\.median\./);
      assert.match(done.body.payload.messages[5].reasoning, /Median thought\./);
      assert.equal(run.saved('md').length, 1, 'nothing is saved before Save is pressed');

      await pressKeyUntil(x.display, win, 'Return', () => savedTimes(2), 'save number 2');
      const { md } = read(1);
      assertInOrder(md, [...MESSAGES, NEW_PROMPT, NEW_ANSWER], 'the realtime Markdown file');
      assert.ok(!md.includes(NEW_THINKING), 'no thinking without KEEP_REASONING');
      await until(async () => !(await widget().pressed('realtime')), 'the capture to stop', 15000);
      assert.ok(traffic.events('widget_toggle_realtime').every((e) => e.status === 202));
    }));

    await t.test('a scroll snapshot of a virtualised thread saves every message once, in order', step(async () => {
      site.extended = false;
      await page.goto(THREAD);
      await widget().online();
      await page.waitForFunction((n) => window.__thread && window.__thread.hi === n, THREAD_LENGTH);
      const since = traffic.log.length;
      const batches = () => traffic.events('dom_messages', since);
      const first = await pressUntil(widget().button('scroll_snap'), () => batches()[0], 'the first batch');
      assert.equal(first.status, 202);
      assert.deepEqual(first.body.payload.messages.map((m) => m.text), [9, 10, 11].map(threadText));
      const win = await waitWindow(x.display, 'Scroll & Snap', 'the scroll-snapshot window');

      // The user scrolls to the top, then down half a screen at a time; the
      // window asks for what the page shows every few seconds.
      const hasRows = (e, lo, hi) => Array.from({ length: hi - lo }, (_, k) => threadText(lo + k)).every((text) => e.body.payload.messages.some((m) => m.text === text));
      for (let top = 0; ; top += 300) {
        const renders = await page.evaluate((y) => { document.getElementById('scroller').scrollTop = y; return window.__thread.renders; }, top);
        await page.waitForFunction((n) => window.__thread.renders > n, renders);
        const { lo, hi } = await page.evaluate(() => ({ lo: window.__thread.lo, hi: window.__thread.hi }));
        const at = traffic.log.length;
        await until(() => traffic.events('dom_messages', at).find((e) => hasRows(e, lo, hi)), `a batch with messages ${lo}-${hi - 1}`, 20000);
        if (hi === THREAD_LENGTH) break;
      }
      const last = batches().at(-1).body.payload.messages;
      assert.deepEqual(last.map((m) => m.text), Array.from({ length: THREAD_LENGTH }, (_, i) => threadText(i)));
      // The window asks for the next batch once it took the one before.
      const taken = batches().length;
      await until(() => batches().length > taken, 'the window to take the last batch', 20000);
      await pressKeyUntil(x.display, win, 'Return', () => savedTimes(3), 'save number 3');
      const mdPath = run.saved('md')[2];
      assert.ok(mdPath.endsWith('_Sourdough starter, day by day.md'), mdPath);
      const md = fs.readFileSync(mdPath, 'utf8');
      const texts = Array.from({ length: THREAD_LENGTH }, (_, i) => threadText(i));
      assertInOrder(md, texts, 'the scroll-snapshot Markdown file');
      for (const text of texts) assert.equal(md.split(text).length - 1, 1, `${JSON.stringify(text)} is saved once`);
    }));

    await t.test('the keep-on-top button flips the setting and the widget shows it', step(async () => {
      await checkKeepOnTop(run, widget);
    }));

    await t.test('with the settings window open a save press is answered busy, and closing the tab ends kivo-claude', step(async () => {
      const settingsWindow = '^KIVO for Claude Settings$';
      await pressUntil(widget().button('settings'), () => findWindows(x.display, settingsWindow)[0], 'the settings window');
      const saves = run.saved('md').length;
      await widget().button('save').click();
      await until(async () => (await widget().notice().getAttribute('data-kind').catch(() => null)) === 'busy_window_open', 'the busy notice in the widget', 20000);
      assert.match(run.log(), /Widget press answered busy: a window is open\nContext:\n\s+event: widget_save_open/);
      assert.equal(run.saved('md').length, saves, 'nothing saved while the settings window is open');

      const since = traffic.log.length;
      await page.close();
      const exit = await run.waitExit(30000);
      assert.ok(exit, 'kivo-claude still runs 30 s after the tab closed');
      assert.deepEqual({ code: exit.code, signal: exit.signal }, { code: 0, signal: null });
      assert.equal(fs.existsSync(run.connectionFile), false, 'the connection file is removed');
      assert.deepEqual(findWindows(x.display, settingsWindow), [], 'the settings window closed');
      const closed = traffic.events('tab_closed', since);
      assert.equal(closed.length, 1);
      assert.equal(closed[0].body.payload.url, THREAD);
    }));

    await t.test('the next press starts kivo-claude through the host; with KEEP_REASONING on the thinking is saved', step(async () => {
      // The user turned the option on in an earlier session.
      const settingsFile = path.join(run.toolDir, 'settings.json');
      fs.writeFileSync(settingsFile, JSON.stringify({ ...JSON.parse(fs.readFileSync(settingsFile, 'utf8')), KEEP_REASONING: true }));
      page = await ctx.newPage();
      await page.goto(CONV);
      await until(async () => (await page.locator('[data-kivo-widget]').count()) === 1, 'the widget', 20000);
      await widget().button('save').click();
      await allSaved(4);
      const started = await until(() => run.runningPid(), 'the kivo-claude the host started', 10000);
      assert.notEqual(started, run.proc.pid);
      assert.ok(isKivo(started, CLAUDE.bin), 'the host started kivo-claude');
      assert.equal(fs.readFileSync(`/proc/${started}/environ`, 'utf8').split('\0').includes('KIVO_SPAWNED_BY_NMH=1'), true);

      const { html, md, txt } = read(3);
      assert.match(html, new RegExp(`<details class="reasoning">(?:(?!</details>)[^])*${THINKING.replace('.', '\\.')}`));
      assertInOrder(md, ['How do I compute the mean of a list?', THINKING, 'Use **statistics.mean**'], 'the Markdown file');
      assert.match(md, new RegExp(`^> [^\\n]*${THINKING.replace('.', '\\.')}`, 'm'), 'the thinking is quoted');
      assertInOrder(txt, ['How do I compute the mean of a list?', THINKING, 'Use **statistics.mean**'], 'the text file');
    }));
  });
}

runSuite(__filename, { skip, timeoutMs: 600000 }, defineSuite);
