'use strict';
// A real X display for the end-to-end runs: KIVO's windows open on Xvfb as
// they would on a desktop, and the tests find them by title and press keys
// in them with xdotool, as a person would.
const fs = require('node:fs');
const { spawn, spawnSync } = require('node:child_process');

function which(cmd) {
  const r = spawnSync('sh', ['-c', `command -v ${cmd}`], { encoding: 'utf8' });
  return r.status === 0 ? r.stdout.trim() : null;
}

function desktopSkipReason() {
  for (const [cmd, pkg] of [['Xvfb', 'xvfb'], ['xdotool', 'xdotool']]) {
    if (!which(cmd)) return `${cmd} not found; install the "${pkg}" package (scripts/install-deps.sh does)`;
  }
  return false;
}

// Starts Xvfb on a free display number it picks itself; resolves to
// { display, stop() }. Without -noreset the server resets whenever its last
// client leaves, and a program starting in that moment cannot connect; a
// desktop session never does that, since the session itself stays connected.
function startXvfb() {
  return new Promise((resolve, reject) => {
    const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp', '-noreset'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    const timer = setTimeout(() => { proc.kill('SIGKILL'); reject(new Error(`Xvfb did not start: ${err}`)); }, 15000);
    proc.stderr.on('data', (d) => { err += d; });
    proc.stdio[3].on('data', (d) => {
      out += d;
      if (!out.includes('\n')) return;
      clearTimeout(timer);
      const display = `:${out.trim()}`;
      resolve({
        display,
        stop() {
          return new Promise((done) => {
            if (proc.exitCode !== null) return done();
            proc.once('exit', () => done());
            proc.kill('SIGTERM');
          });
        },
      });
    });
    proc.once('exit', (code) => { clearTimeout(timer); reject(new Error(`Xvfb exited (${code}): ${err}`)); });
  });
}

function xdotool(display, args) {
  return spawnSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', timeout: 10000 });
}

// Visible windows whose title matches `pattern` (a regular expression text).
function findWindows(display, pattern) {
  const r = xdotool(display, ['search', '--onlyvisible', '--name', pattern]);
  return r.status === 0 ? r.stdout.split('\n').map((s) => s.trim()).filter(Boolean) : [];
}

// Titles of every visible window, for failure messages.
function windowTitles(display) {
  return findWindows(display, '.*').map((id) => {
    const r = xdotool(display, ['getwindowname', id]);
    return r.status === 0 ? r.stdout.trim() : `?${id}`;
  }).filter(Boolean);
}

// Gives the window the keyboard focus and types one key into it.
function pressKey(display, windowId, key) {
  const focus = xdotool(display, ['windowfocus', windowId]);
  if (focus.status !== 0) throw new Error(`xdotool windowfocus failed: ${focus.stderr}`);
  const r = xdotool(display, ['key', '--clearmodifiers', key]);
  if (r.status !== 0) throw new Error(`xdotool key failed: ${r.stderr}`);
}

module.exports = { desktopSkipReason, startXvfb, findWindows, windowTitles, pressKey, which };
