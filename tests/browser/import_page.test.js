'use strict';
// The import page in headless Chromium against the real import routes: a small C++ server
// (kivo_import_test_server) runs the receiver with the routes, saving into a temporary folder.
// Set KIVO_IMPORT_TEST_SERVER to its path, or build it into build/<dir>/bin. With
// KIVO_IMPORT_PAGE_1000=1 a run of 1,000 generated conversations is timed as well.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const { chromiumSkipReason } = require('./helpers/browser');

const ROOT = path.resolve(__dirname, '../..');
const DATA = path.join(ROOT, 'tests/data/importer');
const ARTIFACTS = path.join(ROOT, 'build/artifacts');

const { findServer, pageUrl, importSession, filesIn } = require('./helpers/import_server');

const SERVER = findServer();
const skip = chromiumSkipReason() || (SERVER ? false : 'kivo_import_test_server is not built');

function expectOf(zip) {
  return JSON.parse(fs.readFileSync(path.join(DATA, `${zip}.expect.json`), 'utf8'));
}

// The first save folder's ledger records: the snapshot with the journal's lines applied.
function ledgerRecords(dir) {
  const snapshot = path.join(dir, 'data', 'import_index.json');
  const journal = path.join(dir, 'data', 'import_index.log');
  const roots = fs.existsSync(snapshot) ? JSON.parse(fs.readFileSync(snapshot, 'utf8')).roots : {};
  if (fs.existsSync(journal)) {
    for (const line of fs.readFileSync(journal, 'utf8').split('\n').filter(Boolean)) {
      const { root, key, record } = JSON.parse(line);
      (roots[root] = roots[root] || {})[key] = record;
    }
  }
  return Object.values(roots)[0] || {};
}

// The parser as the program serves it, with script text before and after it. The page and its
// worker both load it from there.
async function serveParser(page, before, after) {
  await page.context().route('**/import/parser.js**', async (route) => {
    const response = await route.fetch();
    await route.fulfill({ response, body: `${before}\n${await response.text()}\n${after}` });
  });
}

async function converterOf(page) {
  return page.evaluate(() => {
    const s = window.KIVO_IMPORT_PAGE.state();
    return { converter: s.converter, note: s.converterNote };
  });
}

async function statusText(page) {
  return page.locator('#status').innerText();
}

async function waitStatus(page, pattern, timeout = 30000) {
  await page.waitForFunction((src) => new RegExp(src).test(document.getElementById('status').innerText), pattern.source, { timeout });
}

async function rowIds(page) {
  return page.$$eval('#rows tr[data-id]', (trs) => trs.map((tr) => tr.dataset.id));
}

async function tick(page, ids) {
  await page.click('#none');
  for (const id of ids) await page.check(`#rows tr[data-id="${id}"] input[type=checkbox]`);
}

// The estimate the page should show for all rows ticked, from the recorded figures.
function expectedEstimate(expect, formats) {
  const cost = { html: [15 * 1024, 1.11], md: [512, 1.01] };
  let text = 0, embed = 0, copy = 0;
  for (const c of expect.conversations) {
    if (c.message_count === 0) continue;
    for (const f of formats) text += cost[f][0] + c.sizes.text * cost[f][1];
    embed += c.sizes.embed;
    copy += c.sizes.copy;
  }
  const bytes = text + embed * formats.length * 1.33 + copy + expect.totals.unplaced_bytes;
  const mb = bytes / 1024 / 1024;
  return mb >= 10 ? `${Math.round(mb)}MB` : `${mb.toFixed(1)}MB`;
}

