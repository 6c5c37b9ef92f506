'use strict';
// The import test server (kivo_import_test_server: the receiver with the import routes, saving into
// a temporary folder) for tests that drive the import page.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');

const ROOT = path.resolve(__dirname, '../../..');

function findServer() {
  if (process.env.KIVO_IMPORT_TEST_SERVER) return process.env.KIVO_IMPORT_TEST_SERVER;
  let best = null;
  const buildDir = path.join(ROOT, 'build');
  for (const name of fs.existsSync(buildDir) ? fs.readdirSync(buildDir) : []) {
    const candidate = path.join(buildDir, name, 'bin', 'kivo_import_test_server');
    try {
      const st = fs.statSync(candidate);
      if (!best || st.mtimeMs > best.mtimeMs) best = { file: candidate, mtimeMs: st.mtimeMs };
    } catch (e) { /* not built there */ }
  }
  return best ? best.file : null;
}

// The server binary `server` in a private profile. Resolves once it printed its address.
async function startServer(server, dir, settings) {
  for (const sub of ['appdata', 'data', 'config', 'state', 'tmp', 'save']) fs.mkdirSync(path.join(dir, sub), { recursive: true });
  fs.writeFileSync(path.join(dir, 'data', 'settings.json'), JSON.stringify(settings));
  const env = { ...process.env };
  for (const k of ['LANGUAGE', 'OUTPUT_FORMATS', 'OUTPUT_FORMAT', 'SAVE_DIRECTORY', 'KIVO_STARTED_FOR_IMPORT']) delete env[k];
  Object.assign(env, {
    KIVO_LOCAL_RECEIVER_PORT: '0',
    KIVO_TEST_MODE: '1',
    LOCALAPPDATA: path.join(dir, 'appdata'),
    ChatGPT_KIVO_DATA_DIR: path.join(dir, 'data'),
    XDG_CONFIG_HOME: path.join(dir, 'config'),
    XDG_STATE_HOME: path.join(dir, 'state'),
    TMPDIR: path.join(dir, 'tmp'),
    XDG_RUNTIME_DIR: path.join(dir, 'tmp'),
    KIVO_TEST_SAVE_ROOT: path.join(dir, 'save'),
  });
  const child = spawn(server, [], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = [];
  const waiters = [];
  const events = [];
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  readline.createInterface({ input: child.stdout }).on('line', (raw) => {
    if (!raw.startsWith('@@ ')) return;  // the program's own console output
    const line = raw.slice(3);
    if (line.startsWith('event ')) { events.push(line.slice(6)); return; }
    const w = waiters.shift();
    if (w) w(line); else lines.push(line);
  });
  const nextLine = () => new Promise((resolve, reject) => {
    if (lines.length) { resolve(lines.shift()); return; }
    const timer = setTimeout(() => reject(new Error(`server said nothing; stderr: ${stderr.slice(-2000)}`)), 15000);
    waiters.push((l) => { clearTimeout(timer); resolve(l); });
  });
  const hello = JSON.parse(await nextLine());
  return {
    port: hello.port,
    token: hello.token,
    base: `http://127.0.0.1:${hello.port}`,
    events,
    async command(line) {
      child.stdin.write(`${line}\n`);
      const answer = await nextLine();
      assert.equal(answer, 'ok', `command ${line}`);
    },
    async close() {
      child.stdin.end();
      await new Promise((resolve) => {
        if (child.exitCode !== null) { resolve(); return; }
        const timer = setTimeout(() => { child.kill('SIGKILL'); resolve(); }, 5000);
        child.once('exit', () => { clearTimeout(timer); resolve(); });
      });
    },
  };
}

function pageUrl(server, zip) {
  let url = `${server.base}/import?token=${encodeURIComponent(server.token)}`;
  if (zip) url += `&zip=${encodeURIComponent(zip)}`;
  return url;
}

// A temporary folder, the server in it and a browser page, all removed when the test ends.
// `prepare(dir)` runs before the server starts (e.g. to write an archive there).
async function importSession(t, server, prefix, settings, prepare) {
  const os = require('node:os');
  const { launchPlain } = require('./browser');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  if (prepare) prepare(dir);
  const srv = await startServer(server, dir, settings);
  const browser = await launchPlain();
  const page = await browser.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  t.after(async () => {
    await browser.close();
    await srv.close();
    fs.rmSync(dir, { recursive: true, force: true, maxRetries: 3 });
  });
  return { dir, server: srv, page, pageErrors };
}

function filesIn(dir) {
  try { return fs.readdirSync(dir).sort(); } catch (e) { return []; }
}

module.exports = { findServer, startServer, pageUrl, importSession, filesIn };
