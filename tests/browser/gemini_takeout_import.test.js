'use strict';
// Google Takeout's "Gemini Apps" activity imported through kivo-gemini's import page, with the
// real program started as a user starts it and the page in headless Chromium: the activity as
// JSON and as an English page, dropped on the page, listed as conversations grouped by the
// gaps between prompts, imported, and written under Gemini_KIVO_Log with their images and
// attached files; what was saved is not imported again, whichever form the next Takeout takes.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { KivoRun, realSkipReason, EDITIONS } = require('./helpers/real_kivo');
const { launchPlain } = require('./helpers/browser');
const { importPageUrl, dropFile, rowIds, statusText, importRows } = require('./helpers/import_ui');
const { desktopSkipReason, startXvfb } = require('./helpers/desktop');
const { skippedForPort, runSuite } = require('./helpers/e2e_suite');
const { writeZip } = require('./helpers/zip_write');

const GEMINI = EDITIONS.gemini;
const FORMATS = ['html', 'md'];
const skip = realSkipReason(['gemini']) || desktopSkipReason();

// A 1×1 PNG and a small PDF, as the files a user attached.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
const PDF = Buffer.from('%PDF-1.4\n% bread notes\n');
const FOLDER = 'Takeout/My Activity/Gemini Apps/';

// Conversation ids: the first prompt's UTC time.
const BREAD = 'takeout-20250301T090000Z';
const FERN = 'takeout-20250304T100000Z';
const CACTUS = 'takeout-20250305T200000Z';

function record(title, time, answers, extra = {}) {
  const r = { header: 'Gemini Apps', title, time, products: ['Gemini Apps'], activityControls: ['Gemini Apps Activity'] };
  if (answers.length) r.safeHtmlItem = answers.map((html) => ({ html }));
  return { ...r, ...extra };
}

// MyActivity.json, newest first: the bread conversation (two prompts ten minutes apart, a
// regenerated answer, an attached picture and PDF, a feedback note) and, three days later, the
// fern one; a YouTube record in between belongs to no conversation.
function jsonTakeout(file) {
  const records = [
    record('Prompted How do I water a fern?', '2025-03-04T10:00:00.000Z', ['<p>Keep the soil moist.</p>']),
    { header: 'YouTube', title: 'Watched Bread basics', time: '2025-03-02T08:00:00.000Z', products: ['YouTube'] },
    record('Gave feedback: Good response', '2025-03-01T09:12:00.000Z', []),
    record('Prompted And the second step?', '2025-03-01T09:10:00.000Z', ['<p>Then <b>bake</b> it for 40 minutes.</p>']),
    record('Prompted Plan a bread recipe from my photo', '2025-03-01T09:00:00.000Z',
      ['<p>Mix flour and water.</p>', '<p>Mix flour, water and salt.</p>'], {
        subtitles: [{ name: 'Attached 2 files.' }, { name: '-  dough.png', url: 'dough-1e9873211d1a6157.png' },
          { name: '-  notes.pdf', url: 'notes-77aa01.pdf' }],
        imageFile: 'dough-1e9873211d1a6157.png',
      }),
  ];
  writeZip(file, [
    [`${FOLDER}MyActivity.json`, JSON.stringify(records, null, 2)],
    [`${FOLDER}dough-1e9873211d1a6157.png`, PNG],
    [`${FOLDER}notes-77aa01.pdf`, PDF],
    ['Takeout/My Activity/YouTube/MyActivity.json', JSON.stringify([{ header: 'YouTube', title: 'Watched x', time: '2025-03-02T08:00:00.000Z' }])],
  ]);
}

function card(product, body) {
  return '<div class="outer-cell mdl-cell mdl-cell--12-col mdl-shadow--2dp"><div class="mdl-grid">' +
    `<div class="header-cell mdl-cell mdl-cell--12-col"><p class="mdl-typography--title">${product}<br></p></div>` +
    `<div class="content-cell mdl-cell mdl-cell--6-col mdl-typography--body-1">${body}</div>` +
    '<div class="content-cell mdl-cell mdl-cell--6-col mdl-typography--body-1 mdl-typography--text-right"></div>' +
    `<div class="content-cell mdl-cell mdl-cell--12-col mdl-typography--caption"><b>Products:</b><br>&emsp;${product}<br></div>` +
    '</div></div>';
}

