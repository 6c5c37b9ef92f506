'use strict';
// The real program and its native-messaging host for end-to-end runs: a
// KIVO process started as a user starts it, in a temporary home folder, the
// host manifest written by `kivo-nmh --install` and placed into the test
// browser profile, and Chromium started with the same home so that the host
// finds KIVO's connection file.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');

const { BUILD_DIR, CHROMIUM, EXTENSION_ID, chromiumSkipReason, extensionDir, extensionId } = require('./browser');

const KIVO_NMH = path.join(BUILD_DIR, 'bin', 'kivo-nmh');

// What tells the editions' programs apart, as a user sees them installed.
const EDITIONS = {
  chatgpt: { program: 'kivo', toolDir: 'ChatGPT_KIVO', hostName: 'com.kivo.chatgpt_nmh', defaultPort: 32111 },
  claude: { program: 'kivo-claude', toolDir: 'Claude_KIVO', hostName: 'com.kivo.claude_nmh', defaultPort: 32112 },
  gemini: { program: 'kivo-gemini', toolDir: 'Gemini_KIVO', hostName: 'com.kivo.gemini_nmh', defaultPort: 32113 },
};
for (const [name, e] of Object.entries(EDITIONS)) {
  e.name = name;
  e.bin = path.join(BUILD_DIR, 'bin', e.program);
  e.extensionDir = extensionDir(name);
  e.extensionId = extensionId(name);
}
const KIVO = EDITIONS.chatgpt.bin;

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

async function until(fn, what, timeoutMs) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(100);
  }
}

// A reason to skip, or false when the program, its host and Chromium are all there.
function realSkipReason(editions = ['chatgpt']) {
  const browser = chromiumSkipReason();
  if (browser) return browser;
  for (const bin of [...editions.map((e) => EDITIONS[e].bin), KIVO_NMH]) {
    try {
      fs.accessSync(bin, fs.constants.X_OK);
    } catch (e) {
      return `${bin} not found; build it (ninja -C build/<preset> ${path.basename(bin)}) or point KIVO_BUILD_DIR at a build folder`;
    }
  }
  return false;
}

function readJson(file) {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (e) {
    return null;
  }
}

// Whether a process id belongs to the program under test (a pid file may
// outlive its process and the id be reused).
function isKivo(pid, bin = KIVO) {
  try {
    return fs.readlinkSync(`/proc/${pid}/exe`) === fs.realpathSync(bin);
  } catch (e) {
    return false;
  }
}

