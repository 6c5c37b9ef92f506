#!/usr/bin/env node
'use strict';
// A bulk import through the real import page against a plain converter, in one run.
//
// Generates a seeded ChatGPT export (default 2,000 conversations, about 150 KB of JSON each, some
// with branches, tool calls and reasoning nodes) as two archives: split members of 20-30 MB and
// one single conversations.json. For each archive it times the plain converter
// (page_import_reference.py: json.load, walk the shown branch, one Markdown file per
// conversation), then starts the real kivo of a Release build as a user does (temporary home,
// settings with Markdown and HTML and a temporary save folder) and drives its import page in
// headless Chromium: open the archive, tick all, start, wait for the result. It reports the
// import time against the converter's, the time until the list shows, and kivo's peak resident
// memory while listing and while importing against 1.5 x the largest member + 100 MiB, and
// checks that one .md and one .html file were written per conversation.
//
// Usage: node bench/page_import_bench.js [--conversations N] [--shape split|single] [--keep] [--profile]
// --shape imports only one of the two archives; --profile samples the page's script during the
// import and prints where its time went.
// KIVO_BUILD_DIR picks the build (default build/release). Chromium is driven over its DevTools
// pipe (cdp_pipe.js), without network inspection, as a user's browser runs the page.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');

const ROOT = path.resolve(__dirname, '..');
if (!process.env.KIVO_BUILD_DIR) process.env.KIVO_BUILD_DIR = path.join(ROOT, 'build', 'release');
const { KivoRun, realSkipReason, sleep } = require('../tests/browser/helpers/real_kivo');
const { chromiumSkipReason } = require('../tests/browser/helpers/browser');
const { PipeBrowser } = require('./cdp_pipe');
const privateNet = require('../tests/browser/helpers/private_network');

const REFERENCE = path.join(__dirname, 'page_import_reference.py');
const NAME = 'page_import_bench';
const SEED = 0x2f6b_1d37;
const MiB = 1024 * 1024;
const CORES = os.cpus().length;
let PYTHON = 'python3';

function usage(message) {
  if (message) console.error(`${NAME}: ${message}`);
  console.error(`usage: node bench/${NAME}.js [--conversations N] [--shape split|single] [--keep] [--profile]`);
  process.exit(2);
}

function parseArgs(argv) {
  const opts = { conversations: 2000, keep: false, profile: false, shape: null };
  for (let i = 0; i < argv.length; ++i) {
    const a = argv[i];
    if (a === '--keep') opts.keep = true;
    else if (a === '--profile') opts.profile = true;
    else if (a === '--shape') {
      opts.shape = argv[++i];
      if (opts.shape !== 'split' && opts.shape !== 'single') usage('--shape is split or single');
    }
    else if (a === '--conversations') {
      opts.conversations = Number(argv[++i]);
      if (!Number.isInteger(opts.conversations) || opts.conversations < 1) usage('--conversations needs a whole number above 0');
    } else usage(`unknown option ${a}`);
  }
  return opts;
}

function note(line) {
  process.stderr.write(`${NAME}: ${line}\n`);
}

function skipReason() {
  const real = realSkipReason();
  if (real) return real;
  const chromium = chromiumSkipReason();
  if (chromium) return chromium;
  // The interpreter itself, not a launcher script (pyenv's shims cost seconds on a busy machine).
  const py = spawnSync('python3', ['-c', 'import sys; print(sys.executable)'], { encoding: 'utf8' });
  if (py.status !== 0 || !py.stdout.trim()) return 'python3 is needed for the plain converter and for writing the archives';
  PYTHON = py.stdout.trim();
  return false;
}

// ---- the generated export --------------------------------------------------------------------

// mulberry32: small, fast and the same on every machine.
function makeRng(seed) {
  let s = seed >>> 0;
  const next = () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const rng = {
    next,
    below: (n) => Math.floor(next() * n),
    between: (lo, hi) => lo + Math.floor(next() * (hi - lo + 1)),
    chance: (p) => next() < p,
    pick: (arr) => arr[Math.floor(next() * arr.length)],
    hex: (len) => {
      let out = '';
      for (let i = 0; i < len; ++i) out += '0123456789abcdef'[Math.floor(next() * 16)];
      return out;
    },
  };
  return rng;
}

const WORDS = (
  'the parser cache request handler worker queue should stay simple before after transaction commits schema ' +
  'migration index database config file retry timeout connection drops latency memory allocator thread safe ' +
  'predictable service deploy container image volume network route token session cookie header payload stream ' +
  'buffer batch job scheduler cron backup restore replica shard partition lock mutex future promise callback ' +
  'event loop render layout component state reducer hook effect test fixture mock assertion coverage build ' +
  'compile link release version tag branch merge rebase commit review refactor rename extract inline module ' +
  'package dependency vendor license policy audit log metric trace alert dashboard budget quota limit'
).split(' ');
const JA = [
  '設定ファイルを分割しておくと保守しやすくなります', '接続が切れた場合はログに出して確認してください',
  '処理時間を短縮できます', '例えばデータベースのインデックスを見直します', 'この関数は副作用を持ちません',
  'まずは小さな例で試してみましょう', 'エラーの原因はタイムアウトの設定にあります',
];
const LANGS = ['python', 'javascript', 'cpp', 'bash', 'sql', 'json', 'typescript', 'go', 'rust', ''];
const MODELS = ['gpt-4o', 'gpt-5', 'gpt-5-thinking', 'gpt-5-2', 'o3'];

