'use strict';
// The Gemini data-call reader (conversation_api.js) in headless Chromium, on
// a page served at gemini.google.com's own address, against a fake of the
// service's batchexecute endpoint that pages the conversation newest first
// as the service does. The scripts are added to the page as the content
// script list loads them; they read nothing of the page's own globals.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { CHROMIUM, launchPlain } = require('./helpers/browser');
const { recordProblems } = require('./helpers/records');
const { turn, candidate, pageText, frame, dataRow } = require('./helpers/gemini_data');

const EXT = path.resolve(__dirname, '../../extension');
const SCRIPTS = ['shared/capture_utils.js', 'shared/parse_common.js', 'gemini_extension/conversation_parse.js', 'gemini_extension/conversation_api.js']
  .map((f) => path.join(EXT, f));
const skip = fs.existsSync(CHROMIUM) ? false : `Chromium not found at ${CHROMIUM}`;
const ID = 'f877b2fae00b938b';
const BL = 'boq_assistant-bard-web-server_20261210.06_p0';
const SID = '-5190338427312395817';

// The app's HTML with its WIZ_global_data; no token when signed out.
function appHtml(token) {
  const wiz = { cfb2h: BL, FdrFJe: SID, TuX5cc: 'ja', qKIAYe: 'feeds/x' };
  if (token) wiz.SNlM0e = token;
  // As the service writes it: "=" escaped inside the JSON text.
  const data = JSON.stringify(wiz).replace(/=/g, '\\u003d');
  return `<!doctype html><html lang="ja"><head><title>Trip - Google Gemini</title>
<script data-id="_gd" nonce="n">window.WIZ_global_data = ${data};</script></head>
<body><chat-window><p>Conversation</p></chat-window></body></html>`;
}

