'use strict';
// The page reader on fixture pages served at the service's own addresses,
// in headless Chromium without the extension around it.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const { chromiumSkipReason, launchPlain, fixture, EXTENSION_DIR, READER_SCRIPTS } = require('./helpers/browser');
const { recordProblems } = require('./helpers/records');

const skip = chromiumSkipReason();
const CONV = 'https://chatgpt.com/c/695645a0-1c2d-8007-9a3e-5b1f0c7d2e41';
const TINY_PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAIAAAAmkwkpAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAAABJRU5ErkJggg==', 'base64');

function decodeMarker(text, kind) {
  const m = new RegExp(`\\[\\[KIVO_${kind}:([A-Za-z0-9+/=]+)\\]\\]`).exec(text);
  return m ? JSON.parse(Buffer.from(m[1], 'base64').toString('utf8')) : null;
}

test('page reader', { skip, timeout: 90000 }, async (t) => {
  const browser = await launchPlain();
  t.after(() => browser.close());

  // Opens `page` (a fixture file) at `url` and loads the reader into it.
  async function open(file, url) {
    const page = await browser.newPage({ viewport: { width: 1000, height: 700 } });
    await page.route('**/*', (route) => {
      const req = route.request();
      if (req.isNavigationRequest()) return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: fixture(file) });
      if (req.url().includes('/backend-api/estuary/content')) return route.fulfill({ status: 200, contentType: 'image/png', body: TINY_PNG });
      return route.fulfill({ status: 404, body: '' });
    });
    await page.goto(url);
    for (const f of READER_SCRIPTS) await page.addScriptTag({ path: path.join(EXTENSION_DIR, f) });
    return page;
  }

  const read = (page) => page.evaluate(() => ({
    messages: KIVO_PAGE_READER.readMessages(document),
    state: KIVO_PAGE_READER.detectPageState(document, location),
    info: KIVO_PAGE_READER.pageInfo(document, location),
  }));

  await t.test('2026 conversation page: every content kind becomes markers', async () => {
    const page = await open('conversation_page.html', CONV);
    const { messages, state, info } = await read(page);
    assert.deepEqual(recordProblems(messages), []);
    assert.equal(state.pageState, 'ready');
    assert.deepEqual(info, { url: CONV, title: 'Cron job fires an hour late after DST', project: null, conversationId: '695645a0-1c2d-8007-9a3e-5b1f0c7d2e41', isTemporaryChat: false, route: 'conversation' });
    assert.deepEqual(messages.map((m) => [m.role, m.msg_id]), [
      ['user', '5f2c9e1a-7b3d-4c8e-a1f6-3d9b0e7c2a54'],
      ['assistant', 'd4f6b8c0-e2a4-4b36-a7c9-1b3d5f7a9c1e'],
      ['user', '8a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d'],
      ['assistant', 'b1c2d3e4-f5a6-4b7c-8d9e-0f1a2b3c4d5e'],
      ['assistant', 'c3d4e5f6-a7b8-4c9d-8e0f-1a2b3c4d5e6f'],
    ]);

    const [upload, answer, crontab, generated, rich] = messages;
    // The upload sits beside the message node and belongs to it.
    assert.equal(upload.text, '[[KIVO_IMAGE_0]]\n\nThis cron job fires an hour late since the clock change (log attached).\nCan you show a Python fix?');
    assert.deepEqual(upload.image_blocks.map((b) => [b.img_ref, b.alt, b.gen, b.inline]), [['file_00000000c3a861f5b2d94e7a18f0c6d2', 'Uploaded image', false, false]]);
    assert.match(upload.image_blocks[0].src, /^https:\/\/chatgpt\.com\/backend-api\/estuary\/content\?id=file_00000000c3a8/);

    assert.equal(answer.text, [
      'Cron evaluates schedules in **local time**, so the run moves [Python documentation](https://docs.python.org/3/library/zoneinfo.html?utm_source=chatgpt.com).',
      '[[KIVO_CODE_BLOCK_0]]',
      'The offset changes by \\(\\Delta = 1\\,\\text{h}\\), which is the drift.',
      '\\[t_{utc} = t_{local} - o\\]',
      '| Zone | Offset |\n| --- | --- |\n| Europe/Berlin | +01:00 \\| +02:00 |\n| `UTC` | 0 |',
      '- Use `ZoneInfo` everywhere\n  - even in *tests*\n- Schedule in UTC',
      '3. third step\n4. fourth step',
      '> Measure before you change the schedule.',
      '### Why this happens',
      'Status icon [[KIVO_IMAGE_0]] stays in the line.',
    ].join('\n\n'));
    assert.deepEqual(answer.code_blocks, [{ body: 'from zoneinfo import ZoneInfo\n\ndef next_run(now):\n    return now | 1', lang: 'python' }]);
    // KaTeX's MathML goes with its TeX, serialised as XML; the user's message has none.
    assert.deepEqual(answer.math.map((f) => [f.tex, f.display]), [['\\Delta = 1\\,\\text{h}', false], ['t_{utc} = t_{local} - o', true]]);
    assert.equal(answer.math[0].mathml, '<math xmlns="http://www.w3.org/1998/Math/MathML"><semantics><mrow><mi>Δ</mi></mrow>' +
      '<annotation encoding="application/x-tex">\\Delta = 1\\,\\text{h}</annotation></semantics></math>');
    assert.equal(upload.math, undefined);
    assert.equal(answer.image_blocks[0].inline, true);
    assert.match(answer.image_blocks[0].data_uri, /^data:image\/png;base64,/);

    assert.equal(crontab.text, 'Here is my crontab:\n\n[[KIVO_CODE_BLOCK_0]]\n\nDraw me the schedule.');
    assert.deepEqual(crontab.code_blocks, [{ body: '30 2 * * * /usr/local/bin/job', lang: '' }]);

    assert.equal(generated.text, 'Here is the image you asked for.\n\n[[KIVO_IMAGE_0]]');
    assert.deepEqual(generated.image_blocks.map((b) => [b.gen, b.title, b.img_ref]), [[true, 'Watercolor of Mount Fuji', 'file_00000000b63c93e9188d8bc3afb9dfcf']]);

    assert.match(rich.text, /^A few good options:\n\n\[\[KIVO_PRODUCTS:[^\]]+\]\]\n\nSales so far:\n\n\[\[KIVO_CHART:[^\]]+\]\]\n\n\[\[KIVO_IMAGE_0\]\]\n\n\[\[KIVO_IMAGE_1\]\]\n\[\[KIVO_IMGCAP:Photo: example\.com\]\]$/);
    assert.deepEqual(decodeMarker(rich.text, 'PRODUCTS'), [
      { k: 'carousel', t: 'Hario V60', p: '¥5,500', m: 'Amazon.co.jp', r: '3.9', n: '1348', c: 'Classic cone dripper', img: 'https://encrypted-tbn0.gstatic.com/shopping?q=tbn:hario', q: 'Hario V60 dripper' },
      { k: 'carousel', t: 'Kalita Wave 185', p: '¥19,000', r: '4.0', img: 'https://encrypted-tbn0.gstatic.com/shopping?q=tbn:kalita', q: 'Kalita Wave 185' },
    ]);
    assert.deepEqual(decodeMarker(rich.text, 'CHART'), {
      title: 'Revenue by quarter', description: '', cats: ['Q1', 'Q2'],
      series: [{ label: '2025', values: [52, 62] }, { label: '2026', values: [80.1, 'n/a'] }],
    });
    const [chartImage, photo] = rich.image_blocks;
    assert.equal(chartImage.render_as, 'chart');
    assert.match(chartImage.data_uri, /^data:image\/svg\+xml;base64,/);
    assert.deepEqual([photo.src, photo.alt, photo.inline], ['https://example.com/images/fushimi.jpg', 'Fushimi Inari', false]);

    // Chart drawings are turned into PNG before they leave the page.
    const rasterized = await page.evaluate(async () => {
      const msgs = KIVO_PAGE_READER.readMessages(document);
      await KIVO_CHATGPT_PARSE.rasterizeSvgBlocks(msgs);
      return msgs[4].image_blocks[0].data_uri.slice(0, 22);
    });
    assert.equal(rasterized, 'data:image/png;base64,');
    await page.close();
  });

  await t.test('2024 page shape: article turns and highlighted code', async () => {
    const page = await open('legacy_page.html', 'https://chat.openai.com/c/67b2338b-197f-85b3-af73-1e1a4e1b6717');
    const { messages, info } = await read(page);
    assert.equal(info.title, 'バックアップ用シェルスクリプト', 'a generic document title falls back to the sidebar entry');
    assert.deepEqual(messages.map((m) => m.text), [
      '毎晩 2:30 にバックアップしたい',
      '次のスクリプトを使います：\n\n[[KIVO_CODE_BLOCK_0]]\n\n*cron* には `30 2 * * *` と書きます。',
    ]);
    assert.deepEqual(messages[1].code_blocks, [{ body: '#!/usr/bin/env bash\nset -euo pipefail\ntar czf /backup/home.tgz /home', lang: 'bash' }]);
    await page.close();
  });

  await t.test('late-2026 pair turns: one element gives a prompt and an answer', async () => {
    const url = 'https://chatgpt.com/c/6900aa00-1111-8222-9333-444455556666';
    const page = await open('late2026_page.html', url);
    await page.waitForFunction(() => /^blob:/.test(document.getElementById('blob-image').src));
    const { messages, state, info } = await read(page);
    assert.deepEqual(recordProblems(messages), []);
    assert.equal(state.pageState, 'ready');
    assert.equal(state.details.messageNodeCount, 6);
    assert.equal(info.title, 'Backup script for the NAS');
    // Ids from the turn key and the selection id (else the answer unit's
    // last id); order from the document, not from the fallback-turn numbers.
    assert.deepEqual(messages.map((m) => [m.role, m.msg_id]), [
      ['user', '7a1c0e52-0000-4a00-8000-000000000001'],
      ['assistant', '7a1c0e52-0000-4a00-8000-0000000000a1'],
      ['user', '7a1c0e52-0000-4a00-8000-000000000002'],
      ['assistant', '7a1c0e52-0000-4a00-8000-0000000000b1'],
      ['user', '7a1c0e52-0000-4a00-8000-000000000003'],
      ['assistant', '7a1c0e52-0000-4a00-8000-0000000000c1'],
    ]);
    const [upload, answer, drawPrompt, drawing, casesPrompt, cases] = messages;
    assert.equal(upload.text, '[[KIVO_IMAGE_0]]\n\nMy NAS backup (screenshot attached) stops at 3 a.m.\nCan you write a script that retries?');
    assert.equal(upload.image_blocks[0].img_ref, 'file_00000000a1b2c3d4e5f60718293a4b5c');
    assert.equal(answer.text, [
      'The job stops because the **disk sleeps** at 3 a.m. [ArchWiki](https://wiki.example.org/hdparm?utm_source=chatgpt.com)',
      '[[KIVO_CODE_BLOCK_0]]',
      'Then run it from cron:',
      '[[KIVO_CODE_BLOCK_1]]',
      'The wait grows as \\(2^n\\) seconds.',
    ].join('\n\n'));
    assert.deepEqual(answer.code_blocks, [
      { body: 'import subprocess\n\nfor attempt in range(3):\n    subprocess.run(["rsync", "-a", "/data", "/nas"])', lang: 'python' },
      { body: '0 3 * * * /usr/local/bin/backup.py', lang: '' },
    ]);
    assert.equal(drawPrompt.text, 'Draw the NAS as a cartoon.');
    // An image-only answer: the generated image from a blob: address.
    assert.equal(drawing.text, '[[KIVO_IMAGE_0]]');
    const [gen] = drawing.image_blocks;
    assert.deepEqual([gen.gen, gen.title, gen.alt], [true, '', 'Generated image 1']);
    assert.match(gen.src, /^blob:https:\/\/chatgpt\.com\//);
    assert.match(gen.img_ref, /^img_[0-9a-f]{16}$/);
    assert.equal(casesPrompt.text, 'Show me some NAS cases.');
    // Pictures inside "Open image details" buttons are content; "+4" is not.
    assert.equal(cases.text, ['Here are a few cases:', ...[0, 1, 2, 3, 4, 5, 6, 7].map((n) => `[[KIVO_IMAGE_${n}]]`), 'All of them take four drives.'].join('\n\n'));
    assert.deepEqual(cases.image_blocks.map((b) => b.src), [1, 2, 3, 4, 5, 6, 7, 8].map((n) => `https://images.example.com/case-${n}.jpg`));
    assert.deepEqual(await page.evaluate(() => KIVO_PAGE_READER.messageIds(document)), messages.map((m) => m.msg_id));
    await page.close();
  });

  await t.test('March 2026 code blocks and image groups', async () => {
    const page = await open('march2026_page.html', 'https://chatgpt.com/c/5e000000-0000-4000-8000-00000000000f');
    const { messages } = await read(page);
    assert.deepEqual(recordProblems(messages), []);
    assert.equal(messages.length, 4);
    const places = messages[1];
    assert.equal(places.text, ['These are the places people photograph most:', ...[0, 1, 2, 3, 4, 5, 6, 7].map((n) => `[[KIVO_IMAGE_${n}]]`), 'Go early in the morning.'].join('\n\n'));
    assert.deepEqual(places.image_blocks.map((b) => [b.alt, b.src]), ['Tofuku-ji', 'Eikando', 'Arashiyama', 'Kiyomizu-dera', 'Ginkaku-ji', 'Nanzen-ji', 'Kinkaku-ji', 'Fushimi Inari']
      .map((alt, i) => [alt, `https://images.example.com/kyoto-${i + 1}.jpg`]));
    const code = messages[3];
    assert.equal(code.text, [
      'Python, with a header whose label shares its wrapper with "Run":', '[[KIVO_CODE_BLOCK_0]]',
      'A block without a language has no header:', '[[KIVO_CODE_BLOCK_1]]',
      'With CodeMirror lines:', '[[KIVO_CODE_BLOCK_2]]',
      'And a plain block:', '[[KIVO_CODE_BLOCK_3]]',
    ].join('\n\n'));
    assert.deepEqual(code.code_blocks, [
      { lang: 'python', body: 'import requests\n\ndef crowd(day):\n    r = requests.get("https://forecast.example.com", params={"d": day})\n    return r.json()["level"]' },
      { lang: '', body: 'curl -s https://forecast.example.com?d=2026-11-20\njq .level' },
      { lang: 'bash', body: 'set -e\n./check.sh' },
      { lang: '', body: 'echo plain text body' },
    ]);
    await page.close();
  });

  await t.test('page states', async () => {
    const cases = [
      ['conversation_page.html', CONV, 'ready'],
      ['loading_page.html', CONV, 'fetching'],
      ['home_page.html', 'https://chatgpt.com/', 'content_ready'],
      ['home_page.html', 'https://chatgpt.com/?temporary-chat=true', 'content_ready'],
      ['home_page.html', 'https://chatgpt.com/g/g-p-0123456789abcdef0123456789abcdef-kitchen/project', 'content_ready'],
      ['login_page.html', CONV, 'login_required'],
      ['login_page.html', 'https://chatgpt.com/auth/login', 'login_required'],
      ['challenge_page.html', CONV, 'human_check'],
      ['loading_page.html', 'https://chatgpt.com/gg/0123456789abcdef0123456789abcdef', 'fetching'],
      ['home_page.html', 'https://chatgpt.com/gpts', 'unsupported_page'],
      ['home_page.html', 'https://chatgpt.com/library', 'unsupported_page'],
    ];
    for (const [file, url, want] of cases) {
      const page = await open(file, url);
      const { state } = await read(page);
      assert.equal(state.pageState, want, `${file} at ${url}`);
      for (const k of ['observerVersion', 'messageNodeCount', 'loginFormPresent', 'challengePresent', 'mainCount', 'articleCount', 'documentTitle']) {
        assert.ok(k in state.details, `${k} in details`);
      }
      await page.close();
    }
  });

  await t.test('a conversation page in an unknown markup: layout_unrecognised once settled', async () => {
    const url = 'https://chatgpt.com/c/6a11aa00-1111-8222-9333-444455556666';
    const page = await open('unknown_layout_page.html', url);
    const states = await page.evaluate(() => [
      KIVO_PAGE_READER.detectPageState(document, location),
      KIVO_PAGE_READER.detectPageState(document, location, { settled: true }),
    ]);
    assert.equal(states[0].pageState, 'fetching', 'before the page has settled it may still be loading');
    assert.equal(states[1].pageState, 'layout_unrecognised');
    const failed = states[1].details.failedSelectors;
    assert.ok(failed.some((f) => f.startsWith('turn: ') && f.includes('conversation-turn-')), failed.join('\n'));
    assert.ok(failed.some((f) => f === 'pairTurn: [data-turn-key]'), failed.join('\n'));
    assert.ok(failed.some((f) => f.startsWith('message: [data-message-author-role]')), failed.join('\n'));
    assert.equal(states[1].details.observerVersion, states[1].details.observerVersion.trim());
    assert.deepEqual(await page.evaluate(() => KIVO_PAGE_READER.readMessages(document)), []);
    await page.close();

    // A page that is still loading shows no text: settled or not, it is fetching.
    const loading = await open('loading_page.html', CONV);
    assert.equal(await loading.evaluate(() => KIVO_PAGE_READER.detectPageState(document, location, { settled: true }).pageState), 'fetching');
    await loading.close();
  });

  await t.test('the virtualised late-2026 thread: scroller, metrics and a walk to the start', async () => {
    const page = await open('late2026_thread.html', 'https://chatgpt.com/c/6b22aa00-1111-8222-9333-444455556666');
    const first = await page.evaluate(() => ({
      scroller: KIVO_PAGE_READER.scrollContainer(document).id,
      metrics: KIVO_PAGE_READER.scrollMetrics(document),
      state: KIVO_PAGE_READER.detectPageState(document, location).pageState,
      ids: KIVO_PAGE_READER.readMessages(document).map((m) => m.msg_id),
    }));
    assert.equal(first.scroller, 'timeline', 'the thread scroller, not the sidebar');
    assert.equal(first.state, 'ready');
    assert.deepEqual(first.ids.slice(0, 2), ['6b22aa00-0000-4000-8000-000000000019', '6b22aa00-0000-4000-8000-000000001019']);
    assert.equal(first.ids.length, 10);
    // At the bottom: raw scrollTop 0, distance from the top = the whole way.
    assert.equal(first.metrics.reversed, true);
    assert.equal(first.metrics.scrollTopRaw, 0);
    assert.equal(first.metrics.scrollTop, first.metrics.scrollHeight - first.metrics.clientHeight);

    // Walk to the start, reading as we go; then down to the end again.
    const walked = await page.evaluate(async () => {
      const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
      const sc = document.getElementById('timeline');
      let acc = KIVO_PAGE_READER.readMessages(document);
      let topMetrics = null;
      for (let i = 0; i < 40 && window.__thread.lo > 0; i++) {
        sc.scrollTop = -(sc.scrollHeight - sc.clientHeight);
        await sleep(180);
        acc = KIVO_CAPTURE_UTILS.mergeMessageLists(acc, KIVO_PAGE_READER.readMessages(document));
      }
      sc.scrollTop = -(sc.scrollHeight - sc.clientHeight);
      await sleep(200);
      topMetrics = KIVO_PAGE_READER.scrollMetrics(document);
      const loadsAtStart = window.__thread.loads;
      for (let i = 0; i < 40 && window.__thread.hi < window.__thread.total; i++) {
        sc.scrollTop = 0;
        await sleep(180);
        acc = KIVO_CAPTURE_UTILS.mergeMessageLists(acc, KIVO_PAGE_READER.readMessages(document));
      }
      return { ids: acc.map((m) => m.msg_id), texts: acc.map((m) => m.text), topMetrics, loadsAtStart, lo: window.__thread.lo };
    });
    const want = [];
    for (let i = 0; i < 24; i++) {
      const n = String(i).padStart(3, '0');
      want.push(`6b22aa00-0000-4000-8000-000000000${n}`, `6b22aa00-0000-4000-8000-000000001${n}`);
    }
    assert.deepEqual(walked.ids, want, 'every turn once, in order');
    assert.equal(walked.texts[0], 'Question 1: how is the starter on day 1?');
    assert.equal(walked.texts[47], 'Answer 24: feed it twice on day 24.');
    assert.equal(walked.topMetrics.scrollTop, 0, 'at the top the distance from the top is 0');
    assert.ok(walked.topMetrics.scrollTopRaw < 0, 'the raw value is negative upward');
    await page.close();
  });

  await t.test('project name and temporary chat', async () => {
    let page = await open('project_page.html', 'https://chatgpt.com/g/g-p-0123456789abcdef0123456789abcdef-kitchen-remodel/c/6a0b0c0d-1111-8222-9333-444455556666');
    let { info } = await read(page);
    assert.deepEqual([info.title, info.project, info.conversationId], ['Cabinet colours', 'Kitchen Remodel', '6a0b0c0d-1111-8222-9333-444455556666']);
    await page.close();

    page = await open('home_page.html', 'https://chatgpt.com/?temporary-chat=true');
    ({ info } = await read(page));
    assert.deepEqual([info.isTemporaryChat, info.conversationId, info.title], [true, '', '']);
    await page.close();
  });

  await t.test('scroll position of the thread container', async () => {
    const page = await open('conversation_page.html', CONV);
    await page.evaluate(() => { document.getElementById('scroller').scrollTop = 200; });
    const m = await page.evaluate(() => KIVO_PAGE_READER.scrollMetrics(document));
    const want = await page.evaluate(() => {
      const s = document.getElementById('scroller');
      return { scrollTop: s.scrollTop, scrollHeight: s.scrollHeight, clientHeight: s.clientHeight };
    });
    assert.deepEqual(m, want);
    assert.ok(m.scrollTop === 200 && m.clientHeight === 480 && m.scrollHeight > m.clientHeight);
    await page.close();
  });
});