// The same activity as an English page (New York time), split in two as Takeout splits long
// pages, with a newer conversation that has a picture.
function htmlTakeout(file) {
  const page = (cards) => '<!DOCTYPE html><html><head><meta charset="UTF-8"><title>My Activity</title></head>' +
    `<body><div class="mdl-grid">${cards.join('')}</div></body></html>`;
  const nnbsp = '\u202f';
  writeZip(file, [
    [`${FOLDER}My Activity.html`, page([
      card('Gemini Apps', `Prompted Name a cactus<br>Mar 5, 2025, 3:00:00${nnbsp}PM EST<br><p>Call it Spike.</p>` +
        '<a href="cactus-9f0e.png">cactus.png</a>'),
      card('Gemini Apps', `Prompted How do I water a fern?<br>Mar 4, 2025, 5:00:00${nnbsp}AM EST<br><p>Keep the soil moist.</p>`),
      card('YouTube', `Watched Bread basics<br>Mar 2, 2025, 3:00:00${nnbsp}AM EST<br>`),
    ])],
    [`${FOLDER}My Activity-1.html`, page([
      card('Gemini Apps', `Prompted And the second step?<br>Mar 1, 2025, 4:10:00${nnbsp}AM EST<br><p>Then bake it.</p>`),
      card('Gemini Apps', `Prompted Plan a bread recipe from my photo<br>Mar 1, 2025, 4:00:00${nnbsp}AM EST<br><p>Mix flour and water.</p>`),
    ])],
    [`${FOLDER}cactus-9f0e.png`, PNG],
  ]);
}

// Every saved document of a format, by its text.
function savedTexts(run, fmt) {
  return run.saved(fmt).map((f) => fs.readFileSync(f, 'utf8'));
}

function documentWith(run, fmt, needle) {
  const found = savedTexts(run, fmt).filter((t) => t.includes(needle));
  assert.equal(found.length, 1, `one ${fmt} document holds ${JSON.stringify(needle)}`);
  return found[0];
}

// Files anywhere under the save folder with this name.
function filesNamed(root, name) {
  return fs.readdirSync(root, { recursive: true }).map(String).filter((f) => path.basename(f) === name).map((f) => path.join(root, f));
}

function rowState(page, id) {
  return page.$eval(`#rows tr[data-id="${id}"]`, (tr) => ({
    checked: tr.querySelector('input[type=checkbox]').checked,
    badge: tr.querySelector('.badge').className,
    images: tr.children[3].innerText,
    title: tr.children[1].innerText,
  }));
}