function sentence(rng, min, max) {
  if (rng.chance(0.08)) return `${rng.pick(JA)}。`;
  const n = rng.between(min, max);
  const w = new Array(n);
  for (let i = 0; i < n; ++i) w[i] = rng.pick(WORDS);
  if (rng.chance(0.15)) w[rng.below(n)] = `\`${rng.pick(WORDS)}_${rng.pick(WORDS)}()\``;
  if (rng.chance(0.1)) w[rng.below(n)] = `**${rng.pick(WORDS)}**`;
  w[0] = w[0][0].toUpperCase() + w[0].slice(1);
  return `${w.join(' ')}.`;
}

function paragraph(rng, sentences) {
  const s = new Array(sentences);
  for (let i = 0; i < sentences; ++i) s[i] = sentence(rng, 6, 22);
  return s.join(' ');
}

function codeLines(rng, lang, lines) {
  const out = [];
  for (let i = 0; i < lines; ++i) {
    const a = rng.pick(WORDS), b = rng.pick(WORDS), k = rng.below(1000);
    const indent = ' '.repeat(4 * rng.below(3));
    switch (lang) {
      case 'python': out.push(`${indent}${a}_${b} = ${rng.chance(0.5) ? `${a}(${b}, limit=${k})` : `[x * ${k} for x in ${b}s]`}`); break;
      case 'bash': out.push(`${rng.pick(['grep -rn', 'sed -n', 'ls -la', 'curl -s', 'tar -xzf'])} "${a}_${b}" | head -${k % 50}`); break;
      case 'sql': out.push(`SELECT ${a}, count(*) FROM ${b} WHERE ${a}_id > ${k} GROUP BY ${a};`); break;
      case 'json': out.push(`${indent}"${a}_${b}": ${k},`); break;
      default: out.push(`${indent}const ${a}${b[0].toUpperCase()}${b.slice(1)} = ${a}(${k}, "${b}");`);
    }
  }
  return out.join('\n');
}

function markdownAnswer(rng, blocks) {
  const out = [];
  for (let i = 0; i < blocks; ++i) {
    const r = rng.next();
    if (r < 0.45) out.push(paragraph(rng, rng.between(2, 7)));
    else if (r < 0.58) out.push(`${rng.chance(0.5) ? '##' : '###'} ${sentence(rng, 2, 6).slice(0, -1)}`);
    else if (r < 0.72) {
      const items = [];
      const ordered = rng.chance(0.4);
      for (let j = 0, n = rng.between(3, 8); j < n; ++j) items.push(`${ordered ? `${j + 1}.` : '-'} ${sentence(rng, 4, 14)}`);
      out.push(items.join('\n'));
    } else if (r < 0.92) {
      const lang = rng.pick(LANGS);
      out.push(`\`\`\`${lang}\n${codeLines(rng, lang, rng.between(4, 60))}\n\`\`\``);
    } else if (r < 0.97) {
      const rows = ['| Option | Effect | Cost |', '| --- | --- | --- |'];
      for (let j = 0, n = rng.between(2, 6); j < n; ++j) rows.push(`| ${rng.pick(WORDS)} | ${sentence(rng, 3, 8)} | ${rng.below(100)} ms |`);
      out.push(rows.join('\n'));
    } else {
      out.push(`The bound is \\(O(n \\log n)\\) and the mean is\n\n\\[\\bar{x} = \\frac{1}{n}\\sum_{i=1}^{n} x_i\\]`);
    }
  }
  return out.join('\n\n');
}

function uuid(rng, second) {
  const head = second === undefined ? rng.hex(8) : Math.floor(second).toString(16).padStart(8, '0');
  return `${head}-${rng.hex(4)}-8${rng.hex(3)}-${rng.hex(4)}-${rng.hex(12)}`;
}

