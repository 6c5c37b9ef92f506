'use strict';
// An archive of the other service dropped on an edition's import page, with the real programs:
// kivo (ChatGPT), kivo-claude (Claude) and kivo-gemini (Gemini) as the build makes them, every
// native host registered by `kivo-nmh --install`, the editions on their default ports and the import pages in headless
// Chromium. The edition that gets the wrong archive finds the other one through the host
// registration, starts it (or reaches it when it runs) and the same tab continues on the other
// edition's page, where the import runs. Also: kivo-import opening an edition's page through
// xdg-open, which a stand-in on PATH records.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');

const { KivoRun, realSkipReason, until, isKivo, BUILD_DIR, EDITIONS } = require('./helpers/real_kivo');
const { launchPlain } = require('./helpers/browser');
const { importPageUrl, dropFile, rowIds, statusText, importRows } = require('./helpers/import_ui');
const { desktopSkipReason, startXvfb, windowTitles } = require('./helpers/desktop');
const { insidePrivateNetwork, canCreatePrivateNetwork, portFree, runInPrivateNetwork } = require('./helpers/private_network');

const KIVO_IMPORT = path.join(BUILD_DIR, 'bin', 'kivo-import');
const DATA = path.resolve(__dirname, '../data/importer');
const PORTS = { chatgpt: 32111, claude: 32112, gemini: 32113 };
const FORMATS = ['html', 'md'];

const skip = realSkipReason(['chatgpt', 'claude', 'gemini']) || desktopSkipReason()
  || (fs.existsSync(KIVO_IMPORT) ? false : `${KIVO_IMPORT} not found; build the kivo-import target`);

function expectOf(zip) {
  return JSON.parse(fs.readFileSync(path.join(DATA, `${zip}.expect.json`), 'utf8'));
}

// The first `n` conversations of the list that have messages, as [id, title].
function firstWithMessages(expect, n) {
  const byId = Object.fromEntries(expect.conversations.map((c) => [c.id ?? c.conv_id, c]));
  return expect.list_order.filter((id) => byId[id].message_count > 0).slice(0, n).map((id) => [id, byId[id].title]);
}

function environOf(pid) {
  return fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').filter(Boolean);
}

// Counts the editions started for an import, as the programs the test started reported them on
// their console (the diagnostics file is begun anew by each program that starts).
function startsLogged(run) {
  return (run.output().match(/import: edition started/g) || []).length;
}

// An xdg-open stand-in first on PATH: it records the address it was asked to open. The
// program starts it detached, so the record is waited for.
function xdgOpenStandIn(root) {
  const bin = path.join(root, 'standin-bin');
  const record = path.join(root, 'opened.txt');
  fs.mkdirSync(bin, { recursive: true });
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${record}'\n`, { mode: 0o755 });
  return {
    path: `${bin}:${process.env.PATH}`,
    opened() {
      try { return fs.readFileSync(record, 'utf8').split('\n').filter(Boolean); } catch (e) { return []; }
    },
    // The n-th address opened (from 0), once it is there.
    nth(n) {
      return until(() => this.opened()[n], `address number ${n + 1} to be opened`, 10000);
    },
  };
}

function runKivoImport(env, args = []) {
  return new Promise((resolve) => {
    const child = spawn(KIVO_IMPORT, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { out += d; });
    child.once('exit', (code) => resolve({ code, out }));
  });
}