function defineSuite() {
  test('a Gemini Takeout imported through kivo-gemini\'s page, as JSON and as pages', { skip, timeout: 600000 }, async (t) => {
    if (await skippedForPort(t, GEMINI.defaultPort)) return;
    const run = new KivoRun({ edition: 'gemini', settings: { OUTPUT_FORMAT: FORMATS } });
    const x = await startXvfb();
    run.setDisplay(x.display);
    let browser = null;
    t.after(async () => {
      if (browser) await browser.close().catch(() => {});
      await run.cleanup();
      await x.stop();
    });
    run.startKivo();
    const conn = await run.waitReady();
    browser = await launchPlain();
    const page = await browser.newPage();
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    const step = (fn) => async () => {
      try {
        await fn();
      } catch (e) {
        e.message += `\n--- status: ${await statusText(page).catch(() => '?')}\n--- kivo log (tail) ---\n${run.log().slice(-5000)}`;
        throw e;
      }
    };
    const jsonZip = path.join(run.root, 'takeout-json.zip');
    const htmlZip = path.join(run.root, 'takeout-html.zip');
    jsonTakeout(jsonZip);
    htmlTakeout(htmlZip);
    const logRoot = path.join(run.saves, `${GEMINI.toolDir}_Log`);
    const waitRows = (ids) => page.waitForFunction((want) => {
      const got = [...document.querySelectorAll('#rows tr[data-id]')].map((tr) => tr.dataset.id);
      return JSON.stringify(got) === JSON.stringify(want);
    }, ids, { timeout: 60000 });

    await t.test('the JSON activity is listed by conversation and imported with its picture and file', step(async () => {
      await page.goto(importPageUrl(conn));
      await dropFile(page, jsonZip);
      await waitRows([FERN, BREAD]);
      const bread = await rowState(page, BREAD);
      assert.equal(bread.title, 'Plan a bread recipe from my photo');
      assert.equal(bread.checked, true);
      await importRows(page, [FERN, BREAD]);
      assert.match(await statusText(page), /^Conversations saved: 2\b/);
      assert.equal(await page.evaluate(() => window.KIVO_IMPORT_PAGE.state().converter), 'worker', 'the parser ran in the worker');

      const md = documentWith(run, 'md', 'Plan a bread recipe from my photo');
      for (const part of ['Mix flour and water.', 'Mix flour, water and salt.', 'And the second step?', '**bake**', 'notes.pdf']) {
        assert.ok(md.includes(part), `the Markdown holds ${JSON.stringify(part)}:\n${md}`);
      }
      assert.ok(md.indexOf('Plan a bread recipe') < md.indexOf('And the second step?'), 'oldest prompt first');
      assert.ok(!md.includes('Gave feedback'), 'the feedback note is no turn');
      const html = documentWith(run, 'html', 'Plan a bread recipe from my photo');
      assert.match(html, /<img[^>]+src="data:image\/png;base64,/, 'the attached picture is embedded');
      // No document links to an invented conversation address.
      for (const doc of [...savedTexts(run, 'md'), ...savedTexts(run, 'html')]) {
        assert.ok(!/gemini\.google\.com\/app\//.test(doc), 'no address on the service for a Takeout conversation');
      }
      const copies = filesNamed(logRoot, 'notes.pdf');
      assert.equal(copies.length, 1, 'the attached PDF is copied once');
      assert.ok(fs.readFileSync(copies[0]).equals(PDF));
      assert.equal(documentWith(run, 'md', 'How do I water a fern?').includes('Keep the soil moist.'), true);
    }));

    await t.test('dropped again, the saved conversations are marked and nothing is written twice', step(async () => {
      const before = { md: run.saved('md').length, html: run.saved('html').length };
      await page.reload();
      await dropFile(page, jsonZip);
      await waitRows([FERN, BREAD]);
      for (const id of [FERN, BREAD]) {
        const row = await rowState(page, id);
        assert.equal(row.checked, false, `${id} is not ticked`);
        assert.match(row.badge, /\bimported\b/);
      }
      assert.equal(await page.isDisabled('#start'), true, 'nothing to import');
      assert.deepEqual({ md: run.saved('md').length, html: run.saved('html').length }, before);
    }));

    await t.test('the same activity as English pages keeps its conversations; only the new one is imported', step(async () => {
      await page.reload();
      await dropFile(page, htmlZip);
      await waitRows([CACTUS, FERN, BREAD]);
      for (const id of [FERN, BREAD]) assert.match((await rowState(page, id)).badge, /\bimported\b/, `${id} was saved from the JSON`);
      assert.equal((await rowState(page, CACTUS)).checked, true);
      await importRows(page, [CACTUS]);
      assert.match(await statusText(page), /^Conversations saved: 1\b/);
      assert.equal(run.saved('md').length, 3);
      const html = documentWith(run, 'html', 'Name a cactus');
      assert.ok(html.includes('Call it Spike.'));
      assert.match(html, /<img[^>]+src="data:image\/png;base64,/, 'the picture beside the page is embedded');

    }));

    await t.test('a cut-off activity file lists nothing and the page says which file and what to do', step(async () => {
      const cut = path.join(run.root, 'takeout-cut.zip');
      const text = JSON.stringify([record('Prompted Anything', '2025-03-06T10:00:00.000Z', ['<p>x</p>'])]);
      writeZip(cut, [[`${FOLDER}MyActivity.json`, text.slice(0, text.length - 20)]]);
      await page.reload();
      await dropFile(page, cut);
      await page.waitForFunction(() => /damaged/.test(document.getElementById('status').innerText), null, { timeout: 60000 });
      const status = await statusText(page);
      assert.match(status, /^A file inside the export is damaged or cut off, so nothing was listed \(.*MyActivity\.json.*\)\. Download the export again/);
      assert.deepEqual(await rowIds(page), []);
    }));

    assert.deepEqual(pageErrors, []);
  });
}

runSuite(__filename, { skip, timeoutMs: 600000 }, defineSuite);
