'use strict';
// The Gemini page reader on fixture pages of both markup generations, served
// at gemini.google.com's own addresses, in headless Chromium without the
// extension around it.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const { chromiumSkipReason, launchPlain, fixture, extensionDir, readerScripts } = require('./helpers/browser');
const { recordProblems } = require('./helpers/records');
const { threadText } = require('./helpers/gemini_site');

const skip = chromiumSkipReason('gemini');
const CONV_ID = 'f877b2fae00b938b';
const CONV = `https://gemini.google.com/app/${CONV_ID}`;
const R1 = 'a1b2c3d4e5f60718';
const R2 = 'b2c3d4e5f6071829';
const R3 = 'c3d4e5f607182930';

// The same conversation in each generation's markup.
const QUESTION = '[[KIVO_IMAGE_0]]\n\n[File: notes.txt]\n\nHow do I compute the mean of a list?\n\nShow me code.';
const ANSWER = [
  'Use **statistics.mean**:',
  '[[KIVO_CODE_BLOCK_0]]',
  'The mean is \\(\\bar{x} = \\frac{1}{n}\\sum x_i\\).',
  '\\[\\sigma^2 = E[(X-\\mu)^2]\\]',
  '| Input | Mean |\n| --- | --- |\n| [1, 2, 3] | 2 |',
  '**Sources**\n\n- [Python statistics docs](https://docs.python.org/3/library/statistics.html)\n- [Mean - Wikipedia](https://en.wikipedia.org/wiki/Mean)',
].join('\n\n');
const REPORT = [
  'Here is your report.',
  '# Sourdough: a history',
  'Bread rose with wild yeast [1]. Bakers kept starters for generations [2].',
  '**Sources**\n\n1. [Ancient bread](https://example.org/ancient-bread) — example.org\n2. [Starter lore](https://bakers.example.com/lore) — bakers.example.com',
].join('\n\n');
const GENERATIONS = [
  {
    file: 'gemini_2025_page.html', name: 'before the May 2026 redesign', url: CONV,
    ids: [`r_${R1}:prompt`, `r_${R1}`, `r_${R2}:prompt`, `r_${R2}`],
    upload: 'https://lh3.googleusercontent.com/u/0/upload-graph=s512',
    picture: (b) => b.src === 'https://lh3.googleusercontent.com/gg/mean-chart=s1024-rj' && !b.data_uri,
  },
  {
    file: 'gemini_2026_page.html', name: 'after the May 2026 redesign', url: `https://gemini.google.com/u/1/app/${CONV_ID}`,
    ids: [`r_${R1}:prompt`, `r_${R1}`, `r_${R2}:prompt`, `r_${R2}`, `r_${R3}:prompt`, `r_${R3}`],
    upload: 'https://lh3.google.com/u/0/d/upload-graph=s512',
    // The blob: address is revoked once shown: the pixels come off the page.
    picture: (b) => /^blob:https:\/\/gemini\.google\.com\//.test(b.src) && /^data:image\/png;base64,/.test(b.data_uri),
  },
];