// One conversation object as the export writes it: a client-created root, a hidden system
// message, user and assistant turns; now and then an edited prompt or a regenerated answer (a
// branch the shown thread leaves), a python tool call and its output, or a reasoning model's
// hidden thoughts and recap. Roughly `target` bytes of JSON.
function conversation(rng, index, created, target) {
  const convId = uuid(rng, created);
  const model = rng.pick(MODELS);
  const thinking = model.includes('thinking') || model === 'o3';
  const mapping = {};
  let t = created;
  let size = 0;
  const add = (parent, message) => {
    const id = message ? message.id : 'client-created-root';
    mapping[id] = { id, message, parent: parent || null, children: [] };
    if (parent) mapping[parent].children.push(id);
    size += 1100;
    return id;
  };
  const msg = (role, content, extra = {}) => {
    t += rng.between(2, 90) + rng.next();
    for (const p of content.parts || []) if (typeof p === 'string') size += p.length;
    if (typeof content.text === 'string') size += content.text.length;
    return {
      id: uuid(rng),
      author: { role, name: extra.name || null, metadata: {} },
      create_time: role === 'system' ? null : Number(t.toFixed(6)),
      update_time: null,
      content,
      status: 'finished_successfully',
      end_turn: extra.end_turn === undefined ? (role === 'assistant' ? true : null) : extra.end_turn,
      weight: extra.weight === undefined ? 1.0 : extra.weight,
      metadata: extra.metadata || {},
      recipient: extra.recipient || 'all',
      channel: extra.channel || null,
    };
  };
  const userTurn = (parent) => {
    const parts = [];
    for (let i = 0, n = rng.between(1, 3); i < n; ++i) parts.push(paragraph(rng, rng.between(1, 4)));
    // Pasted code makes some prompts long.
    if (rng.chance(0.12)) parts.push(`\`\`\`\n${codeLines(rng, rng.pick(LANGS), rng.between(20, 200))}\n\`\`\``);
    return add(parent, msg('user', { content_type: 'text', parts: [parts.join('\n\n')] }, {
      metadata: { selected_github_repos: [], serialization_metadata: { custom_symbol_offsets: [] }, request_id: rng.hex(16), message_source: null, timestamp_: 'absolute', message_type: null },
    }));
  };
  const answerMeta = (parent, variant) => ({
    finish_details: { type: 'stop', stop_tokens: [200002] }, is_complete: true, citations: [], content_references: [],
    request_id: rng.hex(16), message_type: variant ? 'variant' : 'next', model_slug: model, default_model_slug: 'auto',
    parent_id: parent, timestamp_: 'absolute',
  });
  const answer = (parent, variant) => {
    let at = parent;
    if (thinking) {
      at = add(at, msg('assistant', { content_type: 'thoughts', thoughts: [{ summary: sentence(rng, 3, 6), content: paragraph(rng, rng.between(2, 6)), chunks: [], finished: true }], source_analysis_msg_id: rng.hex(8) }, {
        end_turn: false, metadata: { reasoning_status: 'is_reasoning', model_slug: model, parent_id: at }, channel: 'commentary',
      }));
      at = add(at, msg('assistant', { content_type: 'reasoning_recap', content: `Thought for ${rng.between(2, 60)}s` }, {
        end_turn: false, metadata: { reasoning_status: 'reasoning_ended', finished_duration_sec: rng.between(2, 60), model_slug: model, parent_id: at },
      }));
    }
    if (rng.chance(0.1)) {
      const code = codeLines(rng, 'python', rng.between(3, 15));
      at = add(at, msg('assistant', { content_type: 'code', language: 'unknown', response_format_name: null, text: code }, {
        end_turn: false, recipient: 'python', metadata: { model_slug: model, parent_id: at },
      }));
      at = add(at, msg('tool', { content_type: 'execution_output', text: paragraph(rng, 2) }, {
        name: 'python', metadata: { aggregate_result: { status: 'success', code, messages: [] }, parent_id: at },
      }));
    }
    const long = rng.chance(0.1);
    return add(at, msg('assistant', { content_type: 'text', parts: [markdownAnswer(rng, long ? rng.between(20, 60) : rng.between(3, 16))] }, {
      metadata: answerMeta(at, variant),
    }));
  };

  const root = add(null, null);
  let tip = add(root, msg('system', { content_type: 'text', parts: [''] }, {
    end_turn: true, weight: 0.0, metadata: { is_visually_hidden_from_conversation: true },
  }));
  do {
    if (rng.chance(0.05)) {
      // An edited prompt: the first version and its answer stay off the shown thread.
      answer(userTurn(tip), false);
    }
    const user = userTurn(tip);
    if (rng.chance(0.06)) {
      // A regenerated answer; the user may have gone back to the first one.
      const first = answer(user, false);
      const second = answer(user, true);
      tip = rng.chance(0.3) ? first : second;
    } else {
      tip = answer(user, false);
    }
  } while (size < target);

  const titleWords = rng.chance(0.1) ? rng.pick(JA) : sentence(rng, 2, 6).slice(0, -1);
  return {
    title: index % 97 === 13 ? `Re: ${titleWords} / draft: v${rng.below(9)}` : titleWords,
    create_time: created, update_time: Number(t.toFixed(6)), mapping, moderation_results: [], current_node: tip,
    plugin_ids: null, conversation_id: convId, conversation_template_id: null, gizmo_id: null, gizmo_type: null,
    is_archived: false, is_starred: null, safe_urls: [], blocked_urls: [], default_model_slug: model,
    conversation_origin: null, is_read_only: null, voice: null, async_status: null, disabled_tool_ids: [],
    is_do_not_remember: null, memory_scope: 'global_enabled', context_scopes: null, sugar_item_id: null,
    sugar_item_visible: false, pinned_time: null, is_study_mode: false, owner: null, id: convId,
  };
}

