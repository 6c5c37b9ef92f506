'use strict';
// Writes a native-messaging host that answers from a JSON file, and its
// manifest, into a browser profile. Each request is appended to a log file.
// An answer of the form {byLaunch: {true: …, false: …}} depends on whether
// the request asked to start KIVO.
const fs = require('node:fs');
const path = require('node:path');

const HOST_NAME = 'com.kivo.chatgpt_nmh';

function hostSource(answerFile, logFile) {
  return `#!${process.execPath}
'use strict';
const fs = require('fs');
let buf = Buffer.alloc(0);
process.stdin.on('data', (d) => {
  buf = Buffer.concat([buf, d]);
  if (buf.length < 4) return;
  const n = buf.readUInt32LE(0);
  if (buf.length < 4 + n) return;
  const msg = JSON.parse(buf.subarray(4, 4 + n).toString('utf8'));
  fs.appendFileSync(${JSON.stringify(logFile)}, JSON.stringify(msg) + '\\n');
  let answer;
  try { answer = JSON.parse(fs.readFileSync(${JSON.stringify(answerFile)}, 'utf8')); } catch (e) { answer = { ok: false, error: 'not_running' }; }
  if (answer && answer.byLaunch) answer = answer.byLaunch[String(!!msg.launch)];
  const out = Buffer.from(JSON.stringify(answer), 'utf8');
  const head = Buffer.alloc(4);
  head.writeUInt32LE(out.length, 0);
  process.stdout.write(Buffer.concat([head, out]), () => process.exit(0));
});
`;
}

function installFakeNativeHost(userDataDir, extensionId, hostName = HOST_NAME) {
  const dir = path.join(userDataDir, 'NativeMessagingHosts');
  fs.mkdirSync(dir, { recursive: true });
  const answerFile = path.join(userDataDir, 'nmh_answer.json');
  const logFile = path.join(userDataDir, 'nmh_requests.log');
  const script = path.join(userDataDir, 'fake_nmh.js');
  fs.writeFileSync(script, hostSource(answerFile, logFile), { mode: 0o755 });
  fs.writeFileSync(path.join(dir, `${hostName}.json`), JSON.stringify({
    name: hostName,
    description: 'test host',
    path: script,
    type: 'stdio',
    allowed_origins: [`chrome-extension://${extensionId}/`],
  }));
  return {
    answer(obj) { fs.writeFileSync(answerFile, JSON.stringify(obj)); },
    requests() {
      try { return fs.readFileSync(logFile, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l)); } catch (e) { return []; }
    },
  };
}

module.exports = { installFakeNativeHost, HOST_NAME };
