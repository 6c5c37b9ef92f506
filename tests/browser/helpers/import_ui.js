'use strict';
// A person's steps on an edition's import page (served by the real program): open it, drop an
// archive, read the rows and the status line, tick rows and run the import.
const fs = require('node:fs');
const path = require('node:path');

function importPageUrl(conn, zip) {
  let url = `http://127.0.0.1:${conn.port}/import?token=${encodeURIComponent(conn.token)}`;
  if (zip) url += `&zip=${encodeURIComponent(zip)}`;
  return url;
}

// Drops a file on the page's drop zone as a user drags one from the file manager.
async function dropFile(page, file) {
  await page.evaluate(([name, b64]) => {
    const raw = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const dt = new DataTransfer();
    dt.items.add(new File([raw], name, { type: 'application/zip' }));
    document.getElementById('drop').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, [path.basename(file), fs.readFileSync(file).toString('base64')]);
}

function rowIds(page) {
  return page.$$eval('#rows tr[data-id]', (trs) => trs.map((tr) => tr.dataset.id));
}

function statusText(page) {
  return page.locator('#status').innerText();
}

// Ticks exactly `ids`, starts the import and waits for its summary.
async function importRows(page, ids) {
  await page.click('#none');
  for (const id of ids) await page.check(`#rows tr[data-id="${id}"] input[type=checkbox]`);
  await page.click('#start');
  await page.waitForFunction(() => /^Conversations saved: \d+/.test(document.getElementById('status').innerText), null, { timeout: 120000 });
}

module.exports = { importPageUrl, dropFile, rowIds, statusText, importRows };