// Sizes vary: most conversations are short, a tenth are long; the mean is about 150 KB.
function targetBytes(rng) {
  const r = rng.next();
  if (r < 0.6) return rng.between(15, 85) * 1024;
  if (r < 0.9) return rng.between(100, 300) * 1024;
  return rng.between(300, 1000) * 1024;
}

// Writes conversations-NNN.json members (a new one once the current passes 20-30 MB) and one
// conversations.json holding the same conversations, then zips each set with deflate level 1.
function generateExport(dir, count) {
  const rng = makeRng(SEED);
  const splitDir = path.join(dir, 'split-json');
  const singleDir = path.join(dir, 'single-json');
  fs.mkdirSync(splitDir);
  fs.mkdirSync(singleDir);
  const single = fs.openSync(path.join(singleDir, 'conversations.json'), 'w');
  fs.writeSync(single, '[');
  const members = [];
  let fd = -1, memberBytes = 0, memberLimit = 0, inMember = 0;
  const closeMember = () => {
    fs.writeSync(fd, ']');
    fs.closeSync(fd);
    members[members.length - 1].bytes = memberBytes + 1;
    fd = -1;
  };
  let created = 1.70e9;
  let total = 1;
  for (let i = 0; i < count; ++i) {
    if (fd < 0) {
      const name = `conversations-${String(members.length).padStart(3, '0')}.json`;
      members.push({ name, file: path.join(splitDir, name), bytes: 0 });
      fd = fs.openSync(members[members.length - 1].file, 'w');
      fs.writeSync(fd, '[');
      memberBytes = 1;
      memberLimit = rng.between(20, 30) * MiB;
      inMember = 0;
    }
    created += rng.between(600, 40000) + Number(rng.next().toFixed(6));
    const text = JSON.stringify(conversation(rng, i, Number(created.toFixed(6)), targetBytes(rng)));
    const sep = inMember ? ', ' : '';
    memberBytes += fs.writeSync(fd, sep + text);
    total += fs.writeSync(single, (i ? ', ' : '') + text);
    inMember += 1;
    if (memberBytes >= memberLimit) closeMember();
  }
  if (fd >= 0) closeMember();
  fs.writeSync(single, ']');
  fs.closeSync(single);
  total += 1;
  const user = path.join(dir, 'user.json');
  fs.writeFileSync(user, JSON.stringify({ id: 'user-bench', email: 'bench@example.invalid', chatgpt_plus_user: false, phone_number: null }));

  const shapes = [
    { shape: 'split', zip: path.join(dir, 'export-split.zip'), files: [...members.map((m) => m.file), user],
      members: members.length, largest: Math.max(...members.map((m) => m.bytes)), jsonBytes: members.reduce((s, m) => s + m.bytes, 0) },
    { shape: 'single', zip: path.join(dir, 'export-single.zip'), files: [path.join(singleDir, 'conversations.json'), user],
      members: 1, largest: total, jsonBytes: total },
  ];
  for (const s of shapes) zipFiles(s.zip, s.files);
  return shapes;
}

function zipFiles(zip, files) {
  const script = 'import sys, os, zipfile\n' +
    'with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:\n' +
    '    for f in sys.argv[2:]: z.write(f, os.path.basename(f))\n';
  const r = spawnSync(PYTHON, ['-c', script, zip, ...files], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`writing ${zip} failed: ${r.stderr || r.error}`);
}

// ---- resident memory of a process ------------------------------------------------------------

function statusKiB(pid, field) {
  try {
    const m = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch (e) {
    return 0;
  }
}

// The peak resident memory of one phase: VmRSS sampled every 100 ms and, where the kernel lets
// us reset it (clear_refs 5), the exact high-water mark VmHWM.
class PeakRss {
  constructor(pid) {
    this.pid = pid;
    this.timer = null;
  }

  begin() {
    this.max = statusKiB(this.pid, 'VmRSS');
    try {
      fs.writeFileSync(`/proc/${this.pid}/clear_refs`, '5');
      this.hwm = true;
    } catch (e) {
      this.hwm = false;
    }
    this.timer = setInterval(() => { this.max = Math.max(this.max, statusKiB(this.pid, 'VmRSS')); }, 100);
  }

  end() {
    clearInterval(this.timer);
    this.max = Math.max(this.max, statusKiB(this.pid, 'VmRSS'));
    if (this.hwm) this.max = Math.max(this.max, statusKiB(this.pid, 'VmHWM'));
    return this.max / 1024;
  }
}

// ---- processor time of a process tree -------------------------------------------------------

const TICKS_PER_SECOND = 100;  // USER_HZ on Linux

// User + system time of a process and its live descendants, in seconds, in total and by kind
// of process (Chromium's --type, --utility-sub-type; "main" for the root).
function cpuSeconds(rootPid) {
  const procs = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      procs.set(Number(name), { parent: Number(f[1]), ticks: Number(f[11]) + Number(f[12]), name });
    } catch (e) { /* gone meanwhile */ }
  }
  const byKind = {};
  let total = 0;
  for (const [pid, p] of procs) {
    let q = pid;
    while (q && q !== rootPid) q = procs.has(q) ? procs.get(q).parent : 0;
    if (!q) continue;
    let kind = 'main';
    if (pid !== rootPid) {
      let cmd = '';
      try { cmd = fs.readFileSync(`/proc/${p.name}/cmdline`, 'utf8'); } catch (e) { /* gone */ }
      const type = /--type=([\w-]+)/.exec(cmd);
      const sub = /--utility-sub-type=([\w.-]+)/.exec(cmd);
      kind = sub ? sub[1] : type ? type[1] : 'child';
    }
    byKind[kind] = (byKind[kind] || 0) + p.ticks / TICKS_PER_SECOND;
    total += p.ticks / TICKS_PER_SECOND;
  }
  return { total, byKind };
}