function defineSuite() {
  test('handing an archive to the other edition, with the real programs', { skip, timeout: 600000 }, async (t) => {
    if (!insidePrivateNetwork()) {
      for (const port of Object.values(PORTS)) {
        if (!(await portFree(port))) {
          t.skip(`port ${port} is taken (another KIVO?) and a private network namespace needs root`);
          return;
        }
      }
    }
    const run = new KivoRun({ edition: 'chatgpt', settings: { OUTPUT_FORMAT: FORMATS } });
    run.writeSettings('claude', { OUTPUT_FORMAT: FORMATS });
    run.writeSettings('gemini', { OUTPUT_FORMAT: FORMATS });
    const x = await startXvfb();
    run.setDisplay(x.display);
    let browser = null;
    t.after(async () => {
      if (browser) await browser.close().catch(() => {});
      await run.cleanup();
      await x.stop();
    });
    const step = (fn) => async () => {
      try {
        await fn();
      } catch (e) {
        e.message += `\n--- windows: ${JSON.stringify(windowTitles(x.display))}\n--- kivo log (tail) ---\n${run.log().slice(-6000)}\n--- output (tail) ---\n${run.output().slice(-2000)}`;
        throw e;
      }
    };

    run.installHost();
    browser = await launchPlain();
    const ctx = await browser.newContext();
    const pageErrors = [];
    const openPage = async (url) => {
      const page = await ctx.newPage();
      page.on('pageerror', (e) => pageErrors.push(String(e)));
      await page.goto(url);
      return page;
    };
    // The tab moves to the other edition's page; answers that page's archive path.
    const movesTo = async (page, edition) => {
      const prefix = `http://127.0.0.1:${PORTS[edition]}/import?`;
      await until(() => page.url().startsWith(prefix), `the tab to move to ${prefix}`, 90000);
      const url = new URL(page.url());
      assert.equal(url.searchParams.get('token'), run.connection(edition).token, 'the address carries the edition\'s token');
      return url.searchParams.get('zip');
    };
    const waitRows = (page, n) => page.waitForFunction((want) => document.querySelectorAll('#rows tr[data-id]').length === want, n, { timeout: 60000 });
    const stillRuns = (pid, edition) => isKivo(pid, EDITIONS[edition].bin);

    const claudeZip = path.join(DATA, 'claude.zip');
    const claudeExpect = expectOf('claude.zip');
    const chatgptZip = path.join(DATA, 'chatgpt_single.zip');
    const chatgptExpect = expectOf('chatgpt_single.zip');
    const geminiZip = path.join(DATA, 'gemini_takeout.zip');
    const geminiExpect = expectOf('gemini_takeout.zip');

    run.startKivo('chatgpt');
    const kivoConn = await run.waitReady(30000, 'chatgpt');
    assert.equal(kivoConn.port, PORTS.chatgpt);
    const kivoPid = run.programs.chatgpt.proc.pid;
    let userClaudePid = null;

    await t.test('an archive of an edition that is not installed stays on the page, which says what is needed', step(async () => {
      // A user who installed only two editions: KIVO for Gemini's host is registered nowhere.
      const unregistered = run.unregisterHost('gemini');
      assert.ok(unregistered > 0, 'the Gemini host was registered before');
      const page = await openPage(importPageUrl(kivoConn));
      const before = page.url();
      await dropFile(page, geminiZip);
      await page.waitForFunction(() => /is needed to import it/.test(document.getElementById('status').innerText), null, { timeout: 60000 });
      assert.equal(await statusText(page), 'This ZIP holds Gemini conversations. KIVO for Gemini is needed to import it');
      assert.equal(page.url(), before, 'the tab stays where it is');
      assert.equal(startsLogged(run), 0, 'nothing was started');
      await page.close({ runBeforeUnload: true });
      run.installHost();
    }));

    await t.test('a Claude archive dropped on kivo\'s page starts kivo-claude for it and the import runs there', step(async () => {
      assert.equal(run.runningPid('claude'), null, 'kivo-claude does not run yet');
      const page = await openPage(importPageUrl(kivoConn));
      await dropFile(page, claudeZip);
      const zip = await movesTo(page, 'claude');

      // kivo-claude was started for the import, on its own port, without the receiver variables
      // kivo sets for itself once its receiver runs.
      const pid = await until(() => run.runningPid('claude'), 'kivo-claude to run', 10000);
      const env = environOf(pid);
      assert.ok(env.includes('KIVO_STARTED_FOR_IMPORT=1'), env.join('\n'));
      assert.deepEqual(env.filter((v) => v.startsWith('KIVO_LOCAL_RECEIVER_')), []);
      assert.equal(run.connection('claude').port, PORTS.claude);
      assert.equal(startsLogged(run), 1);

      // The archive that arrived at kivo, handed over without another upload.
      assert.ok(path.isAbsolute(zip), zip);
      assert.ok(fs.readFileSync(zip).equals(fs.readFileSync(claudeZip)), 'the handed-over path holds the dropped archive');
      await waitRows(page, claudeExpect.list_order.length);
      assert.deepEqual(await rowIds(page), claudeExpect.list_order);
      assert.equal(await page.locator('#edition').innerText(), 'Claude conversations');
      assert.equal(await page.locator('#zipname').innerText(), 'claude.zip');

      const chosen = firstWithMessages(claudeExpect, 3);
      await importRows(page, chosen.map(([id]) => id));
      assert.match(await statusText(page), /^Conversations saved: 3\b/);
      assert.equal(await page.evaluate(() => window.KIVO_IMPORT_PAGE.state().converter), 'worker', 'the parser ran in the worker');
      for (const fmt of FORMATS) {
        const files = run.saved(fmt, 'claude');
        assert.equal(files.length, 3, `${fmt}: ${files.join(', ')}`);
        for (const [, title] of chosen) assert.ok(files.some((f) => path.basename(f).includes(title)), `${fmt}: no file for "${title}" in ${files.join(', ')}`);
      }
      assert.deepEqual(run.saved('md', 'chatgpt'), [], 'nothing was saved as a ChatGPT conversation');
      const md = fs.readFileSync(run.saved('md', 'claude')[0], 'utf8');
      assert.match(md, /Claude/, 'saved by the Claude edition');

      // Closing the tab ends the program that was started only for it; kivo runs on.
      await page.close({ runBeforeUnload: true });
      await until(() => !stillRuns(pid, 'claude'), 'kivo-claude to end after its page closed', 60000);
      await until(() => !fs.existsSync(run.connectionFileOf('claude')), 'kivo-claude\'s connection file to go', 10000);
      assert.match(run.log(), /import: closing app started for import\nContext:\n\s+page_closed: True/);
      assert.ok(stillRuns(kivoPid, 'chatgpt'), 'kivo still runs');
    }));

    await t.test('with kivo-claude already running, the hand-over reaches it and starts nothing', step(async () => {
      run.startKivo('claude');
      const claudeConn = await run.waitReady(30000, 'claude');
      assert.equal(claudeConn.port, PORTS.claude);
      userClaudePid = run.programs.claude.proc.pid;
      const starts = startsLogged(run);

      const page = await openPage(importPageUrl(kivoConn));
      await dropFile(page, claudeZip);
      const zip = await movesTo(page, 'claude');
      assert.ok(fs.readFileSync(zip).equals(fs.readFileSync(claudeZip)));
      await waitRows(page, claudeExpect.list_order.length);
      assert.equal(startsLogged(run), starts, 'no edition was started');
      assert.equal(run.runningPid('claude'), userClaudePid, 'the running kivo-claude serves the page');
      // Same edition, same save folder: what the first run imported shows as imported.
      const imported = await page.$$eval('#rows tr[data-id]', (trs) => trs.filter((tr) => !tr.querySelector('input').checked && !tr.querySelector('input').disabled).map((tr) => tr.dataset.id));
      assert.deepEqual(imported.sort(), firstWithMessages(claudeExpect, 3).map(([id]) => id).sort());
      // kivo-claude was started by hand: closing this tab must not end it (checked below, once
      // kivo started for the next import has ended on its own, well after the close).
      await page.close({ runBeforeUnload: true });
    }));

    await t.test('a ChatGPT archive dropped on kivo-claude\'s page starts kivo for it and the import runs there', step(async () => {
      // The user's kivo ends first, so kivo has to be started.
      run.programs.chatgpt.proc.kill('SIGTERM');
      assert.ok(await run.waitExit(30000, 'chatgpt'), 'kivo ended on SIGTERM');
      const claudeConn = run.connection('claude');
      const page = await openPage(importPageUrl(claudeConn));
      await dropFile(page, chatgptZip);
      const zip = await movesTo(page, 'chatgpt');

      const pid = await until(() => run.runningPid('chatgpt'), 'kivo to run', 10000);
      assert.notEqual(pid, kivoPid);
      const env = environOf(pid);
      assert.ok(env.includes('KIVO_STARTED_FOR_IMPORT=1'), env.join('\n'));
      assert.deepEqual(env.filter((v) => v.startsWith('KIVO_LOCAL_RECEIVER_')), []);
      assert.equal(run.connection('chatgpt').port, PORTS.chatgpt);

      assert.ok(fs.readFileSync(zip).equals(fs.readFileSync(chatgptZip)));
      await waitRows(page, chatgptExpect.list_order.length);
      assert.deepEqual(await rowIds(page), chatgptExpect.list_order);
      assert.equal(await page.locator('#edition').innerText(), 'ChatGPT conversations');

      const chosen = firstWithMessages(chatgptExpect, 2);
      await importRows(page, chosen.map(([id]) => id));
      assert.match(await statusText(page), /^Conversations saved: 2\b/);
      for (const fmt of FORMATS) {
        const files = run.saved(fmt, 'chatgpt');
        assert.equal(files.length, 2, `${fmt}: ${files.join(', ')}`);
        for (const [, title] of chosen) assert.ok(files.some((f) => path.basename(f).includes(title)), `${fmt}: no file for "${title}" in ${files.join(', ')}`);
      }
      assert.equal(run.saved('md', 'claude').length, 3, 'the Claude files stay as they were');

      await page.close({ runBeforeUnload: true });
      await until(() => !stillRuns(pid, 'chatgpt'), 'kivo to end after its page closed', 60000);
      assert.ok(stillRuns(userClaudePid, 'claude'), 'kivo-claude, started by hand, still runs after its tabs closed');
    }));

    await t.test('a Gemini Takeout dropped on kivo-claude\'s page starts kivo-gemini, and a Claude archive on its page goes back', step(async () => {
      assert.equal(run.runningPid('gemini'), null, 'kivo-gemini does not run yet');
      const page = await openPage(importPageUrl(run.connection('claude')));
      await dropFile(page, geminiZip);
      const zip = await movesTo(page, 'gemini');
      const pid = await until(() => run.runningPid('gemini'), 'kivo-gemini to run', 10000);
      assert.ok(environOf(pid).includes('KIVO_STARTED_FOR_IMPORT=1'));
      assert.ok(fs.readFileSync(zip).equals(fs.readFileSync(geminiZip)));
      await waitRows(page, geminiExpect.list_order.length);
      assert.deepEqual(await rowIds(page), geminiExpect.list_order);
      assert.equal(await page.locator('#edition').innerText(), 'Gemini conversations');

      const chosen = firstWithMessages(geminiExpect, 2);
      await importRows(page, chosen.map(([id]) => id));
      assert.match(await statusText(page), /^Conversations saved: 2\b/);
      for (const fmt of FORMATS) {
        const files = run.saved(fmt, 'gemini');
        assert.equal(files.length, 2, `${fmt}: ${files.join(', ')}`);
        for (const [, title] of chosen) assert.ok(files.some((f) => path.basename(f).includes(title.slice(0, 12))), `${fmt}: no file for "${title}" in ${files.join(', ')}`);
      }
      assert.match(fs.readFileSync(run.saved('md', 'gemini')[0], 'utf8'), /Gemini/, 'saved by the Gemini edition');
      assert.equal(run.saved('md', 'claude').length, 3, 'the Claude files stay as they were');

      // Back: a Claude archive dropped on kivo-gemini's page reaches the running kivo-claude.
      await dropFile(page, claudeZip);
      await movesTo(page, 'claude');
      await waitRows(page, claudeExpect.list_order.length);
      assert.equal(run.runningPid('claude'), userClaudePid, 'the running kivo-claude serves the page');
      // kivo-gemini was started for its page only; that page is gone.
      await until(() => !stillRuns(pid, 'gemini'), 'kivo-gemini to end after its page went', 60000);
      await page.close({ runBeforeUnload: true });
      assert.ok(stillRuns(userClaudePid, 'claude'), 'kivo-claude, started by hand, still runs');
    }));

    await t.test('kivo-import opens the page of a running edition, or starts one for it', step(async () => {
      const standIn = xdgOpenStandIn(run.root);
      const env = { ...run.env, PATH: standIn.path };

      // kivo-claude runs, kivo does not: its page opens and nothing is started.
      const starts = startsLogged(run);
      let r = await runKivoImport(env);
      assert.equal(r.code, 0, r.out);
      assert.equal(await standIn.nth(0), importPageUrl(run.connection('claude')));
      assert.equal(run.runningPid('chatgpt'), null, 'kivo was not started');
      assert.equal(startsLogged(run), starts);

      // Nothing runs: the first installed edition (ChatGPT) is started for the import.
      run.programs.claude.proc.kill('SIGTERM');
      assert.ok(await run.waitExit(30000, 'claude'), 'kivo-claude ended on SIGTERM');
      r = await runKivoImport(env);
      assert.equal(r.code, 0, r.out);
      const pid = run.runningPid('chatgpt');
      assert.ok(pid, 'kivo was started');
      assert.ok(environOf(pid).includes('KIVO_STARTED_FOR_IMPORT=1'));
      const address = await standIn.nth(1);
      assert.equal(address, importPageUrl(run.connection('chatgpt')));

      // The address works in the browser, and kivo ends once its page is closed.
      const page = await openPage(address);
      await page.waitForFunction(() => document.getElementById('zipname').innerText.length > 0);
      assert.equal(await page.locator('#zipname').innerText(), 'No file picked yet');
      await page.close({ runBeforeUnload: true });
      await until(() => !stillRuns(pid, 'chatgpt'), 'kivo to end after its page closed', 60000);

      // An edition asked for by name is preferred.
      run.startKivo('chatgpt');
      await run.waitReady(30000, 'chatgpt');
      run.startKivo('claude');
      await run.waitReady(30000, 'claude');
      r = await runKivoImport(env, ['claude']);
      assert.equal(r.code, 0, r.out);
      assert.equal(await standIn.nth(2), importPageUrl(run.connection('claude')));

      // Nothing runs and Gemini is asked for: kivo-gemini is started for the import.
      for (const edition of ['chatgpt', 'claude']) {
        run.programs[edition].proc.kill('SIGTERM');
        assert.ok(await run.waitExit(30000, edition), `${edition} ended on SIGTERM`);
      }
      r = await runKivoImport(env, ['gemini']);
      assert.equal(r.code, 0, r.out);
      assert.equal(await standIn.nth(3), importPageUrl(run.connection('gemini')));
      assert.ok(environOf(run.runningPid('gemini')).includes('KIVO_STARTED_FOR_IMPORT=1'));
      assert.equal(standIn.opened().length, 4, 'one address for each start of kivo-import');
      assert.deepEqual(pageErrors, []);
    }));
  });
}

if (!skip && !insidePrivateNetwork() && canCreatePrivateNetwork()) {
  test('the hand-over suite, in a network namespace of its own', { timeout: 660000 }, async (t) => {
    const r = await runInPrivateNetwork(__filename, 640000);
    for (const line of r.output.split('\n').filter((l) => /^# (tests|pass|fail|skipped)\b/.test(l))) t.diagnostic(line);
    assert.equal(r.code, 0, `the suite failed inside its network namespace:\n${r.output.slice(-30000)}`);
    assert.match(r.output, /^# pass [1-9]/m, 'the suite ran its tests');
    assert.match(r.output, /^# skipped 0$/m, 'nothing was skipped inside');
  });
} else {
  defineSuite();
}