test('Gemini data-call reader against a fake gemini.google.com', { skip, timeout: 120000 }, async (t) => {
  const browser = await launchPlain();
  t.after(() => browser.close());

  // turns: oldest first; answer(req): a function that may answer a call
  // itself ({status, body, headers}) instead of the paging below.
  const site = {};
  function reset(over = {}) {
    Object.assign(site, {
      pageToken: 'tok=1', appToken: 'tok=1', validToken: 'tok=1', turns: [], requests: [], appReads: 0,
      answer: null, onPage: null,
    }, over);
  }
  const conversation = (n, last) => Array.from({ length: n }, (_, i) => turn(i + 1, { prompt: `Question ${i + 1}?`, cands: [candidate(i + 1, i + 1 === n && last !== undefined ? last : `Answer ${i + 1}.`)] }));

  async function serveData(route, req, url) {
    const form = new URLSearchParams(req.postData() || '');
    const call = JSON.parse(form.get('f.req'));
    const payload = JSON.parse(call[0][0][1]);
    const entry = { path: url.pathname, query: Object.fromEntries(url.searchParams), call, payload, at: form.get('at'), headers: await req.allHeaders() };
    site.requests.push(entry);
    const custom = site.answer && site.answer(entry);
    if (custom) return route.fulfill({ status: custom.status, contentType: 'application/json; charset=utf-8', headers: custom.headers || {}, body: custom.body });
    if (entry.at !== site.validToken) return route.fulfill({ status: 401, body: 'Unauthorized' });
    const newestFirst = site.turns.slice().reverse();
    const from = payload[2] ? Number(payload[2].slice(1)) : 0;
    const size = payload[1];
    const next = from + size < newestFirst.length ? `p${from + size}` : null;
    const body = pageText(newestFirst.slice(from, from + size), next);
    if (site.onPage) site.onPage(site.requests.length);
    return route.fulfill({ status: 200, contentType: 'application/json; charset=utf-8', body });
  }

  async function open(urlPath) {
    const page = await browser.newPage();
    await page.context().addCookies([{ name: 'SID', value: 'signed-in', domain: 'gemini.google.com', path: '/', secure: true }]);
    await page.route('**/*', (route) => {
      const req = route.request();
      const url = new URL(req.url());
      if (url.hostname !== 'gemini.google.com') return route.fulfill({ status: 404, body: '' });
      if (req.isNavigationRequest()) return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: appHtml(site.pageToken) });
      if (req.method() === 'GET' && /^(\/u\/\d+)?\/app$/.test(url.pathname)) {
        site.appReads += 1;
        return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: appHtml(site.appToken) });
      }
      if (req.method() === 'POST' && /^(\/u\/\d+)?\/_\/BardChatUi\/data\/batchexecute$/.test(url.pathname)) return serveData(route, req, url);
      return route.fulfill({ status: 404, body: '' });
    });
    await page.goto(`https://gemini.google.com${urlPath}`);
    for (const f of SCRIPTS) await page.addScriptTag({ path: f });
    return page;
  }
  const fetchConversation = (page, id = ID) => page.evaluate((i) => KIVO_CONVERSATION_API.fetchConversation(i), id);

  reset();
  const page = await open(`/app/${ID}`);

  await t.test('the whole conversation over three pages, oldest first, with the page\'s session', async () => {
    reset({ turns: conversation(23) });
    const r = await fetchConversation(page);
    assert.equal(r.ok, true, JSON.stringify(r));
    assert.deepEqual([r.source, r.pages, r.messages.length], ['data_call', 3, 46]);
    assert.deepEqual(recordProblems(r.messages), []);
    assert.deepEqual(r.messages.slice(0, 2).map((m) => m.text), ['Question 1?', 'Answer 1.']);
    assert.deepEqual(r.messages.slice(-2).map((m) => m.text), ['Question 23?', 'Answer 23.']);
    assert.equal(site.appReads, 0, 'the values came from the page itself');

    const [first, second, third] = site.requests;
    assert.equal(first.path, '/_/BardChatUi/data/batchexecute');
    assert.deepEqual(
      { rpcids: first.query.rpcids, sp: first.query['source-path'], bl: first.query.bl, sid: first.query['f.sid'], hl: first.query.hl, rt: first.query.rt },
      { rpcids: 'hNvQHb', sp: `/app/${ID}`, bl: BL, sid: SID, hl: 'ja', rt: 'c' });
    assert.equal(Number(second.query._reqid) - Number(first.query._reqid), 100000);
    assert.deepEqual(first.call, [[['hNvQHb', JSON.stringify(first.payload), null, 'generic']]]);
    assert.deepEqual(first.payload, [`c_${ID}`, 10, null, 1, [1], [4], null, 1]);
    assert.deepEqual([second.payload[2], third.payload[2]], ['p10', 'p20'], 'each page asks from the cursor of the one before');
    assert.equal(first.at, 'tok=1', 'the token as the page holds it, escapes read');
    assert.equal(first.headers['x-same-domain'], '1');
    assert.match(first.headers.cookie || '', /(^|; )SID=signed-in(;|$)/, 'the user\'s cookies go with the call');
    assert.match(first.headers['content-type'], /^application\/x-www-form-urlencoded/);
  });

  await t.test('a turn added while paging: the repeat is read once', async () => {
    reset({ turns: conversation(12) });
    site.onPage = (n) => { if (n === 1) site.turns.push(turn(13, { prompt: 'Late?', cands: [candidate(13, 'Late.')] })); };
    const r = await fetchConversation(page);
    assert.equal(r.ok, true, JSON.stringify(r));
    assert.deepEqual(r.messages.map((m) => m.text).filter((x) => /^Question/.test(x)), Array.from({ length: 12 }, (_, i) => `Question ${i + 1}?`));
    assert.equal(new Set(r.messages.map((m) => m.msg_id)).size, r.messages.length);
  });

  await t.test('a token the service turns down is read again from /app, once', async () => {
    reset({ turns: conversation(2), validToken: 'tok=2', appToken: 'tok=2' });
    const r = await fetchConversation(page);
    assert.equal(r.ok, true, JSON.stringify(r));
    assert.deepEqual(site.requests.map((q) => q.at), ['tok=1', 'tok=2']);
    assert.equal(site.appReads, 1);

    reset({ turns: conversation(2), validToken: 'tok=3', appToken: 'tok=4' });
    const still = await fetchConversation(page);
    assert.deepEqual([still.ok, still.reason, still.status], [false, 'signed_out', 401]);
    assert.deepEqual(site.requests.map((q) => q.at), ['tok=2', 'tok=4'], 'one fresh read, then no more tries');
    assert.match(still.message, /not signed in to gemini\.google\.com.*Sign in/);
  });

  await t.test('what the service answers instead of the conversation', async () => {
    const cases = [
      ['rate limited', { status: 429, headers: { 'Retry-After': '30' }, body: '' }, { reason: 'rate_limited', status: 429, retryAfter: 30 }, /Wait 30 seconds/],
      ['refused', { status: 200, body: frame([[['wrb.fr', 'hNvQHb', null, null, null, [3], 'generic'], ['di', 5]]]) }, { reason: 'refused' }, /refused/],
      ['a login page', { status: 200, body: '<!doctype html><html>Sign in</html>' }, { reason: 'format_changed' }, /shape KIVO does not know/],
      ['another call\'s data', { status: 200, body: frame([[dataRow('MaZiqc', [null, null, []])]]) }, { reason: 'format_changed' }, /shape/],
      ['turns of an unknown shape', { status: 200, body: pageText([{ turn: 1 }], null) }, { reason: 'format_changed' }, /turn 0/],
      ['a server error', { status: 500, body: 'oops' }, { reason: 'http_error', status: 500 }, /HTTP 500/],
    ];
    for (const [what, answer, expected, message] of cases) {
      reset({ turns: conversation(2), answer: () => answer });
      const r = await fetchConversation(page);
      assert.equal(r.ok, false, what);
      for (const [k, v] of Object.entries(expected)) assert.equal(r[k], v, `${what}: ${k}`);
      assert.match(r.message, message, what);
      assert.equal(r.messages, undefined, `${what}: no messages`);
    }
  });

  await t.test('a page cut off after the first: nothing passes for the conversation', async () => {
    reset({ turns: conversation(15) });
    site.answer = (q) => (q.payload[2] ? { status: 200, body: frame([[['wrb.fr', 'hNvQHb', null, null, null, [3], 'generic']]]) } : null);
    const r = await fetchConversation(page);
    assert.deepEqual([r.ok, r.reason, r.messages], [false, 'refused', undefined]);
  });

  await t.test('no answer at all', async () => {
    reset({ turns: conversation(2) });
    await page.route('**/_/BardChatUi/data/batchexecute*', (route) => route.abort('internetdisconnected'));
    try {
      const r = await fetchConversation(page);
      assert.deepEqual([r.ok, r.reason, r.status], [false, 'network', 0]);
      assert.match(r.message, /Check the connection/);
    } finally {
      await page.unroute('**/_/BardChatUi/data/batchexecute*');
    }
  });

  await t.test('an answer still being written: reported, and the page is the source meanwhile', async () => {
    reset({ turns: conversation(3, '') });
    const r = await fetchConversation(page);
    assert.deepEqual([r.ok, r.reason], [false, 'generating']);
    assert.deepEqual(r.messages.map((m) => m.text), ['Question 1?', 'Answer 1.', 'Question 2?', 'Answer 2.', 'Question 3?']);
    const shaped = await page.evaluate((id) => KIVO_CONVERSATION_API.messagesFromApi({ conversationId: id }), ID);
    assert.deepEqual(shaped, { ok: false, status: 200, messages: null, reason: 'generating' });
  });

  await t.test('the shape content.js reads', async () => {
    reset({ turns: conversation(1) });
    const ok = await page.evaluate((id) => KIVO_CONVERSATION_API.messagesFromApi({ conversationId: id }), ID);
    assert.deepEqual([ok.ok, ok.status, ok.source, ok.messages.length], [true, 200, 'data_call', 2]);
    reset({ turns: conversation(1), answer: () => ({ status: 500, body: '' }) });
    const failed = await page.evaluate((id) => KIVO_CONVERSATION_API.messagesFromApi({ conversationId: id }), ID);
    assert.deepEqual([failed.ok, failed.messages, failed.reason], [false, null, 'http_error']);
    assert.match(failed.error, /HTTP 500/);
    const none = await page.evaluate(() => KIVO_CONVERSATION_API.messagesFromApi({ conversationId: '' }));
    assert.deepEqual(none, { ok: false, status: null, messages: null });
  });

  await t.test('a second account: its own prefix; signed out: no call at all', async () => {
    reset({ turns: conversation(1) });
    const other = await open(`/u/1/app/${ID}`);
    const r = await fetchConversation(other);
    assert.equal(r.ok, true, JSON.stringify(r));
    assert.equal(site.requests[0].path, '/u/1/_/BardChatUi/data/batchexecute');
    assert.equal(site.requests[0].query['source-path'], `/app/${ID}`);
    await other.close();

    reset({ turns: conversation(1), pageToken: '', appToken: '' });
    const out = await open(`/app/${ID}`);
    const r2 = await fetchConversation(out);
    assert.deepEqual([r2.ok, r2.reason], [false, 'signed_out']);
    assert.equal(site.appReads, 1, 'the page had no token: /app was asked');
    assert.equal(site.requests.length, 0);
    await out.close();
  });
});
