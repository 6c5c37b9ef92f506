'use strict';
// An export in the reduced form of 2026, imported through the import page
// against the real import routes: shards without conversations-000.json, nodes without children,
// hidden nodes removed, a prompt that only uploads a PDF, citations of that PDF, a document block,
// a shared conversation's asset pointer. Every conversation is saved, and saved as described.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { chromiumSkipReason } = require('./helpers/browser');
const { findServer, pageUrl, importSession, filesIn } = require('./helpers/import_server');
const { writeZip } = require('./helpers/zip_write');

const SERVER = findServer();
const skip = chromiumSkipReason() || (SERVER ? false : 'kivo_import_test_server is not built');
const FIXTURE = path.join(__dirname, 'fixtures', 'reduced_2026');


test('a reduced 2026 export through the import page', { skip, timeout: 180000 }, async (t) => {
  const { dir, server, page, pageErrors } = await importSession(t, SERVER, 'kivo-import-reduced-', { LANGUAGE: 'en', OUTPUT_FORMAT: ['html', 'md'], TITLE_PARTS: 'title' });

  const zip = path.join(dir, 'chatgpt-export-2026-10.zip');
  writeZip(zip, filesIn(FIXTURE).map((name) => [name, fs.readFileSync(path.join(FIXTURE, name))]));
  const save = path.join(dir, 'save');

  await t.test('the list shows every conversation with its counts', async () => {
    await page.goto(pageUrl(server, zip));
    await page.waitForSelector('#rows tr[data-id]');
    const rows = await page.$$eval('#rows tr[data-id]', (trs) => trs.map((tr) => ({
      id: tr.dataset.id,
      cells: [...tr.querySelectorAll('td')].map((td) => td.innerText),
      checked: tr.querySelector('input').checked,
    })));
    assert.deepEqual(rows.map((r) => [r.cells[1], r.cells[2], r.cells[3], r.checked]), [
      ['Colour of a square', '2', '1', true],
      ['Fox in the snow', '5', '', true],
      ['Quarterly report memo', '4', '', true],
    ]);
  });

  await t.test('an import saves every conversation as described', async () => {
    await page.click('#all').catch(() => {});
    await page.click('#start');
    await page.waitForFunction(() => /^Conversations saved: 3\b/.test(document.getElementById('status').innerText), null, { timeout: 60000 });
    // Documents only: a Markdown document keeps its images in a folder beside it.
    const documents = (kind) => filesIn(path.join(save, kind)).filter((f) => f.endsWith(`.${kind}`));
    const md = documents('md');
    const html = documents('html');
    assert.equal(md.length, 3, md.join(', '));
    assert.equal(html.length, 3, html.join(', '));
    const read = (kind, title) => {
      const name = documents(kind).find((f) => f.startsWith(title));
      assert.ok(name, `${kind} of "${title}" saved`);
      return fs.readFileSync(path.join(save, kind, name), 'utf8');
    };

    const memo = read('md', 'Quarterly report memo');
    // The prompt that only uploaded the PDF is there and names it; typed text keeps its file.
    assert.match(memo, /\[File: Q3-report\.pdf\]/);
    assert.match(memo, /Draft a short memo for the team, in the style of the attached notes\.\s+\[File: team-notes\.docx\]/);
    assert.ok(memo.indexOf('[File: Q3-report.pdf]') < memo.indexOf("I see that you've uploaded a PDF"), 'the upload comes first');
    // Citations name the file and its lines.
    assert.match(memo, /third-quarter report \[File: Q3-report\.pdf, lines 1–4\] and its main point is that revenue grew \[File: Q3-report\.pdf, lines 31–40\]\./);
    assert.match(memo, /Revenue grew by 12% \[File: Q3-report\.pdf, lines 12–14\], costs stayed flat\./);
    // The document block shows its document, not its directive lines.
    assert.match(memo, /Memo: Q3 results/);
    assert.match(memo, /Hiring continues/);
    assert.doesNotMatch(memo, /:::/);
    assert.doesNotMatch(memo, /writing\{|filecite|turn0file0|[\ue200-\ue202]/);
    // A cited file is not a file the assistant made: no line of its own for it.
    assert.doesNotMatch(memo, /\[ファイル: /);
    assert.match(read('html', 'Quarterly report memo'), /\[File: Q3-report\.pdf, lines 12–14\]/);

    const fox = read('md', 'Fox in the snow');
    for (const s of ['Draw a fox in the snow.', 'Make it a watercolour.', 'Thank you!', "You're welcome - enjoy the fox."]) assert.ok(fox.includes(s), s);
    assert.ok(fox.indexOf('Draw a fox') < fox.indexOf('Make it a watercolour') && fox.indexOf('Thank you!') < fox.indexOf("You're welcome"));

    // The shared conversation's pointer finds its picture.
    const square = read('html', 'Colour of a square');
    assert.match(square, /data:image\/png;base64,/);
    const squareMd = read('md', 'Colour of a square');
    assert.match(squareMd, /muted blue-grey/);
    // In Markdown the picture is a file beside the document, linked relatively.
    const link = /!\[[^\]]*\]\(([^)\s]+_files\/[^)\s]+)\)/.exec(squareMd);
    assert.ok(link, 'the Markdown links its picture from the folder beside it');
    assert.ok(fs.statSync(path.join(save, 'md', decodeURIComponent(link[1]))).size > 0, link[1]);
  });

  assert.deepEqual(pageErrors, []);
});
