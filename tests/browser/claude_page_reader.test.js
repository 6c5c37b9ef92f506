'use strict';
// The Claude page reader on fixture pages of every markup generation, served
// at claude.ai's own addresses, in headless Chromium without the extension
// around it.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const { chromiumSkipReason, launchPlain, fixture, extensionDir, readerScripts } = require('./helpers/browser');
const { recordProblems } = require('./helpers/records');

const skip = chromiumSkipReason('claude');
const CONV_ID = '33333333-2222-4333-8444-555555555555';
const CONV = `https://claude.ai/chat/${CONV_ID}`;

// The same conversation in each generation's markup.
const ANSWER = [
  'Use **statistics.mean**:',
  '[[KIVO_CODE_BLOCK_0]]',
  'The mean is \\(\\bar{x} = \\frac{1}{n}\\sum x_i\\).',
  '\\[\\sigma^2 = E[(X-\\mu)^2]\\]',
  '| Input | Mean |\n| --- | --- |\n| [1, 2, 3] | 2 |',
].join('\n\n');
const QUESTION = 'How do I compute the mean of a list?\nShow me code.';
const THOUGHTS = 'The user wants a mean.\n\nShow statistics.mean.';
const GENERATIONS = [
  {
    file: 'g1_page.html', name: '2024-25 (.font-claude-message)',
    ids: ['dom-0', 'dom-1', 'dom-2', 'dom-3'],
    question: QUESTION, reasoning: THOUGHTS, last: "You're welcome.",
  },
  {
    file: 'g2_page.html', name: '2025-26 (.font-claude-response, thinking grid)',
    ids: ['dom-0', 'dom-1', 'dom-2', 'dom-3'],
    question: `[File: notes.txt]\n\n${QUESTION}`, reasoning: THOUGHTS, last: "You're welcome.",
  },
  {
    // The merged UI shows no thinking text; the second answer is keyed by its prompt.
    file: 'g4_page.html', name: 'Oct 2026 (transcript rows)',
    ids: ['0196a000-0000-7000-8000-000000000001', '0196a000-0000-7000-8000-000000000002', '0196a000-0000-7000-8000-000000000003', 'dom-3'],
    question: `[[KIVO_IMAGE_0]]\n\n[File: notes.txt]\n\n${QUESTION}`, reasoning: undefined, last: "You're welcome. You wrote:\n\n> Thanks!",
  },
];

test('Claude page reader', { skip, timeout: 120000 }, async (t) => {
  const browser = await launchPlain();
  t.after(() => browser.close());
  // The reader needs no parser.
  const scripts = skip ? [] : readerScripts('claude').filter((f) => !/parse/.test(f));

  async function open(file, url = CONV) {
    const page = await browser.newPage({ viewport: { width: 1000, height: 700 } });
    await page.route('**/*', (route) => (route.request().isNavigationRequest()
      ? route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: fixture(`claude/${file}`) })
      : route.fulfill({ status: 404, body: '' })));
    await page.goto(url);
    for (const f of scripts) await page.addScriptTag({ path: path.join(extensionDir('claude'), f) });
    return page;
  }

  const read = (page, settled = false) => page.evaluate((s) => ({
    messages: KIVO_PAGE_READER.readMessages(document),
    state: KIVO_PAGE_READER.detectPageState(document, location, { settled: s }),
    info: KIVO_PAGE_READER.pageInfo(document, location),
    coverage: KIVO_PAGE_READER.pageCoverage(document),
  }), settled);

  for (const g of GENERATIONS) {
    await t.test(`${g.name}: turns, code, math, table, thinking`, async () => {
      const page = await open(g.file);
      const { messages, state, info, coverage } = await read(page);
      assert.deepEqual(recordProblems(messages), []);
      assert.equal(state.pageState, 'ready');
      assert.equal(state.details.messageNodeCount, 4, 'a user message quoted in an answer is no turn');
      assert.deepEqual(info, { url: CONV, title: 'Mean of a list', project: null, conversationId: CONV_ID, isTemporaryChat: false, route: 'conversation' });
      assert.equal(coverage.complete, true);
      assert.deepEqual(messages.map((m) => [m.role, m.msg_id]), [['user', g.ids[0]], ['assistant', g.ids[1]], ['user', g.ids[2]], ['assistant', g.ids[3]]]);
      const [question, answer, thanks, last] = messages;
      assert.equal(question.text, g.question);
      assert.equal(answer.text, ANSWER);
      assert.deepEqual(answer.code_blocks, [{ body: 'import statistics\nprint(statistics.mean([1, 2, 3]))', lang: 'python' }]);
      assert.deepEqual(answer.math.map((f) => [f.tex, f.display]), [['\\bar{x} = \\frac{1}{n}\\sum x_i', false], ['\\sigma^2 = E[(X-\\mu)^2]', true]]);
      assert.equal(answer.reasoning, g.reasoning);
      assert.equal(thanks.text, 'Thanks!');
      assert.equal(last.text, g.last);
      await page.close();
    });
  }

  await t.test('uploads beside the prompt: the picture by its address, the file by name', async () => {
    const page = await open('g4_page.html');
    const { messages } = await read(page);
    assert.deepEqual(messages[0].image_blocks.map((b) => [b.src, b.alt, b.inline]), [
      ['https://claude.ai/api/a0a0a0a0-0000-4000-8000-00000000000a/files/f1f1f1f1-0000-4000-8000-000000000001/thumbnail', 'graph.png', false],
    ]);
    // Rows missing at the start or in the middle: the page shows part of the conversation.
    const partial = await page.evaluate(() => {
      const rows = document.querySelectorAll('[data-testid="transcript-row"]');
      rows[0].remove();
      const start = KIVO_PAGE_READER.pageCoverage(document);
      rows[2].remove();
      return [start, KIVO_PAGE_READER.pageCoverage(document)];
    });
    assert.deepEqual(partial.map((c) => c.complete), [false, false]);
    await page.close();
  });

  await t.test('page states: an unknown layout once settled, sign-in, new chat, other pages', async () => {
    const unknown = await open('unknown_layout_page.html');
    const before = await read(unknown, false);
    assert.equal(before.state.pageState, 'fetching', 'not before the page has settled');
    const after = await read(unknown, true);
    assert.equal(after.state.pageState, 'layout_unrecognised');
    assert.ok(after.state.details.failedSelectors.includes('userMessage: [data-testid="user-message"], .font-user-message'), after.state.details.failedSelectors.join('\n'));
    await unknown.close();
    const cases = [
      ['https://claude.ai/login', 'login_required', 'auth'],
      ['https://claude.ai/new', 'content_ready', 'home'],
      ['https://claude.ai/project/44444444-2222-4333-8444-555555555555', 'content_ready', 'project'],
      ['https://claude.ai/settings/account', 'unsupported_page', 'other'],
    ];
    for (const [url, pageState, route] of cases) {
      const page = await open('unknown_layout_page.html', url);
      const { state } = await read(page, true);
      assert.deepEqual([state.pageState, state.details.route], [pageState, route], url);
      await page.close();
    }
  });
});