test('import page against the import routes', { skip, timeout: 300000 }, async (t) => {
  const { dir, server, page, pageErrors } = await importSession(t, SERVER, 'kivo-import-page-', { LANGUAGE: 'en', OUTPUT_FORMAT: ['html', 'md'], TITLE_PARTS: 'title' });

  const zip = path.join(dir, 'export.zip');
  fs.copyFileSync(path.join(DATA, 'chatgpt_single.zip'), zip);
  const expect = expectOf('chatgpt_single.zip');
  const byId = Object.fromEntries(expect.conversations.map((c) => [c.id, c]));
  const save = path.join(dir, 'save');

  await t.test('an address with ?zip= lists the archive with counts, badges and an estimate', async () => {
    await page.goto(pageUrl(server, zip));
    await page.waitForSelector('#rows tr[data-id]');
    assert.deepEqual(await rowIds(page), expect.list_order);
    const rows = await page.$$eval('#rows tr[data-id]', (trs) => trs.map((tr) => ({
      id: tr.dataset.id,
      cells: [...tr.querySelectorAll('td')].map((td) => td.innerText),
      checked: tr.querySelector('input').checked,
      disabled: tr.querySelector('input').disabled,
    })));
    for (const row of rows) {
      const want = byId[row.id];
      assert.equal(row.cells[1], want.title || '(無題)');
      assert.equal(row.cells[2], String(want.message_count));
      assert.equal(row.cells[3], want.image_count ? String(want.image_count) : '');
      assert.match(row.cells[4], /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}$/);
      assert.equal(row.cells[5], 'new');
      assert.equal(row.checked, want.message_count > 0);
    }
    assert.equal(await page.locator('#edition').innerText(), 'ChatGPT conversations');
    assert.equal(await page.locator('#zipname').innerText(), 'export.zip');
    // Sizes and formats arrive after the rows; the line settles once both are in.
    const wantCount = `12 of 12 conversations selected / approx. ${expectedEstimate(expect, ['html', 'md'])} (HTML + Markdown)`;
    await page.waitForFunction((want) => document.getElementById('count').innerText === want, wantCount)
      .catch(async () => assert.equal(await page.locator('#count').innerText(), wantCount));
    assert.match(await page.locator('#unplacedsize').innerText(), /\(\+0\.0MB\)/);
    assert.equal(await page.locator('#start').isEnabled(), true);
  });

  const firstThree = expect.list_order.slice(0, 3);
  await t.test('an import saves the chosen conversations in the chosen formats and records them', async () => {
    await tick(page, firstThree);
    assert.match(await page.locator('#count').innerText(), /^3 of 12 conversations selected/);
    // The first finished row is marked while the run still goes on, not only at its end.
    await page.$eval(`#rows tr[data-id="${firstThree[0]}"] .badge`, (badge) => {
      new MutationObserver(() => {
        if (badge.innerText === 'saved' && window.markedWhileRunning === undefined) {
          window.markedWhileRunning = !document.getElementById('cancel').disabled;
        }
      }).observe(badge, { childList: true, characterData: true, subtree: true, attributes: true });
    });
    await page.click('#start');
    await waitStatus(page, /^Conversations saved: 3 \/ files belonging to no conversation, written into "Attachments": 9$/);
    assert.equal(await page.evaluate(() => window.markedWhileRunning), true);
    assert.equal((await converterOf(page)).converter, 'worker', 'the conversations were converted off the page');
    assert.equal(filesIn(path.join(save, 'html')).length, 3);
    // Markdown documents, and beside the one with images the folder that holds them.
    const md = filesIn(path.join(save, 'md'));
    assert.equal(md.filter((f) => f.endsWith('.md')).length, 3, md.join(', '));
    // Images of the export reach the document through the extension's parser and the archive.
    const withImages = filesIn(path.join(save, 'html')).find((f) => f.startsWith(byId[firstThree[0]].title));
    assert.ok(withImages, 'the conversation with images was saved');
    assert.match(fs.readFileSync(path.join(save, 'html', withImages), 'utf8'), /data:image\/(png|jpeg|gif|webp)/);
    const imageFolder = md.find((f) => f === `${withImages.replace(/\.html$/, '')}_files`);
    assert.ok(imageFolder, `a folder of images beside the Markdown: ${md.join(', ')}`);
    assert.ok(filesIn(path.join(save, 'md', imageFolder)).length > 0, 'the folder holds the images');
    const records = ledgerRecords(dir);
    assert.deepEqual(Object.keys(records).sort(), firstThree.map((id) => `chatgpt:${id}`).sort());
    const badges = await page.$$eval('#rows tr[data-id]', (trs) => trs.map((tr) => [tr.dataset.id, tr.querySelector('.badge').innerText]));
    for (const [id, badge] of badges) assert.equal(badge, firstThree.includes(id) ? 'saved' : 'new', id);
    assert.ok(fs.existsSync(path.join(save, '添付ファイル', 'index.html')));
  });

  await t.test('re-importing asks first and adds files instead of overwriting', async () => {
    const before = filesIn(path.join(save, 'html')).length;
    await tick(page, [firstThree[0], expect.list_order[3]]);
    const asked = new Promise((resolve) => page.once('dialog', async (d) => { await d.dismiss(); resolve(d.message()); }));
    await page.click('#start');
    assert.match(await asked, /^1 of the 2 conversations you picked have already been imported\./);
    assert.equal(await page.locator('#cancel').isDisabled(), true, 'no run started');
    assert.equal(filesIn(path.join(save, 'html')).length, before, 'refusing starts nothing');

    page.once('dialog', (d) => d.accept());
    await page.click('#start');
    await waitStatus(page, /^Conversations saved: 2/);
    assert.equal(filesIn(path.join(save, 'html')).length, before + 2);
  });

  await t.test('stop ends the run before the next conversation', async () => {
    // Slow saves down so the stop lands in the middle of the run.
    await page.route('**/import/api/save**', async (route) => {
      await new Promise((r) => setTimeout(r, 400));
      await route.continue();
    });
    await page.click('#unimported');
    const selected = await page.$$eval('#rows input:checked', (els) => els.length);
    assert.ok(selected >= 4, `${selected} rows to import`);
    await page.click('#start');
    // The first batch is small, so rows are marked and the estimate shows early.
    await waitStatus(page, /^2 of \d+ done · \d+:\d\d elapsed · about \d+:\d\d left$/);
    await page.click('#cancel');
    await waitStatus(page, /\(stopped\)/);
    const status = await statusText(page);
    const saved = Number(/Conversations saved: (\d+)/.exec(status)[1]);
    assert.ok(saved >= 1 && saved < selected, status);
    assert.doesNotMatch(status, /no conversation/, 'a stopped run writes no unplaced files');
    await page.unroute('**/import/api/save**');
  });

  await t.test('a dropped archive is uploaded in chunks and read', async () => {
    // Small slices so that even this archive needs several chunks.
    await page.route('**/import/api/upload/begin**', async (route) => {
      const response = await route.fetch();
      const body = await response.json();
      await route.fulfill({ status: response.status(), contentType: 'application/json; charset=utf-8', body: JSON.stringify({ ...body, chunk_size: 16384 }) });
    });
    const chunks = [];
    page.on('request', (r) => { if (r.url().includes('/import/api/upload/chunk')) chunks.push(r.url()); });
    const bytes = fs.readFileSync(zip).toString('base64');
    const drop = (name, b64) => page.evaluate(([n, data]) => {
      const raw = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
      const dt = new DataTransfer();
      dt.items.add(new File([raw], n, { type: 'application/zip' }));
      document.getElementById('drop').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    }, [name, b64]);

    await drop('notes.txt', Buffer.from('hello').toString('base64'));
    assert.equal(await page.locator('#drop').innerText(), 'Drop a ZIP file');

    await page.click('#clear');
    assert.equal(await page.locator('#rows').innerText(), 'Conversations appear here once a ZIP is loaded.');
    await drop('dropped export.zip', bytes);
    await page.waitForFunction(() => document.querySelectorAll('#rows tr[data-id]').length === 12);
    assert.equal(chunks.length, Math.ceil(fs.statSync(zip).size / 16384));
    assert.equal(await page.locator('#zipname').innerText(), 'dropped export.zip');
    const droppedRoot = path.join(dir, 'tmp', 'KIVO_import_dropped');
    const dropped = filesIn(droppedRoot);
    assert.equal(dropped.length, 1);
    assert.match(dropped[0], /^[0-9a-f]{32}$/);
    assert.deepEqual(filesIn(path.join(droppedRoot, dropped[0])), ['dropped export.zip']);
    await page.unroute('**/import/api/upload/begin**');
  });

  await t.test('failed and partly saved conversations are counted apart, with the reason', async () => {
    const fresh = await page.$$eval('#rows tr[data-id]', (trs) => trs
      .filter((tr) => tr.querySelector('.badge').innerText === 'new' && !tr.querySelector('input').disabled)
      .map((tr) => tr.dataset.id));
    const candidates = fresh.filter((id) => id !== expect.list_order[11]);
    assert.ok(candidates.length >= 2, `${candidates.length} conversations not imported yet`);
    const block = (fmt) => {
      fs.renameSync(path.join(save, fmt), path.join(save, `${fmt}.away`));
      fs.writeFileSync(path.join(save, fmt), 'a file where the folder should be');
    };
    const unblock = (fmt) => {
      fs.unlinkSync(path.join(save, fmt));
      fs.renameSync(path.join(save, `${fmt}.away`), path.join(save, fmt));
    };
    try {
      block('md');
      await tick(page, [candidates[0]]);
      await page.click('#start');
      await waitStatus(page, /partly saved: 1/);
      assert.match(await statusText(page), /^Conversations saved: 0 \/ partly saved: 1 \/ why: a file stands where a folder should be/);
      assert.equal(await page.locator(`#rows tr[data-id="${candidates[0]}"] input`).isChecked(), true,
        'still ticked, so the next run writes what is missing');
      block('html');
      await tick(page, [candidates[1]]);
      await page.click('#start');
      await waitStatus(page, /failed: 1/);
      assert.match(await statusText(page), /^Conversations saved: 0 \/ failed: 1 \/ why: a file stands where a folder should be/);
      const rows = await page.$$eval('#rows tr[data-id]', (trs) => Object.fromEntries(trs.map((tr) => [tr.dataset.id, {
        badge: tr.querySelector('.badge').innerText,
        detail: tr.querySelector('.detail').innerText,
      }])));
      assert.equal(rows[candidates[1]].badge, 'failed', 'a failed conversation is marked so, not imported');
      assert.equal(rows[candidates[1]].detail, 'Markdown: a file stands where a folder should be / HTML: a file stands where a folder should be');
      assert.equal(rows[candidates[0]].badge, 'partial', 'partly saved, not saved');
      assert.equal(rows[candidates[0]].detail, 'Markdown: a file stands where a folder should be');
    } finally {
      for (const fmt of ['html', 'md']) if (fs.existsSync(path.join(save, `${fmt}.away`))) unblock(fmt);
    }
    const records = ledgerRecords(dir);
    assert.equal(records[`chatgpt:${candidates[1]}`], undefined, 'nothing recorded for what was not written');
    assert.equal(records[`chatgpt:${candidates[0]}`].paths.length, 1, 'only the written file is recorded');

    // Read again, the list does not count it as imported: its Markdown file is missing.
    await page.goto(pageUrl(server, zip));
    await page.waitForSelector('#rows tr[data-id]');
    assert.equal(await page.locator(`#rows tr[data-id="${candidates[0]}"] .badge`).innerText(), 'new');
    await page.click('#none');
    await page.click('#unimported');
    assert.equal(await page.locator(`#rows tr[data-id="${candidates[0]}"] input`).isChecked(), true);
  });

  await t.test('a conversation the parser refuses fails alone; the rest of its batch is saved', async () => {
    const fresh = await page.$$eval('#rows tr[data-id]', (trs) => trs
      .filter((tr) => tr.querySelector('.badge').innerText === 'new' && !tr.querySelector('input').disabled)
      .map((tr) => tr.dataset.id));
    assert.ok(fresh.length >= 2, `${fresh.length} conversations not imported yet`);
    const [refused, kept] = fresh;
    await serveParser(page, '', `(function () {
      var parser = KIVO_CHATGPT_PARSE, parse = parser.parseConversationApiResponse;
      parser.parseConversationApiResponse = function (input) {
        if ((typeof input === 'string' ? input : JSON.stringify(input)).indexOf(${JSON.stringify(refused)}) >= 0) throw new Error('unreadable');
        return parse(input);
      };
    })();`);
    try {
      await page.reload();
      await page.waitForSelector('#rows tr[data-id]');
      await tick(page, [refused, kept]);
      await page.click('#start');
      await waitStatus(page, /failed: 1/);
      assert.match(await statusText(page), /^Conversations saved: 1 \/ failed: 1/);
      assert.equal((await converterOf(page)).converter, 'worker');
      assert.equal(await page.locator(`#rows tr[data-id="${refused}"] .badge`).innerText(), 'failed');
      assert.notEqual(ledgerRecords(dir)[`chatgpt:${kept}`], undefined, 'the other conversation of the batch is saved');
    } finally {
      await page.context().unroute('**/import/parser.js**');
    }
    await page.reload();
    await page.waitForSelector('#rows tr[data-id]');
  });

  await t.test('a parser that cannot run in a worker converts on the page instead and says so', async () => {
    const warnings = [];
    const onConsole = (m) => { if (m.type() === 'warning') warnings.push(m.text()); };
    page.on('console', onConsole);
    // Only a page has a document; the worker stops at the first line.
    await serveParser(page, "if (typeof document === 'undefined') throw new Error('needs a document');", '');
    try {
      await page.reload();
      await page.waitForSelector('#rows tr[data-id]');
      const before = filesIn(path.join(save, 'html')).length;
      await tick(page, [firstThree[1]]);
      page.once('dialog', (d) => d.accept());
      await page.click('#start');
      await waitStatus(page, /^Conversations saved: 1/);
      const used = await converterOf(page);
      assert.equal(used.converter, 'page');
      assert.match(used.note, /needs a document/);
      assert.ok(warnings.some((w) => /converted on the page .*needs a document/.test(w)), warnings.join('\n'));
      assert.equal(filesIn(path.join(save, 'html')).length, before + 1);
    } finally {
      page.off('console', onConsole);
      await page.context().unroute('**/import/parser.js**');
    }
    await page.reload();
    await page.waitForSelector('#rows tr[data-id]');
  });

  await t.test('SVG images the worker cannot draw are drawn by the page and saved as PNG', async () => {
    // A small red square as SVG on the first message of the conversation.
    const svg = 'data:image/svg+xml;base64,' + Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"><rect width="4" height="4" fill="red"/></svg>').toString('base64');
    const id = firstThree[2];
    await serveParser(page, '', `(function () {
      var parser = KIVO_CHATGPT_PARSE, parse = parser.parseConversationApiResponse;
      parser.parseConversationApiResponse = function (input) {
        var out = parse(input);
        if (JSON.stringify(input).indexOf(${JSON.stringify(id)}) >= 0) {
          out[0].image_blocks = [{ alt: 'square', src: '', data_uri: ${JSON.stringify(svg)}, title: '', img_ref: '', render_as: '', inline: false, gen: false }];
        }
        return out;
      };
    })();`);
    const posted = [];
    await page.route('**/import/api/save_batch**', async (route) => {
      posted.push(route.request().postData());
      await route.continue();
    });
    try {
      await page.reload();
      await page.waitForSelector('#rows tr[data-id]');
      await tick(page, [id]);
      page.once('dialog', (d) => d.accept());
      await page.click('#start');
      await waitStatus(page, /^Conversations saved: 1/);
      assert.equal((await converterOf(page)).converter, 'worker');
      const item = posted.map((body) => JSON.parse(body).items).flat().find((x) => x.id === id);
      assert.ok(item, 'the conversation was posted');
      const blocks = item.messages[0].image_blocks;
      assert.equal(blocks.length, 1);
      assert.match(blocks[0].data_uri, /^data:image\/png;base64,/);
    } finally {
      await page.unroute('**/import/api/save_batch**');
      await page.context().unroute('**/import/parser.js**');
    }
    await page.reload();
    await page.waitForSelector('#rows tr[data-id]');
  });

  await t.test('a save the ledger cannot note is reported as saved but not recorded', async () => {
    const fresh = await page.$$eval('#rows tr[data-id]', (trs) => trs
      .filter((tr) => tr.querySelector('.badge').innerText === 'new' && !tr.querySelector('input').disabled)
      .map((tr) => tr.dataset.id));
    const before = ledgerRecords(dir);
    const id = fresh.find((x) => x !== expect.list_order[11] && !before[`chatgpt:${x}`]);
    assert.ok(id, 'a conversation never saved');
    // A folder where the ledger's journal should be: nothing can be appended to it.
    const journal = path.join(dir, 'data', 'import_index.log');
    const moved = fs.existsSync(journal);
    if (moved) fs.renameSync(journal, `${journal}.away`);
    fs.mkdirSync(journal);
    try {
      await tick(page, [id]);
      await page.click('#start');
      await waitStatus(page, /saved but not recorded as imported: 1/);
      const status = await statusText(page);
      assert.match(status, /^Conversations saved: 1 \/ saved but not recorded as imported: 1 \(the record in /);
      assert.ok(status.includes(path.join(dir, 'data')), status);
      const row = `#rows tr[data-id="${id}"]`;
      assert.equal(await page.locator(`${row} .badge`).innerText(), 'saved, not recorded');
      assert.match(await page.locator(`${row} .detail`).innerText(), /^not recorded as imported: /);
    } finally {
      fs.rmdirSync(journal);
      if (moved) fs.renameSync(`${journal}.away`, journal);
    }
    assert.equal(ledgerRecords(dir)[`chatgpt:${id}`], undefined, 'the answer matched the ledger');
  });

  await t.test('the language follows the settings when the page regains focus', async () => {
    await tick(page, [expect.list_order[11]]);
    page.once('dialog', (d) => d.accept());
    await page.click('#start');
    await waitStatus(page, /^Conversations saved: 1/);
    await server.command('lang ja');
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.waitForFunction(() => document.documentElement.lang === 'ja');
    assert.equal(await page.locator('#start').innerText(), '取り込み開始');
    assert.equal(await page.title(), 'Ferrowin — KIVO');
    assert.match(await statusText(page), /^保存した会話: 1/);
    assert.equal(await page.locator(`#rows tr[data-id="${expect.list_order[11]}"] .badge`).innerText(), '保存済み');
    await server.command('lang en');
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.waitForFunction(() => document.documentElement.lang === 'en');
  });

  await t.test('screenshots in the light and dark schemes', async () => {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    await page.setViewportSize({ width: 1100, height: 800 });
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(bg, scheme === 'dark' ? 'rgb(28, 28, 30)' : 'rgb(255, 255, 255)');
      await page.screenshot({ path: path.join(ARTIFACTS, `import_page_${scheme}.png`), fullPage: true });
    }
    await page.emulateMedia({ colorScheme: 'light' });
  });

  await t.test('the picker and the settings button reach the program', async () => {
    await server.command(`pick ${zip}`);
    await page.click('#clear');
    await page.click('#drop');
    await page.waitForFunction(() => document.querySelectorAll('#rows tr[data-id]').length === 12);
    assert.equal(await page.locator('#zipname').innerText(), 'export.zip');
    await server.command('pick');
    await page.focus('#drop');
    await page.keyboard.press('Enter');
    await waitStatus(page, /^File selection cancelled$/);
    await page.click('#settings');
    const deadline = Date.now() + 5000;
    while (!server.events.includes('settings') && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    assert.ok(server.events.includes('settings'));
  });

  await t.test('a dropped manifest of a split export gets advice instead of an error code', async () => {
    const manifest = JSON.stringify({ files: [{ name: 'conversations-000.zip', url: 'https://e.example/c.zip?sig=1' }] });
    await page.evaluate((text) => {
      const dt = new DataTransfer();
      dt.items.add(new File([text], 'manifest-9d86139e-2026-09-10.json', { type: 'application/json' }));
      document.getElementById('drop').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    }, manifest);
    await waitStatus(page, /manifest/);
    assert.match(await statusText(page), /download the conversations ZIP \(named like conversations-000\.zip\)/);
    assert.equal(await page.$$eval('#rows tr[data-id]', (trs) => trs.length), 0);
  });

  await t.test('an archive of another service that no edition takes is explained', async () => {
    const claude = path.join(dir, 'claude.zip');
    fs.copyFileSync(path.join(DATA, 'claude.zip'), claude);
    await page.goto(pageUrl(server, claude));
    await waitStatus(page, /KIVO for Claude is needed/);
    assert.equal(await statusText(page), 'This ZIP holds Claude conversations. KIVO for Claude is needed to import it');
    assert.equal(await page.$$eval('#rows tr[data-id]', (trs) => trs.length), 0);
  });

  await t.test('visuals only the extension can draw become labels', async () => {
    const texts = await page.evaluate(() => {
      const messages = [
        { role: 'assistant', text: 'See [[KIVO_WIDGET_0]] and [[KIVO_WIDGET_1]] and [[KIVO_WIDGET_7]]', _pl115pending: [{ title: 'Chart' }, {}] },
      ];
      window.KIVO_IMPORT_PAGE.degradeWidgets(messages);
      return [messages[0].text, '_pl115pending' in messages[0]];
    });
    assert.deepEqual(texts, ['See [AI-generated: Chart] and [AI-generated: visual] and [AI-generated: visual]', false]);
  });

  assert.deepEqual(pageErrors, []);
});

