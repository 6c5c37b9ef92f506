'use strict';
// KIVO listens on its edition's default port, as it does for every user. So
// that a test run never meets another KIVO on this machine (or another test
// run), an end-to-end file re-runs itself in a network namespace of its own,
// where 127.0.0.1 and the default port belong to the test alone. That needs root
// (CI runs as root); elsewhere the file runs as it is when the port is free.
const net = require('node:net');
const fs = require('node:fs');
const path = require('node:path');
const os = require('node:os');
const { spawn } = require('node:child_process');
const { which } = require('./desktop');

const MARK = 'KIVO_E2E_PRIVATE_NETWORK';

function insidePrivateNetwork() {
  return process.env[MARK] === '1';
}

function canCreatePrivateNetwork() {
  return typeof process.getuid === 'function' && process.getuid() === 0 && !!which('unshare') && !!which('ip');
}

function portFree(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}

// Runs `file` with node's test runner inside a fresh network namespace with
// the loopback interface up. Resolves to { code, output }.
function runInPrivateNetwork(file, timeoutMs) {
  const log = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'kivo-netns-')), 'output.txt');
  return new Promise((resolve) => {
    const out = fs.openSync(log, 'w');
    // A fresh test runner, not a child of this one (node marks those with NODE_TEST_CONTEXT).
    const env = { ...process.env, [MARK]: '1' };
    delete env.NODE_TEST_CONTEXT;
    const child = spawn('unshare', ['--net', '--', 'sh', '-c', 'ip link set lo up && exec "$0" --test "$1"', process.execPath, file], {
      env,
      stdio: ['ignore', out, out],
    });
    fs.closeSync(out);
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      const output = fs.readFileSync(log, 'utf8');
      fs.rmSync(path.dirname(log), { recursive: true, force: true });
      resolve({ code: signal ? `signal ${signal}` : code, output });
    });
  });
}

module.exports = { insidePrivateNetwork, canCreatePrivateNetwork, portFree, runInPrivateNetwork, MARK };