test('Gemini page reader', { skip, timeout: 180000 }, async (t) => {
  const browser = await launchPlain();
  t.after(() => browser.close());
  // The reader needs neither the parser nor the data call.
  const scripts = skip ? [] : readerScripts('gemini').filter((f) => !/parse/.test(f));

  async function open(file, url = CONV) {
    const page = await browser.newPage({ viewport: { width: 1200, height: 700 } });
    await page.route('**/*', (route) => (route.request().isNavigationRequest()
      ? route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: fixture(file) })
      : route.fulfill({ status: 404, body: '' })));
    await page.goto(url);
    for (const f of scripts) await page.addScriptTag({ path: path.join(extensionDir('gemini'), f) });
    return page;
  }

  const read = (page, settled = false) => page.evaluate((s) => ({
    messages: KIVO_PAGE_READER.readMessages(document),
    state: KIVO_PAGE_READER.detectPageState(document, location, { settled: s }),
    info: KIVO_PAGE_READER.pageInfo(document, location),
    coverage: KIVO_PAGE_READER.pageCoverage(document),
    streaming: KIVO_PAGE_READER.isStreaming(document),
  }), settled);

  for (const g of GENERATIONS) {
    await t.test(`${g.name}: prompts, thinking, code, formulas, table, sources, pictures`, async () => {
      const page = await open(g.file, g.url);
      await page.waitForFunction(() => !document.getElementById('generated') || window.__generatedShown);
      const { messages, state, info, coverage, streaming } = await read(page);
      assert.deepEqual(recordProblems(messages), []);
      assert.equal(state.pageState, 'ready');
      assert.deepEqual(info, { url: g.url, title: 'Mean of a list', project: null, conversationId: CONV_ID, isTemporaryChat: false, route: 'conversation' });
      assert.deepEqual([coverage.complete, streaming], [true, false]);
      assert.deepEqual(messages.map((m) => m.msg_id), g.ids);
      assert.deepEqual(messages.map((m) => m.role), g.ids.map((id) => (id.endsWith(':prompt') ? 'user' : 'assistant')));
      const [question, answer, shell, drawn] = messages;
      // The hidden "You said" / "あなたのプロンプト" label is no part of a prompt.
      assert.equal(question.text, QUESTION);
      assert.deepEqual(question.image_blocks.map((b) => [b.src, b.alt]), [[g.upload, 'graph.png']]);
      assert.equal(shell.text, 'And in the shell? Then draw it.');
      assert.equal(answer.text, ANSWER);
      assert.deepEqual(answer.code_blocks, [{ body: 'import statistics\nprint(statistics.mean([1, 2, 3]))', lang: 'python' }]);
      assert.deepEqual(answer.math.map((f) => [f.tex, f.display]), [['\\bar{x} = \\frac{1}{n}\\sum x_i', false], ['\\sigma^2 = E[(X-\\mu)^2]', true]]);
      assert.equal(answer.reasoning, 'The user wants a mean.\n\nShow statistics.mean.');
      // A header whose only text is the copy button's label names no language.
      assert.equal(drawn.text, 'Like this:\n\n[[KIVO_CODE_BLOCK_0]]\n\n[[KIVO_IMAGE_0]]');
      assert.deepEqual(drawn.code_blocks, [{ body: "echo '1 2 3' | awk '{print ($1+$2+$3)/3}'", lang: '' }]);
      assert.equal(drawn.image_blocks.length, 1);
      assert.ok(g.picture(drawn.image_blocks[0]), JSON.stringify({ ...drawn.image_blocks[0], data_uri: drawn.image_blocks[0].data_uri.slice(0, 40) }));
      assert.deepEqual([drawn.image_blocks[0].gen, drawn.image_blocks[0].title], [true, '']);
      await page.close();
    });
  }

  await t.test('a generated picture whose blob: address is revoked is still read', async () => {
    const page = await open('gemini_2026_page.html');
    await page.waitForFunction(() => window.__generatedShown);
    const fetched = await page.evaluate(() => fetch(window.__generatedShown).then(() => 'fetched', () => 'refused'));
    assert.equal(fetched, 'refused', 'the page revoked the address');
    const { messages } = await read(page);
    const block = messages[3].image_blocks[0];
    const size = await page.evaluate((uri) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve([img.naturalWidth, img.naturalHeight]);
      img.src = uri;
    }), block.data_uri);
    assert.deepEqual(size, [4, 4]);
    await page.close();
  });

  await t.test('Deep Research: the open report with its sources, else a note on how to include it', async () => {
    const page = await open('gemini_2026_page.html');
    let { messages } = await read(page);
    assert.equal(messages[5].text, REPORT);
    assert.deepEqual(recordProblems(messages), []);
    // The panel belongs to the third answer by its jslog, wherever the turn sits.
    await page.evaluate(() => {
      const scroller = document.querySelector('infinite-scroller');
      scroller.appendChild(scroller.firstElementChild.cloneNode(true)).id = 'd4e5f60718293041';
    });
    ({ messages } = await read(page));
    assert.equal(messages[5].text, REPORT);
    assert.equal(messages.length, 8);
    await page.evaluate(() => document.querySelector('immersive-panel').remove());
    ({ messages } = await read(page));
    assert.match(messages[5].text, /^Here is your report\.\n\n\*This answer has a Deep Research report that is not in this save: its report panel was closed\. To include the report, open it \(its card in this answer\), then save again\.\*$/);
    assert.doesNotMatch(messages[1].text, /Deep Research/, 'answers without a report card get no note');
    await page.close();
  });

  await t.test('title: the document title without " - Google Gemini", else the sidebar, else the top bar', async () => {
    const page = await open('gemini_2025_page.html');
    const cases = [
      // [document.title, sidebar row, top bar, expected]
      ['Sourdough notes - Google Gemini', 'Mean of a list', '', 'Sourdough notes'],
      ['Gemini - Sourdough notes', 'Mean of a list', '', 'Sourdough notes'],
      ['Sourdough notes | Gemini', 'Mean of a list', '', 'Sourdough notes'],
      ['Google Gemini', 'Mean of a list', '', 'Mean of a list'],
      ['Google Gemini', '', 'From the top bar', 'From the top bar'],
      ['Google Gemini', '', '', ''],
      ['Gemini - Google Gemini', '', '', ''],
    ];
    for (const [title, sidebar, top, expected] of cases) {
      const got = await page.evaluate(([t1, s, tb]) => {
        document.title = t1;
        const row = document.querySelector('.conversation.selected .conversation-title');
        row.textContent = s;
        let bar = document.querySelector('[data-test-id="conversation-title"]');
        if (!bar) {
          bar = document.createElement('div');
          bar.setAttribute('data-test-id', 'conversation-title');
          document.body.prepend(bar);
        }
        bar.textContent = tb;
        return KIVO_PAGE_READER.pageInfo(document, location).title;
      }, [title, sidebar, top]);
      assert.equal(got, expected, JSON.stringify([title, sidebar, top]));
    }
    await page.close();
  });

  await t.test('still generating: the busy answer panel or the stop button', async () => {
    const page = await open('gemini_2026_page.html');
    const states = await page.evaluate(() => {
      const out = [];
      const panel = document.querySelectorAll('.markdown-main-panel')[1];
      panel.setAttribute('aria-busy', 'true');
      out.push(KIVO_PAGE_READER.isStreaming(document));
      panel.setAttribute('aria-busy', 'false');
      out.push(KIVO_PAGE_READER.isStreaming(document));
      const stop = document.createElement('button');
      stop.className = 'send-button stop';
      stop.innerHTML = '<mat-icon fonticon="stop">stop</mat-icon>';
      document.querySelector('input-area-v2').appendChild(stop);
      out.push(KIVO_PAGE_READER.isStreaming(document));
      return out;
    });
    assert.deepEqual(states, [true, false, true]);
    await page.close();
  });

  await t.test('a long thread shows all of itself only once older turns have loaded at the top', async () => {
    const page = await open('gemini_thread.html', `${CONV}?turns=14&batch=6`);
    let { messages, coverage } = await read(page);
    assert.equal(messages.length, 12);
    assert.equal(messages[0].text, threadText(16));
    assert.equal(coverage.complete, false, 'opened at the bottom');
    // Up to the top, away and back again, until nothing more loads.
    for (let loads = 0; ; loads++) {
      await page.evaluate(() => { document.getElementById('scroller').scrollTop = 0; });
      await page.waitForFunction((n) => window.__thread.loads > n || window.__thread.loaded === window.__thread.total, loads);
      ({ coverage } = await read(page));
      if (await page.evaluate(() => window.__thread.loaded === window.__thread.total)) break;
      assert.equal(coverage.complete, false, 'older turns were added above');
      await page.evaluate(() => { document.getElementById('scroller').scrollTop = 200; });
    }
    await page.evaluate(() => { document.getElementById('scroller').scrollTop = 0; });
    ({ messages, coverage } = await read(page));
    assert.equal(coverage.complete, true);
    assert.deepEqual(messages.map((m) => m.text), Array.from({ length: 28 }, (_, i) => threadText(i)));
    // While a load runs, the page is not complete either.
    const loading = await page.evaluate(() => {
      const bar = document.createElement('mat-progress-bar');
      bar.setAttribute('aria-label', 'Loading conversation');
      bar.style.display = 'block';
      bar.style.height = '4px';
      document.getElementById('progress-slot').appendChild(bar);
      return KIVO_PAGE_READER.pageCoverage(document).complete;
    });
    assert.equal(loading, false);
    await page.close();
  });

  await t.test('routes and page states: conversations under every prefix, new chats, other pages, an unknown layout', async () => {
    const cases = [
      // [path, route, conversation id, page state on the unknown-layout page once settled]
      [`/app/${CONV_ID}`, 'conversation', CONV_ID, 'layout_unrecognised'],
      [`/u/2/app/${CONV_ID}/`, 'conversation', CONV_ID, 'layout_unrecognised'],
      [`/gem/6a6f50987ce9/${CONV_ID}`, 'conversation', CONV_ID, 'layout_unrecognised'],
      [`/u/1/gem/6a6f50987ce9/${CONV_ID.toUpperCase()}`, 'conversation', CONV_ID, 'layout_unrecognised'],
      ['/app', 'home', '', 'content_ready'],
      ['/u/3/app/', 'home', '', 'content_ready'],
      ['/gem/6a6f50987ce9', 'home', '', 'content_ready'],
      ['/', 'home', '', 'content_ready'],
      ['/gems/create', 'other', '', 'unsupported_page'],
      ['/gems/edit/6a6f50987ce9', 'other', '', 'unsupported_page'],
      ['/gems/view', 'other', '', 'unsupported_page'],
      ['/mystuff/documents', 'other', '', 'unsupported_page'],
      ['/search', 'other', '', 'unsupported_page'],
      ['/share/c9cba1e9858a', 'other', '', 'unsupported_page'],
      ['/notebooks/abc', 'other', '', 'unsupported_page'],
    ];
    const page = await open('gemini_unknown_page.html');
    const before = await read(page, false);
    assert.equal(before.state.pageState, 'fetching', 'not before the page has settled');
    const after = await read(page, true);
    assert.equal(after.state.pageState, 'layout_unrecognised');
    const failed = after.state.details.failedSelectors;
    for (const name of ['threadScroller', 'turn', 'userMessage', 'assistantMessage', 'assistantBody', 'userText']) {
      assert.ok(failed.some((f) => f.startsWith(`${name}: `)), failed.join('\n'));
    }
    for (const [p, route, id, state] of cases) {
      const got = await page.evaluate((url) => {
        const loc = new URL(url);
        return [KIVO_PAGE_READER.classifyUrl(loc), KIVO_PAGE_READER.detectPageState(document, loc, { settled: true }).pageState];
      }, `https://gemini.google.com${p}`);
      assert.deepEqual([got[0].route, got[0].conversationId, got[1]], [route, id, state], p);
    }
    await page.close();
    // A signed-out landing page on a conversation address asks for sign-in.
    const landing = await open('gemini_unknown_page.html');
    const signedOut = await landing.evaluate(() => {
      document.body.innerHTML = '<header><a href="https://accounts.google.com/ServiceLogin?continue=https://gemini.google.com/app">Sign in</a></header><main><h1>Meet Gemini</h1></main>';
      return KIVO_PAGE_READER.detectPageState(document, location, { settled: true }).pageState;
    });
    assert.equal(signedOut, 'login_required');
    await landing.close();
  });
});
