'use strict';
// What the end-to-end suites of every edition share: the requests between
// the extension and KIVO's receiver watched on the way, the widget of a page,
// presses repeated until KIVO reacts (in the page and in KIVO's own windows),
// order checks on saved documents, failures that show KIVO's log, and the
// re-run of a suite file in a network namespace of its own.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { KivoRun, until } = require('./real_kivo');
const { startXvfb, findWindows, windowTitles, pressKey } = require('./desktop');
const { insidePrivateNetwork, canCreatePrivateNetwork, portFree, runInPrivateNetwork } = require('./private_network');

// Requests between the extension and the receiver, as they finished.
function watchReceiverTraffic(ctx) {
  const log = [];
  const record = (req, status) => {
    const url = new URL(req.url());
    if (url.hostname !== '127.0.0.1') return;
    const entry = { method: req.method(), port: Number(url.port), route: url.pathname, query: url.searchParams, status, at: Date.now() };
    if (req.method() === 'POST') {
      try { entry.body = req.postDataJSON(); } catch (e) { entry.body = null; }
    }
    log.push(entry);
  };
  ctx.on('requestfinished', async (req) => {
    const res = await req.response().catch(() => null);
    record(req, res ? res.status() : 0);
  });
  ctx.on('requestfailed', (req) => record(req, 0));
  return {
    log,
    events(name, since = 0) {
      return log.slice(since).filter((e) => e.method === 'POST' && e.body && e.body.event === name);
    },
    polls(since = 0) {
      return log.slice(since).filter((e) => e.route === '/command/next');
    },
    waitForEvent(name, predicate, what, timeoutMs, since = 0) {
      return until(() => this.events(name, since).find((e) => predicate(e.body)), what || `a "${name}" event`, timeoutMs);
    },
  };
}

// The KIVO widget the extension puts on `page`.
function widgetOf(page) {
  return {
    button: (action) => page.locator(`[data-kivo-widget] button[data-action="${action}"]`),
    notice: () => page.locator('[data-kivo-widget] .notice'),
    pressed: async (action) => (await page.locator(`[data-kivo-widget] button[data-action="${action}"]`).getAttribute('aria-pressed').catch(() => null)) === 'true',
    online: () => until(async () => (await page.locator('[data-kivo-widget] .kivo').getAttribute('data-online').catch(() => null)) === 'true', 'the widget to go online', 20000),
  };
}

// KIVO drops presses that arrive while it still shows the two-second notice
// of the previous save: press again until it reacts. A press that was only
// slow does no harm when repeated, since KIVO takes no second press while
// one is being handled.
async function pressUntil(button, reacted, what) {
  for (let attempt = 1; ; attempt++) {
    await button.click();
    try {
      return await until(reacted, what, 5000);
    } catch (e) {
      if (attempt === 4) throw e;
    }
  }
}

// KIVO's windows by title, waited for.
function waitWindow(display, title, what, timeoutMs = 20000) {
  return until(() => findWindows(display, `^${title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`)[0], what, timeoutMs);
}

// Presses `key` in KIVO's window `win` until `done` holds. A capture window
// takes its Save key only once it has taken in something to save, which it
// looks for on its own timer; so the key is pressed again while the window
// is still open, and no more once it closed.
async function pressKeyUntil(display, win, key, done, what, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (findWindows(display, '.*').includes(win)) {
      try {
        pressKey(display, win, key);
      } catch (e) {
        if (findWindows(display, '.*').includes(win)) throw e;
      }
    }
    const v = await until(done, what, 3000).catch(() => null);
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
  }
}

// Positions of `needles` in `text`, failing on any that is missing.
function positions(text, needles, where) {
  return needles.map((n) => {
    const at = text.indexOf(n);
    assert.ok(at >= 0, `${where} lacks ${JSON.stringify(n)}`);
    return at;
  });
}

function assertInOrder(text, needles, where) {
  const at = positions(text, needles, where);
  for (let i = 1; i < at.length; i++) assert.ok(at[i - 1] < at[i], `${where}: ${JSON.stringify(needles[i - 1])} comes after ${JSON.stringify(needles[i])}`);
}

// Wraps a test body so that a failing step shows what the program logged and
// which windows were open.
function withKivoContext(run, x) {
  return (fn) => async () => {
    try {
      await fn();
    } catch (e) {
      e.message += `\n--- windows: ${JSON.stringify(windowTitles(x.display))}\n--- kivo log (tail) ---\n${run.log().slice(-5000)}\n--- kivo output (tail) ---\n${run.output().slice(-2000)}`;
      throw e;
    }
  };
}

// One run of a suite on an X display of its own: every edition's native host
// registered by its install command, the edition's program started as a user
// starts it, and Chromium with the edition's extension, its requests to the
// receiver watched. Everything ends when `t` does. `step` wraps test bodies
// (withKivoContext).
async function startRealRun(t, { edition, settings }) {
  const run = new KivoRun({ edition, settings });
  const x = await startXvfb();
  run.setDisplay(x.display);
  let ctx = null;
  t.after(async () => {
    if (ctx) await ctx.close().catch(() => {});
    await run.cleanup();
    await x.stop();
  });
  const manifest = run.installHost();
  run.startKivo();
  const conn = await run.waitReady();
  ctx = await run.launchBrowser();
  return { run, x, manifest, conn, ctx, traffic: watchReceiverTraffic(ctx), step: withKivoContext(run, x) };
}

// Skips `t` when KIVO's default port is taken here and no namespace of our own holds the run.
async function skippedForPort(t, port) {
  if (insidePrivateNetwork() || (await portFree(port))) return false;
  t.skip(`port ${port} is taken (another KIVO?) and a private network namespace needs root`);
  return true;
}

// Runs the suite of `file`: where a network namespace can be made (root), the
// file runs itself again inside one and this run reports its outcome; else
// the suite runs here.
function runSuite(file, { skip, timeoutMs }, defineSuite) {
  if (skip || insidePrivateNetwork() || !canCreatePrivateNetwork()) {
    defineSuite();
    return;
  }
  test('the end-to-end suite, in a network namespace of its own', { timeout: timeoutMs + 60000 }, async (t) => {
    const r = await runInPrivateNetwork(file, timeoutMs + 40000);
    for (const line of r.output.split('\n').filter((l) => /^# (tests|pass|fail|skipped)\b/.test(l))) t.diagnostic(line);
    assert.equal(r.code, 0, `the suite failed inside its network namespace:\n${r.output.slice(-30000)}`);
    assert.match(r.output, /^# pass [1-9]/m, 'the suite ran its tests');
    assert.match(r.output, /^# skipped 0$/m, 'nothing was skipped inside');
  });
}

// The widget's keep-on-top button: on by default; each press flips DIALOG_TOPMOST in the
// edition's settings file, and the button shows the new state.
async function checkKeepOnTop(run, widget) {
  const topmost = () => JSON.parse(fs.readFileSync(path.join(run.toolDir, 'settings.json'), 'utf8')).DIALOG_TOPMOST;
  const pin = widget().button('pin');
  await until(() => widget().pressed('pin'), 'keep-on-top on by default', 10000);
  await pressUntil(pin, async () => !(await widget().pressed('pin')), 'keep-on-top off');
  assert.equal(topmost(), false);
  await pressUntil(pin, () => widget().pressed('pin'), 'keep-on-top on again');
  assert.equal(topmost(), true);
}

module.exports = {
  checkKeepOnTop,
  watchReceiverTraffic, widgetOf, pressUntil, waitWindow, pressKeyUntil, positions, assertInOrder,
  withKivoContext, startRealRun, skippedForPort, runSuite,
};