test('an import of 1,000 generated conversations through the page', {
  skip: skip || (process.env.KIVO_IMPORT_PAGE_1000 ? false : 'set KIVO_IMPORT_PAGE_1000=1 to run'),
  timeout: 1800000,
}, async (t) => {
  let zip = null;
  const { server, page } = await importSession(t, SERVER, 'kivo-import-1000-', { LANGUAGE: 'en', OUTPUT_FORMAT: ['html', 'md'] }, (dir) => {
    zip = path.join(dir, 'thousand.zip');
    execFileSync(SERVER, ['--generate-export', '1000', zip]);
  });
  await page.goto(pageUrl(server, zip));
  await page.waitForFunction(() => document.querySelectorAll('#rows tr[data-id]').length === 1000, null, { timeout: 60000 });
  const started = Date.now();
  await page.click('#start');
  await waitStatus(page, /^Conversations saved: \d+/, 1700000);
  const seconds = (Date.now() - started) / 1000;
  const status = await statusText(page);
  assert.match(status, /^Conversations saved: 1000$/);
  assert.equal(filesIn(path.join(dir, 'save', 'html')).length, 1000);
  t.diagnostic(`1,000 conversations imported through the page in ${seconds.toFixed(1)} s (${(1000 / seconds).toFixed(1)} per second)`);
});