// One temporary root standing in for a user's machine: a home folder (KIVO
// keeps its settings and connection files in ~/.local/share as it does for
// everyone), the save folder, the browser profile and the program's output.
// KIVO runs with nothing but that user's environment: no test mode, no port
// or mode switches. Only its diagnostics folder is named (KIVO_LOG_DIR), so
// that parallel runs keep their logs apart.
//
// `edition` picks the program ("chatgpt": kivo, "claude": kivo-claude, "gemini": kivo-gemini); its
// settings, connection and pid files live in its own data folder.
class KivoRun {
  constructor({ settings = {}, edition = 'chatgpt' } = {}) {
    this.edition = EDITIONS[edition];
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'kivo-e2e-'));
    this.home = path.join(this.root, 'home');
    this.toolDir = this.toolDirOf(edition);
    this.saves = path.join(this.root, 'saves');
    this.profile = path.join(this.root, 'profile');
    this.logDir = path.join(this.root, 'log');
    this.outFile = path.join(this.root, 'kivo.out');
    for (const d of ['home', 'saves', 'profile', 'log', 'runtime']) {
      fs.mkdirSync(path.join(this.root, d), { recursive: true, mode: 0o700 });
    }
    this.writeSettings(edition, settings);
    this.env = {
      PATH: process.env.PATH,
      HOME: this.home,
      LANG: 'C.UTF-8',
      XDG_RUNTIME_DIR: path.join(this.root, 'runtime'),
      KIVO_LOG_DIR: this.logDir,
    };
    this.proc = null;
    this.exit = null;
    this.programs = {};  // edition name -> { proc, exit } of the programs this run started
  }

  // An edition's data folder in this run's home.
  toolDirOf(edition) {
    return path.join(this.home, '.local', 'share', EDITIONS[edition].toolDir);
  }

  // An edition's settings file: this run's save folder, English, and `settings`.
  writeSettings(edition, settings = {}) {
    const dir = this.toolDirOf(edition);
    fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(dir, 'settings.json'), JSON.stringify({ SAVE_DIRECTORY: this.saves, LANGUAGE: 'en', ...settings }));
  }

  // The X display KIVO's windows (and a KIVO the native host starts) open on.
  setDisplay(display) {
    this.env.DISPLAY = display;
  }

  get pidFile() {
    return this.pidFileOf(this.edition.name);
  }

  pidFileOf(edition) {
    return path.join(this.toolDirOf(edition), 'kivo_main.pid');
  }

  // The process id in an edition's pid file (this run's edition by default), when that process
  // is that edition's program.
  runningPid(edition = this.edition.name) {
    const pid = Number.parseInt((() => { try { return fs.readFileSync(this.pidFileOf(edition), 'utf8'); } catch (e) { return ''; } })(), 10);
    return Number.isInteger(pid) && pid > 0 && isKivo(pid, EDITIONS[edition].bin) ? pid : null;
  }

  // Whether a file of KIVO's crash-safe journal (the edition's buffer folder) holds `text`.
  journalHolds(text) {
    const dir = path.join(this.toolDir, 'buffer');
    let files = [];
    try { files = fs.readdirSync(dir, { recursive: true }).map((f) => path.join(dir, String(f))); } catch (e) { return false; }
    return files.some((f) => { try { return fs.statSync(f).isFile() && fs.readFileSync(f, 'utf8').includes(text); } catch (e) { return false; } });
  }

  // KIVO's diagnostics of this run (every process of it appends to the same file).
  log() {
    try {
      return fs.readFileSync(path.join(this.logDir, 'run_latest.log'), 'utf8');
    } catch (e) {
      return '';
    }
  }

  get connectionFile() {
    return this.connectionFileOf(this.edition.name);
  }

  connectionFileOf(edition) {
    return path.join(this.toolDirOf(edition), 'extension_bridge.json');
  }

  connection(edition = this.edition.name) {
    return readJson(this.connectionFileOf(edition));
  }

  output() {
    try {
      return fs.readFileSync(this.outFile, 'utf8');
    } catch (e) {
      return '';
    }
  }

  // Writes the host manifests (every edition's) with the real install command
  // into a scratch configuration folder, then puts the Chromium ones into the
  // test profile, where Chromium looks when it runs with its own --user-data-dir.
  // Answers this run's edition's manifest.
  // Removes the edition's native-messaging host from every browser's folder, as if that edition
  // had never been installed; answers how many registrations were removed.
  unregisterHost(edition) {
    const name = `${EDITIONS[edition].hostName}.json`;
    const dirs = [path.join(this.profile, 'NativeMessagingHosts')];
    const config = path.join(this.home, '.config');
    for (const entry of fs.existsSync(config) ? fs.readdirSync(config, { recursive: true }) : []) {
      if (path.basename(entry) === 'NativeMessagingHosts') dirs.push(path.join(config, entry));
    }
    let removed = 0;
    for (const dir of dirs) {
      const file = path.join(dir, name);
      if (fs.existsSync(file)) {
        fs.unlinkSync(file);
        removed += 1;
      }
    }
    return removed;
  }

  installHost() {
    const config = path.join(this.home, '.config');
    const r = spawnSync(KIVO_NMH, ['--install'], {
      env: this.env,
      encoding: 'utf8',
      timeout: 10000,
    });
    if (r.status !== 0) throw new Error(`kivo-nmh --install failed (${r.status}): ${r.stderr}`);
    const dir = path.join(this.profile, 'NativeMessagingHosts');
    fs.mkdirSync(dir, { recursive: true });
    for (const e of Object.values(EDITIONS)) {
      const written = path.join(config, 'chromium', 'NativeMessagingHosts', `${e.hostName}.json`);
      if (!readJson(written)) throw new Error(`kivo-nmh --install wrote no Chromium manifest for ${e.hostName}; it said: ${r.stdout}`);
      fs.copyFileSync(written, path.join(dir, `${e.hostName}.json`));
    }
    return readJson(path.join(dir, `${this.edition.hostName}.json`));
  }

  // Starts an edition's program (this run's edition by default) as a user does, with `extraEnv`
  // added to the user's environment.
  startKivo(edition = this.edition.name, extraEnv = {}) {
    const out = fs.openSync(this.outFile, 'a');
    const proc = spawn(EDITIONS[edition].bin, [], { env: { ...this.env, ...extraEnv }, stdio: ['ignore', out, out] });
    fs.closeSync(out);
    const exit = new Promise((resolve) => {
      proc.once('exit', (code, signal) => resolve({ code, signal }));
      proc.once('error', (e) => resolve({ code: null, signal: null, error: e }));
    });
    this.programs[edition] = { proc, exit };
    if (edition === this.edition.name) {
      this.proc = proc;
      this.exit = exit;
    }
    return proc;
  }

  // The connection file of an edition's receiver, once the receiver answers.
  async waitReady(timeoutMs = 30000, edition = this.edition.name) {
    let settled = null;
    this.programs[edition].exit.then((e) => { settled = e; });
    return until(() => {
      if (settled) throw new Error(`${EDITIONS[edition].program} exited before it was ready (${JSON.stringify(settled)}):\n${this.output()}`);
      const c = this.connection(edition);
      return c && Number.isInteger(c.port) && c.port > 0 && typeof c.token === 'string' && c.token ? c : null;
    }, 'the connection file', timeoutMs);
  }

  async waitExit(timeoutMs, edition = this.edition.name) {
    let timer;
    const timeout = new Promise((resolve) => { timer = setTimeout(() => resolve(null), timeoutMs); });
    const r = await Promise.race([this.programs[edition].exit, timeout]);
    clearTimeout(timer);
    return r;
  }

  // Chromium with the edition's unpacked extension (or the given editions'),
  // started with this run's environment so that kivo-nmh reads this run's
  // connection files.
  async launchBrowser(editions = [this.edition.name]) {
    const dirs = editions.map((e) => EDITIONS[e].extensionDir).join(',');
    const { chromium } = require('playwright-core');
    return chromium.launchPersistentContext(this.profile, {
      executablePath: CHROMIUM,
      headless: true,
      timeout: 30000,
      env: this.env,
      args: [
        '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        `--disable-extensions-except=${dirs}`, `--load-extension=${dirs}`,
      ],
    });
  }

  // Saved files of one format, oldest first (of this run's edition, or the given one).
  saved(fmt, edition = this.edition.name) {
    const dir = path.join(this.saves, `${EDITIONS[edition].toolDir}_Log`, fmt);
    let names = [];
    try {
      // A name starting with a dot is a document still being written.
      names = fs.readdirSync(dir).filter((n) => n.endsWith(`.${fmt}`) && !n.startsWith('.'));
    } catch (e) {
      return [];
    }
    return names
      .map((n) => path.join(dir, n))
      .map((p) => ({ path: p, mtime: fs.statSync(p).mtimeMs }))
      .sort((a, b) => a.mtime - b.mtime)
      .map((e) => e.path);
  }

  // Ends the programs this run started (and any edition's program started for it, by the
  // native host or by another edition) if they still run, then removes the temporary root.
  async cleanup() {
    for (const [edition, { proc }] of Object.entries(this.programs)) {
      if (proc.exitCode !== null || proc.signalCode !== null) continue;
      proc.kill('SIGTERM');
      if (!(await this.waitExit(5000, edition))) {
        proc.kill('SIGKILL');
        await this.waitExit(5000, edition);
      }
    }
    for (const edition of Object.keys(EDITIONS)) {
      const stray = this.runningPid(edition);
      if (stray) {
        try { process.kill(stray, 'SIGKILL'); } catch (e) { /* already gone */ }
      }
    }
    fs.rmSync(this.root, { recursive: true, force: true, maxRetries: 3 });
  }
}

module.exports = { KivoRun, realSkipReason, until, sleep, isKivo, BUILD_DIR, EDITIONS, KIVO, KIVO_NMH, EXTENSION_ID };
