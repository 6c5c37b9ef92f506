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