function cpuSince(before, after) {
  const kinds = {};
  for (const k of Object.keys(after.byKind)) kinds[k] = after.byKind[k] - (before.byKind[k] || 0);
  return { total: after.total - before.total, kinds };
}

// ---- the plain converter ---------------------------------------------------------------------

async function runReference(zip, outDir) {
  const started = process.hrtime.bigint();
  const child = spawn(PYTHON, [REFERENCE, zip, outDir], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '', err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const mem = new PeakRss(child.pid);
  mem.begin();
  const code = await new Promise((resolve) => child.once('exit', (c, s) => resolve(s ? `signal ${s}` : c)));
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const peak = mem.end();
  if (code !== 0) throw new Error(`the plain converter failed on ${zip} (${code}): ${err.trim()}`);
  const [written] = out.trim().split(/\s+/).map(Number);
  return { seconds, written, peakMiB: peak };
}

// ---- kivo and its import page ----------------------------------------------------------------

// Waits until the page has had no request of its own in flight for half a second (the size
// estimate after the list, the extra files after the run).
async function quiet(page, timeoutMs) {
  const end = Date.now() + timeoutMs;
  let calm = 0;
  while (calm < 10) {
    const inflight = await page.evaluate('window.__benchInflight || 0');
    if (Date.now() > end) throw new Error(`the page still had ${inflight} request(s) open after ${timeoutMs / 1000} s`);
    calm = inflight <= 0 ? calm + 1 : 0;
    await sleep(50);
  }
}

async function textOf(page, id) {
  return page.evaluate((el) => { const e = document.getElementById(el); return e ? e.innerText : ''; }, id).catch(() => '');
}

// Waits for a condition on the page (a function of arg), saying every 30 s where the page stands.
async function waitPage(page, fn, arg, label, timeoutMs) {
  const start = Date.now();
  const end = start + timeoutMs;
  let said = start;
  for (;;) {
    if (await page.evaluate(fn, arg).catch(() => false)) return;
    if (Date.now() >= end) throw new Error(`timed out after ${timeoutMs / 1000} s waiting for ${label}; the page says "${await textOf(page, 'status')}"`);
    if (Date.now() - said >= 30000) {
      said = Date.now();
      const status = await textOf(page, 'status');
      const elapsed = (Date.now() - start) / 1000;
      const done = /(\d+) of \d+/.exec(status);
      const rate = done ? `, about ${((Number(done[1]) - 1) / elapsed).toFixed(2)} conversations/s so far` : '';
      note(`  ${elapsed.toFixed(0)} s, still waiting for ${label}: "${status}"${rate}`);
    }
    await sleep(100);
  }
}

// The page's script and its worker's, sampled through the import: the 25 largest self times of
// each, "(program)" being the browser's own work outside scripts (networking, layout) and
// "(idle)" the thread waiting. The worker starts with the run and waits until it is sampled.
async function startSampling(send) {
  await send('Profiler.enable');
  await send('Profiler.setSamplingInterval', { interval: 500 });
  await send('Profiler.start');
}

async function startProfile(page) {
  await startSampling((method, params) => page.send(method, params));
  page.workers = [];
  page.onWorker = (m) => {
    if (m.method !== 'Target.attachedToTarget' || m.sessionId !== page.sessionId) return;
    const sessionId = m.params.sessionId;
    const send = (method, params) => page.browser.send(method, params, sessionId);
    const started = startSampling(send).catch(() => {}).then(() => send('Runtime.runIfWaitingForDebugger')).then(() => send, () => null);
    page.workers.push(started);
  };
  page.browser.listeners.add(page.onWorker);
  await page.send('Target.setAutoAttach', { autoAttach: true, waitForDebuggerOnStart: true, flatten: true });
}

async function printSamples(send, label) {
  const { profile } = await send('Profiler.stop');
  const nodes = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map();
  profile.samples.forEach((id, i) => {
    const frame = nodes.get(id).callFrame;
    const where = frame.url ? ` ${frame.url.replace(/\?.*$/, '').split('/').pop()}:${frame.lineNumber + 1}` : '';
    const key = `${frame.functionName || '(anonymous)'}${where}`;
    self.set(key, (self.get(key) || 0) + (profile.timeDeltas[i] || 0));
  });
  for (const [key, micros] of [...self.entries()].sort((x, y) => y[1] - x[1]).slice(0, 25)) {
    note(`${label}: profile ${(micros / 1000).toFixed(0).padStart(6)} ms  ${key}`);
  }
}

async function printProfile(page, label) {
  page.browser.listeners.delete(page.onWorker);
  await page.send('Target.setAutoAttach', { autoAttach: false, waitForDebuggerOnStart: false, flatten: true });
  await printSamples((method, params) => page.send(method, params), `${label} page`);
  for (const started of page.workers) {
    const send = await started;
    if (send) await printSamples(send, `${label} worker`).catch((e) => note(`${label} worker: no profile (${e.message})`));
  }
}

function filesUnder(dir, ext) {
  let n = 0;
  let entries = [];
  try {
    entries = fs.readdirSync(dir, { withFileTypes: true });
  } catch (e) {
    return 0;
  }
  for (const e of entries) {
    if (e.isDirectory()) n += filesUnder(path.join(dir, e.name), ext);
    else if (e.name.endsWith(ext)) n += 1;
  }
  return n;
}

async function importThroughPage(browser, shape, count, opts, portFallback) {
  const run = new KivoRun({ settings: { OUTPUT_FORMAT: ['md', 'html'] } });
  if (portFallback) run.env.KIVO_LOCAL_RECEIVER_PORT = '0';
  let page = null;
  const stop = () => (opts.keep ? run.proc && run.proc.kill('SIGKILL') : run.cleanup());
  onStop.add(stop);
  try {
    run.startKivo();
    const conn = await run.waitReady(60000);
    const printed = /Import page: (\S+)/.exec(run.output());
    const base = printed ? printed[1] : `http://127.0.0.1:${conn.port}/import?token=${encodeURIComponent(conn.token)}`;
    const pid = run.proc.pid;
    page = await browser.newPage();
    const mem = new PeakRss(pid);
    // Only a guard against a stalled run: slow is reported, not failed.
    const limitMs = Math.max(600, count * 30) * 1000;

    mem.begin();
    const listStart = Date.now();
    await page.goto(`${base}&zip=${encodeURIComponent(shape.zip)}`);
    const listed = new RegExp(`^\\d+ of ${count} conversations selected`);
    await waitPage(page, (src) => new RegExp(src).test(document.getElementById('count').innerText), listed.source, 'the list', limitMs);
    const listSeconds = (Date.now() - listStart) / 1000;
    await quiet(page, limitMs);
    const listPeak = mem.end();
    note(`${shape.shape}: list shown after ${listSeconds.toFixed(1)} s; peak RSS while listing ${listPeak.toFixed(0)} MiB`);

    await page.evaluate(() => document.getElementById('all').click());
    const all = `${count} of ${count} conversations selected`;
    const counted = await textOf(page, 'count');
    if (!counted.startsWith(all)) throw new Error(`after "select all" the page says "${counted}", not "${all}"`);

    mem.begin();
    const cpuStart = { kivo: cpuSeconds(pid), browser: cpuSeconds(browser.proc.pid) };
    if (opts.profile) await startProfile(page);
    const importStart = Date.now();
    await page.evaluate(() => document.getElementById('start').click());
    // Finished: the result line is up and stopping is no longer offered.
    await waitPage(page, () => /^Conversations saved: \d+/.test(document.getElementById('status').innerText) &&
      document.getElementById('cancel').disabled, null, 'the result', limitMs);
    const importSeconds = (Date.now() - importStart) / 1000;
    if (opts.profile) await printProfile(page, shape.shape);
    const cpu = { kivo: cpuSince(cpuStart.kivo, cpuSeconds(pid)), browser: cpuSince(cpuStart.browser, cpuSeconds(browser.proc.pid)) };
    const perConversation = (seconds) => `${(seconds * 1000 / count).toFixed(1)} ms`;
    note(`${shape.shape}: processor time per conversation during the import: kivo ${perConversation(cpu.kivo.total)}, ` +
      `browser ${perConversation(cpu.browser.total)} (${Object.entries(cpu.browser.kinds).filter(([, v]) => v > 0)
        .map(([k, v]) => `${k} ${perConversation(v)}`).join(', ')})`);
    await quiet(page, limitMs);
    const importPeak = mem.end();
    const status = await textOf(page, 'status');
    // Where the page's time went: waiting for fetches, converting, waiting for saves.
    const { timings, converter } = await page.evaluate(() => {
      const s = window.KIVO_IMPORT_PAGE.state();
      return { timings: s.timings, converter: s.converter || 'page' };
    });
    note(`${shape.shape}: converted on the ${converter}; time in fetch ${(timings.fetch / 1000).toFixed(1)} s, convert ${(timings.convert / 1000).toFixed(1)} s, save ${(timings.save / 1000).toFixed(1)} s, ` +
      `redrawing rows ${(timings.rows / 1000).toFixed(1)} s in ${timings.redraws} redraws`);
    // How much of the run's two cores kivo and the browser kept busy.
    note(`${shape.shape}: import ${importSeconds.toFixed(1)} s wall, ${(cpu.kivo.total + cpu.browser.total).toFixed(1)} s processor time; ` +
      `wall against processor time over ${CORES} cores: ${(importSeconds * CORES / (cpu.kivo.total + cpu.browser.total)).toFixed(2)}x`);

    const logDir = path.join(run.saves, 'ChatGPT_KIVO_Log');
    const result = {
      listSeconds, importSeconds, listPeak, importPeak, status,
      saved: Number(/^Conversations saved: (\d+)/.exec(status)[1]),
      md: filesUnder(path.join(logDir, 'md'), '.md'),
      html: filesUnder(path.join(logDir, 'html'), '.html'),
      dialogs: page.dialogs, pageErrors: page.errors,
    };
    if (opts.keep) result.kept = run.root;
    return result;
  } catch (e) {
    throw new Error(`${shape.shape}: ${e && e.stack ? e.stack : e}\nkivo output (last lines):\n${run.output().split('\n').slice(-15).join('\n')}`);
  } finally {
    if (page) await page.close().catch(() => {});
    if (opts.keep) {
      if (run.proc && run.proc.exitCode === null) {
        run.proc.kill('SIGTERM');
        if (!(await run.waitExit(10000))) run.proc.kill('SIGKILL');
      }
    } else {
      await run.cleanup();
    }
    onStop.delete(stop);
  }
}

// ---- the run ---------------------------------------------------------------------------------

// What to undo when the run is interrupted (Ctrl-C or SIGTERM): kivo, Chromium, the folders.
const onStop = new Set();
let stopping = false;
function stopOnSignals() {
  for (const sig of ['SIGINT', 'SIGTERM']) {
    process.on(sig, async () => {
      if (stopping) return;
      stopping = true;
      console.log(`${NAME}: stopped by ${sig}; cleaning up`);
      for (const undo of [...onStop].reverse()) {
        try { await undo(); } catch (e) { /* best effort on the way out */ }
      }
      process.exit(130);
    });
  }
}

const mb = (bytes) => bytes / 1e6;
const mib = (bytes) => bytes / MiB;

function printTable(rows) {
  const head = ['shape', 'members', 'largest MB', 'reference s', 'KIVO import s', 'KIVO/ref', 'list s',
    'RSS list MiB', 'RSS import MiB', 'budget MiB', '.md', '.html'];
  const body = rows.map((r) => [
    r.shape, String(r.members), mb(r.largest).toFixed(1), r.ref.seconds.toFixed(1), r.kivo.importSeconds.toFixed(1),
    (r.kivo.importSeconds / r.ref.seconds).toFixed(2), r.kivo.listSeconds.toFixed(1), r.kivo.listPeak.toFixed(0),
    r.kivo.importPeak.toFixed(0), r.budget.toFixed(0), String(r.kivo.md), String(r.kivo.html),
  ]);
  const width = head.map((h, i) => Math.max(h.length, ...body.map((b) => b[i].length)));
  const line = (cells) => cells.map((c, i) => (i === 0 ? c.padEnd(width[i]) : c.padStart(width[i]))).join('  ');
  console.log(line(head));
  for (const b of body) console.log(line(b));
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const skip = skipReason();
  if (skip) {
    console.log(`${NAME}: skipped: ${skip}`);
    return 0;
  }
  // kivo takes its default port as it does for a user; a network namespace of our own keeps
  // that port from meeting another kivo on this machine.
  if (!privateNet.insidePrivateNetwork() && privateNet.canCreatePrivateNetwork()) {
    const child = spawn('unshare', ['--net', '--', 'sh', '-c', 'ip link set lo up && exec "$0" "$@"', process.execPath, __filename, ...process.argv.slice(2)], {
      env: { ...process.env, [privateNet.MARK]: '1' },
      stdio: 'inherit',
    });
    for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => child.kill(sig));
    return new Promise((resolve) => child.once('exit', (c, s) => resolve(s ? 1 : c)));
  }
  let portFallback = false;
  if (!privateNet.insidePrivateNetwork() && !(await privateNet.portFree(privateNet.DEFAULT_PORT))) {
    portFallback = true;
    note(`port ${privateNet.DEFAULT_PORT} is taken and no private network can be made (needs root); kivo is told to take a free port (KIVO_LOCAL_RECEIVER_PORT=0)`);
  }

  stopOnSignals();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kivo-page-import-bench-'));
  if (!opts.keep) onStop.add(() => fs.rmSync(dir, { recursive: true, force: true }));
  let rc = 0;
  let browser = null;
  try {
    const g0 = Date.now();
    const shapes = generateExport(dir, opts.conversations);
    const json = shapes[1].jsonBytes;
    console.log(`generated ${opts.conversations} conversations, ${mb(json).toFixed(1)} MB of JSON (mean ${(json / opts.conversations / 1024).toFixed(0)} KB), ` +
      `split into ${shapes[0].members} members (largest ${mb(shapes[0].largest).toFixed(1)} MB, archive ${mb(fs.statSync(shapes[0].zip).size).toFixed(1)} MB) ` +
      `and as one member (archive ${mb(fs.statSync(shapes[1].zip).size).toFixed(1)} MB), in ${((Date.now() - g0) / 1000).toFixed(1)} s`);
    if (!opts.keep) {
      fs.rmSync(path.join(dir, 'split-json'), { recursive: true, force: true });
      fs.rmSync(path.join(dir, 'single-json'), { recursive: true, force: true });
    }

    // Both plain conversions first: they are quick, and a long kivo run cut short still has them.
    const refs = [];
    for (const shape of shapes) {
      const refOut = path.join(dir, `reference-${shape.shape}`);
      const ref = await runReference(shape.zip, refOut);
      if (!opts.keep) fs.rmSync(refOut, { recursive: true, force: true });
      if (ref.written !== opts.conversations) {
        console.log(`ERROR: the plain converter wrote ${ref.written} of ${opts.conversations} conversations from ${shape.zip}`);
        rc = 1;
      }
      note(`${shape.shape}: plain converter ${ref.seconds.toFixed(1)} s, peak RSS ${ref.peakMiB.toFixed(0)} MiB`);
      refs.push(ref);
    }

    browser = PipeBrowser.launch();
    onStop.add(() => browser.close());
    const rows = [];
    for (const [i, shape] of shapes.entries()) {
      if (opts.shape && shape.shape !== opts.shape) continue;
      const ref = refs[i];
      note(`${shape.shape}: kivo through the import page`);
      const kivo = await importThroughPage(browser, shape, opts.conversations, opts, portFallback);
      // Each shape's figures as soon as they are in, so a long run that is stopped still tells.
      note(`${shape.shape}: kivo import ${kivo.importSeconds.toFixed(1)} s ("${kivo.status}"), list ${kivo.listSeconds.toFixed(1)} s, ` +
        `peak RSS listing ${kivo.listPeak.toFixed(0)} MiB, importing ${kivo.importPeak.toFixed(0)} MiB, ${kivo.md} .md, ${kivo.html} .html`);
      rows.push({ ...shape, ref, kivo, budget: 1.5 * mib(shape.largest) + 100 });
    }

    console.log('');
    printTable(rows);
    console.log('');
    for (const r of rows) {
      console.log(`${r.shape}: plain converter peak RSS ${r.ref.peakMiB.toFixed(0)} MiB; kivo peak RSS listing ${r.kivo.listPeak.toFixed(0)} MiB ` +
        `(ratio ${(r.kivo.listPeak / r.budget).toFixed(2)}), importing ${r.kivo.importPeak.toFixed(0)} MiB (ratio ${(r.kivo.importPeak / r.budget).toFixed(2)}) ` +
        `vs 1.5 x largest member + 100 MiB = ${r.budget.toFixed(0)} MiB (goal < 1.00); ` +
        `${(opts.conversations / r.kivo.importSeconds).toFixed(1)} conversations/s`);
      if (r.kivo.kept) console.log(`${r.shape}: kivo's home and save folder kept in ${r.kivo.kept}`);
      const problems = [];
      if (r.kivo.saved !== opts.conversations) problems.push(`the page reports ${r.kivo.saved} of ${opts.conversations} saved ("${r.kivo.status}")`);
      if (r.kivo.md !== opts.conversations) problems.push(`${r.kivo.md} .md files written, expected ${opts.conversations}`);
      if (r.kivo.html !== opts.conversations) problems.push(`${r.kivo.html} .html files written, expected ${opts.conversations}`);
      if (r.kivo.dialogs.length) problems.push(`the page asked: ${r.kivo.dialogs.join(' | ')}`);
      if (r.kivo.pageErrors.length) problems.push(`page errors: ${r.kivo.pageErrors.join(' | ')}`);
      for (const p of problems) console.log(`ERROR: ${r.shape}: ${p}`);
      if (problems.length) rc = 1;
    }
  } catch (e) {
    // An interrupted run fails on the way out; that is no finding.
    if (!stopping) console.log(`ERROR: ${NAME}: ${e && e.stack ? e.stack : e}`);
    rc = 1;
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (opts.keep) console.log(`kept ${dir}`);
    else fs.rmSync(dir, { recursive: true, force: true, maxRetries: 3 });
  }
  return rc;
}

main().then((rc) => { process.exitCode = rc; }, (e) => {
  console.log(`ERROR: ${NAME}: ${e && e.stack ? e.stack : e}`);
  process.exitCode = 1;
});
