'use strict';
// Formulas of an export through the import page: the page loads KaTeX beside the parser, the
// parser gives each formula of an answer its MathML, and the saved HTML shows them as MathML that
// Chromium lays out, with the TeX as annotation; a formula KaTeX cannot read stays a TeX box.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { pathToFileURL } = require('node:url');

const { chromiumSkipReason } = require('./helpers/browser');
const { findServer, pageUrl, importSession, filesIn } = require('./helpers/import_server');
const { writeZip } = require('./helpers/zip_write');

const SERVER = findServer();
const skip = chromiumSkipReason() || (SERVER ? false : 'kivo_import_test_server is not built');
const ARTIFACTS = path.resolve(__dirname, '../../build/artifacts/math');

const ANSWER = [
  'The expected distance \\( E[|x-y|] \\) of two uniform points is',
  '\\[\nE[|x-y|] = \\int_0^1 \\int_0^1 |x-y| \\, dx \\, dy = \\frac{1}{3}\n\\]',
  'and $$\\sum_{k=1}^{n} k^2 = \\frac{n(n+1)(2n+1)}{6}$$ sums up; \\(\\frac{1}{\\) stays TeX.',
].join('\n\n');

function exportConversation() {
  const message = (id, role, text, time) => ({
    id,
    author: { role, name: null, metadata: {} },
    create_time: time,
    content: { content_type: 'text', parts: [text] },
    metadata: {},
    recipient: 'all',
  });
  const mapping = {
    root: { id: 'root', message: null, parent: null, children: ['u1'] },
    u1: { id: 'u1', message: message('u1', 'user', 'What is \\(E[|x-y|]\\)?', 1760000000), parent: 'root', children: ['a1'] },
    a1: { id: 'a1', message: message('a1', 'assistant', ANSWER, 1760000010), parent: 'u1', children: [] },
  };
  return [{
    id: '68f1a2b3-0000-8001-9000-0000000000ee', conversation_id: '68f1a2b3-0000-8001-9000-0000000000ee',
    title: 'Expected distance', create_time: 1760000000, update_time: 1760000010, current_node: 'a1', mapping,
  }];
}

test('formulas of an export are saved as MathML that Chromium lays out', { skip, timeout: 180000 }, async (t) => {
  const { dir, server, page, pageErrors } = await importSession(t, SERVER, 'kivo-import-math-',
    { LANGUAGE: 'en', OUTPUT_FORMAT: ['html', 'md'], TITLE_PARTS: 'title' });
  const zip = path.join(dir, 'export.zip');
  writeZip(zip, [['conversations.json', JSON.stringify(exportConversation())], ['user.json', '{}']]);
  const save = path.join(dir, 'save');

  await page.goto(pageUrl(server, zip));
  await page.waitForSelector('#rows tr[data-id]');
  assert.equal(await page.evaluate(() => typeof katex.renderToString), 'function', 'the page loaded KaTeX');
  await page.click('#start');
  await page.waitForFunction(() => /^Conversations saved: 1\b/.test(document.getElementById('status').innerText), null, { timeout: 60000 });
  assert.deepEqual(pageErrors, []);

  const [htmlName] = filesIn(path.join(save, 'html'));
  const [mdName] = filesIn(path.join(save, 'md'));
  assert.ok(htmlName && mdName, 'both documents saved');
  const html = fs.readFileSync(path.join(save, 'html', htmlName), 'utf8');
  const md = fs.readFileSync(path.join(save, 'md', mdName), 'utf8');
  assert.equal((html.match(/<math[ >]/g) || []).length, 3, 'three formulas typeset');
  assert.match(html, /<annotation encoding="application\/x-tex">E\[\|x-y\|\]<\/annotation><\/semantics><\/math>/);
  assert.match(html, /<span class="math-tex">\\\(\\frac\{1\}\{\\\)<\/span>/);
  assert.doesNotMatch(html, /<script/i);
  // The user's question is shown as typed; Markdown keeps the TeX.
  assert.match(html, /What is \\\(E\[\|x-y\|\]\\\)\?/);
  assert.match(md, /The expected distance \$E\[\|x-y\|\]\$ of two uniform points is/);

  const doc = await page.context().browser().newPage();
  await doc.setViewportSize({ width: 1000, height: 900 });
  await doc.goto(pathToFileURL(path.join(save, 'html', htmlName)).href);
  const laid = await doc.$$eval('math', (all) => all.map((m) => {
    const r = m.getBoundingClientRect();
    const frac = m.querySelector('mfrac');
    return {
      mathml: m instanceof MathMLElement,
      block: /block/.test(getComputedStyle(m).display),
      width: r.width,
      height: r.height,
      // A fraction is laid out as a fraction: its numerator above its denominator.
      stacked: frac ? frac.children[0].getBoundingClientRect().bottom <= frac.children[1].getBoundingClientRect().top + 1 : null,
    };
  }));
  assert.equal(laid.length, 3);
  for (const m of laid) {
    assert.ok(m.mathml && m.width > 10 && m.height > 8, JSON.stringify(m));
  }
  assert.deepEqual(laid.map((m) => m.block), [false, true, true]);
  assert.deepEqual(laid.map((m) => m.stacked), [null, true, true]);
  // Selecting a formula and copying it gives its TeX back through the annotation.
  const annotations = await doc.$$eval('annotation', (all) => all.map((a) => a.textContent));
  assert.deepEqual(annotations, ['E[|x-y|]', 'E[|x-y|] = \\int_0^1 \\int_0^1 |x-y| \\, dx \\, dy = \\frac{1}{3}',
    '\\sum_{k=1}^{n} k^2 = \\frac{n(n+1)(2n+1)}{6}']);

  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await doc.screenshot({ path: path.join(ARTIFACTS, 'import-mathml.png'), fullPage: true });
});
