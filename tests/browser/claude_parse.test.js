'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const PARSER_FILE = path.resolve(__dirname, '../../extension/claude_extension/conversation_parse.js');
const COMMON_FILE = path.resolve(__dirname, '../../extension/shared/parse_common.js');
const KATEX_FILE = ['shared', 'chatgpt_extension'].map((d) => path.resolve(__dirname, '../../extension', d, 'vendor/katex/katex.min.js'))
  .find((f) => fs.existsSync(f));
const P = require(PARSER_FILE);
const { readZip } = require('./helpers/zip');
const { recordProblems } = require('./helpers/records');

const FIX = path.join(__dirname, 'fixtures');
const IMPORTER_DATA = path.resolve(__dirname, '../data/importer');
const ROOT = '00000000-0000-4000-8000-000000000000';

const fixture = (name) => JSON.parse(fs.readFileSync(path.join(FIX, 'claude', name), 'utf8'));
const parse = (conv, options) => P.parseClaudeConversationApiResponse(JSON.stringify(conv), options);
const ids = (recs) => recs.map((r) => r.msg_id.slice(-2));

// A message of the conversation endpoint; `parent` null leaves the link out, as older exports do.
function msg(uuid, parent, sender, content, extra = {}) {
  const m = { uuid, text: '', content, sender, created_at: '2026-03-04T10:00:00Z', attachments: [], files: [], ...extra };
  if (parent !== null) m.parent_message_uuid = parent;
  return m;
}
const text = (t, citations = []) => ({ type: 'text', text: t, citations });
const conv = (messages, leaf) => ({ uuid: 'c-1', name: 't', current_leaf_message_uuid: leaf, chat_messages: messages });

test('the API tree: the branch that ends at the current leaf', async (t) => {
  const tree = fixture('api_tree.json');

  await t.test('current_leaf_message_uuid picks the branch, root first', () => {
    const recs = parse(tree);
    assert.deepEqual(recordProblems(recs), []);
    // 02 (a regenerated answer) and 06/07 (an edited question) are on other branches.
    assert.deepEqual(ids(recs), ['01', '03', '04', '05', '08', '09']);
    assert.deepEqual(recs.map((r) => r.role), ['user', 'assistant', 'user', 'assistant', 'user', 'assistant']);
    assert.deepEqual(P.parseClaudeConversationApiResponse(tree), recs, 'an object reads like its text');
    assert.equal(P.acceptsParsedObjects, true);
  });

  await t.test('another leaf gives its own branch; an unknown leaf falls back to the last leaf listed', () => {
    assert.deepEqual(ids(parse({ ...tree, current_leaf_message_uuid: tree.chat_messages[6].uuid })), ['01', '03', '04', '05', '06', '07']);
    for (const leaf of [undefined, 'no-such-message', '']) {
      assert.deepEqual(ids(parse({ ...tree, current_leaf_message_uuid: leaf })), ['01', '03', '04', '05', '08', '09'], String(leaf));
    }
  });

  await t.test('a parent cycle or an unknown parent ends the walk', () => {
    const loop = conv([
      msg('m-a', 'm-c', 'human', [text('a')]), msg('m-b', 'm-a', 'assistant', [text('b')]), msg('m-c', 'm-b', 'human', [text('c')]),
    ], 'm-c');
    assert.deepEqual(parse(loop).map((r) => r.text), ['a', 'b', 'c']);
    const cut = conv([msg('m-x', 'gone', 'human', [text('x')]), msg('m-y', 'm-x', 'assistant', [text('y')])], 'm-y');
    assert.deepEqual(parse(cut).map((r) => r.text), ['x', 'y']);
  });

  await t.test('without parent links: index order, else array order', () => {
    const m = [msg('m-2', null, 'assistant', [text('two')], { index: 1 }), msg('m-1', null, 'human', [text('one')], { index: 0 })];
    assert.deepEqual(parse(conv(m)).map((r) => r.text), ['one', 'two']);
    const noIndex = m.map(({ index, ...rest }) => rest);
    assert.deepEqual(parse(conv(noIndex)).map((r) => r.text), ['two', 'one']);
  });
});

test('artifacts are replayed to their final text and shown where they were made', async (t) => {
  await t.test('create, update, a failed update, rewrite', () => {
    const recs = parse(fixture('api_tree.json'));
    const made = recs[1];
    assert.equal(made.text, 'Here is a first sketch of the list.\n\n[[KIVO_CODE_BLOCK_0]]\n\nThe total is $$\\sum_{i=1}^{n} i = \\frac{n(n+1)}{2}$$ items.');
    assert.deepEqual(made.code_blocks, [{
      body: 'export default function App() {\n  return <main><h1>Todo</h1><ul className="list"></ul></main>;\n}',
      lang: 'jsx', title: 'Todo App with Title', file_name: 'Todo_App_with_Title.jsx',
    }]);
    // Later edits add no second copy.
    assert.deepEqual(recs.slice(2).map((r) => r.code_blocks.length), [0, 0, 0, 0]);
    assert.equal(recs[3].text, 'Updated.');
  });

  await t.test('an update whose old text is missing, or that comes before any content, changes nothing', () => {
    const call = (id, input) => ({ type: 'tool_use', id, name: 'artifacts', input });
    const recs = parse(conv([
      msg('m-1', ROOT, 'assistant', [
        call('t0', { id: 'a', command: 'update', old_str: '', new_str: 'lost' }),
        call('t1', { id: 'a', command: 'create', type: 'text/markdown', title: 'Notes', content: 'one two one' }),
        call('t2', { id: 'a', command: 'update', old_str: 'one', new_str: '1' }),
        call('t3', { id: 'a', command: 'update', old_str: 'three', new_str: '3' }),
        call('t4', { id: 'b', command: 'update', old_str: 'x', new_str: 'y' }),
      ]),
    ], 'm-1'));
    assert.deepEqual(recs[0].code_blocks, [{ body: '1 two one', lang: 'markdown', title: 'Notes', file_name: 'Notes.md' }]);

    // A call the tool refused made nothing: the artifact shows where it was made.
    const [late] = parse(conv([msg('m-1', ROOT, 'assistant', [
      text('before'),
      call('t1', { id: 'a', command: 'create', type: 'text/html', title: 'P', content: 'refused' }),
      { type: 'tool_result', tool_use_id: 't1', name: 'artifacts', is_error: true, content: [] },
      text('middle'),
      call('t2', { id: 'a', command: 'create', type: 'text/html', title: 'P', content: 'made' }),
    ])], 'm-1'));
    assert.equal(late.text, 'before\n\nmiddle\n\n[[KIVO_CODE_BLOCK_0]]');
    assert.equal(late.code_blocks[0].body, 'made');
  });

  await t.test('file names follow the type or language, are safe and unique', () => {
    const cases = [
      [{ type: 'application/vnd.ant.react', title: 'Todo App' }, 'jsx', 'Todo_App.jsx'],
      [{ type: 'text/html', title: 'page' }, 'html', 'page.html'],
      [{ type: 'image/svg+xml', title: 'Logo' }, 'svg', 'Logo.svg'],
      [{ type: 'text/markdown', title: 'Report' }, 'markdown', 'Report.md'],
      [{ type: 'application/vnd.ant.mermaid', title: 'Flow' }, 'mermaid', 'Flow.mmd'],
      [{ type: 'application/vnd.ant.code', language: 'python', title: 'fib.py' }, 'python', 'fib.py'],
      [{ type: 'application/vnd.ant.code', language: 'Rust', title: 'main' }, 'rust', 'main.rs'],
      [{ type: 'application/vnd.ant.code', language: 'brainfuck', title: 'odd' }, 'brainfuck', 'odd.txt'],
      [{ type: 'application/x-unknown', title: 'data' }, '', 'data.txt'],
      [{ type: 'text/html', title: 'a/b: "c"?  <d>|e*' }, 'html', 'a_b_c_d_e.html'],
      [{ type: 'text/html', title: '../..' }, 'html', 'x-id.html'],
      [{ type: 'text/html', title: 'CON' }, 'html', '_CON.html'],
      [{ type: 'text/markdown', title: '議事録 2026' }, 'markdown', '議事録_2026.md'],
    ];
    for (const [input, lang, name] of cases) {
      const [rec] = parse(conv([msg('m-1', ROOT, 'assistant', [
        { type: 'tool_use', id: 't', name: 'artifacts', input: { id: 'x-id', command: 'create', content: 'body', ...input } }])], 'm-1'));
      assert.deepEqual([rec.code_blocks[0].lang, rec.code_blocks[0].file_name], [lang, name], JSON.stringify(input));
    }
    const twice = parse(conv([msg('m-1', ROOT, 'assistant', ['a', 'b', 'c'].map((id) => (
      { type: 'tool_use', id, name: 'artifacts', input: { id, command: 'create', type: 'text/html', title: 'Page', content: id } })))], 'm-1'));
    assert.deepEqual(twice[0].code_blocks.map((c) => c.file_name), ['Page.html', 'Page_2.html', 'Page_3.html']);
    assert.equal(P.sanitizeFileName('x'.repeat(200)).length, 80);
  });

  await t.test('2025-11 file tools: create_file, str_replace, Edit; chatter left out', () => {
    const recs = parse(fixture('api_files_2025.json'), { orgId: 'org-1' });
    assert.deepEqual(recordProblems(recs), []);
    const [user, made, , edited] = recs;
    assert.equal(user.text, 'Write a report and a script that plots it.\n\n[File: data.csv]');
    // The failed str_replace is skipped, the later Edit applies; bash and view calls show nothing.
    assert.deepEqual(made.code_blocks, [
      { body: '# Sales Report\n\nSales rose by 12%.\n', lang: 'md', title: 'report.md', file_name: 'report.md' },
      { body: 'import matplotlib\nprint("plot")\n', lang: 'py', title: 'plot.py', file_name: 'plot.py' },
    ]);
    // present_files names only what is not shown already; a generated image is fetched from the page's origin.
    assert.equal(made.text, '[[KIVO_CODE_BLOCK_0]]\n\n[[KIVO_CODE_BLOCK_1]]\n\n[[KIVO_IMAGE_0]]\n\n[File: chart.pdf]\n\nThe report and the plot script are ready.');
    assert.equal(made.image_blocks[0].src, 'https://claude.ai/api/org-1/files/1a9e0000-0000-4000-8000-000000000007/preview');
    assert.equal(edited.text, 'Renamed the heading.');
    // Without the organisation it keeps its id, for which the extension asks the service.
    assert.deepEqual(parse(fixture('api_files_2025.json'))[1].image_blocks.map((b) => [b.src, b.img_ref]), [['', '1a9e0000-0000-4000-8000-000000000007']]);
  });
});

test('thinking becomes the answer\'s reasoning, never across a question', () => {
  const think = (t, summaries = []) => ({ type: 'thinking', thinking: t, summaries, cut_off: false });
  const recs = parse(conv([
    msg('m-1', ROOT, 'human', [text('q1')]),
    msg('m-2', 'm-1', 'assistant', [think('first', [{ summary: 'old label' }, { summary: 'Label' }]), text('a1'), think('second')]),
    msg('m-3', 'm-2', 'assistant', [think('only thinking, nothing shown')]),
    msg('m-4', 'm-3', 'assistant', [text('a2')]),
    msg('m-5', 'm-4', 'assistant', [think('dangling')]),
    msg('m-6', 'm-5', 'human', [text('q2')]),
    msg('m-7', 'm-6', 'assistant', [think('', [{ summary: 'Summary only' }]), text('a3')]),
  ], 'm-7'));
  assert.deepEqual(recs.map((r) => [r.text, r.reasoning]), [
    ['q1', undefined],
    ['a1', '**Label**\n\nfirst\n\nsecond'],
    ['a2', 'only thinking, nothing shown'],
    ['q2', undefined],
    ['a3', 'Summary only'],
  ]);
});

test('citations and web search results become links', async (t) => {
  await t.test('the fixture: inline links after the passage, a Sources list without repeats', () => {
    const rec = parse(fixture('api_tree.json'))[5];
    assert.equal(rec.text,
      'Tokyo observes no daylight saving time. ([Time in Japan](https://en.wikipedia.org/wiki/Time_in_Japan)) ' +
      'Its offset is UTC+9. ([timeanddate](https://www.timeanddate.com/time/zone/japan/tokyo))\n\n' +
      'Done: the app now has a title.\n\n' +
      '**Sources**\n\n- [Time in Japan](https://en.wikipedia.org/wiki/Time_in_Japan)\n- [timeanddate.com](https://www.timeanddate.com/time/zone/japan/tokyo)');
  });

  await t.test('citation shapes', () => {
    const cases = [
      ['url in metadata, no title', [{ start_index: 0, end_index: 3, metadata: { url: 'https://a.test/x' } }], 'One ([a.test](https://a.test/x)) two'],
      ['two at one place', [{ end_index: 3, url: 'https://a.test/', title: 'A' }, { end_index: 3, url: 'https://b.test/', title: 'B' }],
        'One ([A](https://a.test/), [B](https://b.test/)) two'],
      ['offset past the end goes last', [{ start_index: 0, end_index: 99, url: 'https://a.test/', title: 'A' }], 'One two ([A](https://a.test/))'],
      ['no offsets', [{ url: 'https://a.test/', title: 'A [x]' }], 'One two ([A x](https://a.test/))'],
      ['unsafe and missing addresses are dropped', [{ end_index: 3, url: 'javascript:alert(1)' }, { end_index: 3 }, null, 'x'], 'One two'],
    ];
    for (const [name, citations, want] of cases) {
      const [rec] = parse(conv([msg('m-1', ROOT, 'assistant', [text('One two', citations)])], 'm-1'));
      assert.equal(rec.text, want, name);
    }
  });

  await t.test('artifact citations join the Sources list; failed searches add nothing', () => {
    const [rec] = parse(conv([msg('m-1', ROOT, 'assistant', [
      { type: 'tool_use', id: 't1', name: 'web_search', input: { query: 'q' } },
      { type: 'tool_result', tool_use_id: 't1', name: 'web_search', is_error: true, content: [{ type: 'knowledge', url: 'https://no.test/', title: 'No' }] },
      { type: 'tool_use', id: 't2', name: 'artifacts', input: { id: 'r', command: 'create', type: 'text/markdown', title: 'R', content: 'Body',
        source: 'c', md_citations: [{ uuid: 'u', title: 'Paper', url: 'https://paper.test/', metadata: { preview_title: 'P' }, start_index: 0, end_index: 4 }] } },
    ])], 'm-1'));
    assert.equal(rec.text, '[[KIVO_CODE_BLOCK_0]]\n\n**Sources**\n\n- [Paper](https://paper.test/)');
    assert.equal(rec.code_blocks[0].body, 'Body');
  });
});

test('attachments, pasted text and files', async (t) => {
  await t.test('the fixture: attached_files, one image from files and files_v2, a document named', () => {
    const rec = parse(fixture('api_tree.json'))[0];
    assert.equal(rec.text, '[[KIVO_IMAGE_0]]\n\nBuild me a todo app in React.\n\n[File: brief.pdf]');
    assert.deepEqual(rec.attached_files, [
      { name: 'Pasted text', text: 'Must work offline.\nKeep it small.', mime: 'text/plain', size: 37 },
      { name: 'notes.md', text: '# Notes\nUse hooks.', mime: 'text/markdown', size: 21 },
    ]);
    assert.deepEqual(rec.image_blocks, [{
      alt: 'Uploaded image', src: 'https://claude.ai/api/org-1/files/f1a2b3c4-0000-4000-8000-000000000001/preview', data_uri: '',
      title: 'mockup.png', img_ref: 'f1a2b3c4-0000-4000-8000-000000000001', render_as: '', inline: false, gen: false,
    }]);
    assert.equal(rec.attachment_only, undefined);
  });

  await t.test('image addresses', () => {
    const cases = [
      ['preview asset first', { file_kind: 'image', file_uuid: 'u1', file_name: 'a.png', thumbnail_url: '/t', preview_asset: { url: '/p' } }, {}, 'https://claude.ai/p'],
      ['absolute kept', { file_kind: 'image', file_uuid: 'u1', file_name: 'a.png', preview_url: 'https://claude.ai/api/o/files/u1/preview' }, {}, 'https://claude.ai/api/o/files/u1/preview'],
      ['another origin', { file_kind: 'image', file_uuid: 'u1', file_name: 'a.png', thumbnail_url: '/t' }, { origin: 'https://claude.com/' }, 'https://claude.com/t'],
      ['built from the organisation', { file_kind: 'image', uuid: 'u1', file_name: 'a.png' }, { orgId: 'org 9' }, 'https://claude.ai/api/org%209/files/u1/preview'],
      ['no address: the id alone', { file_kind: 'image', file_uuid: 'u1', file_name: 'a.png' }, {}, ''],
      ['protocol-relative is not trusted', { file_kind: 'image', file_uuid: 'u1', file_name: 'a.png', preview_url: '//evil.test/x' }, {}, ''],
      ['no address and no id: named', { file_kind: 'image', file_name: 'a.png' }, { orgId: 'o' }, null],
    ];
    for (const [name, file, options, src] of cases) {
      const [rec] = parse(conv([msg('m-1', ROOT, 'human', [text('look')], { files_v2: [file] })], 'm-1'), options);
      if (src !== null) assert.deepEqual([rec.image_blocks[0].src, rec.image_blocks[0].img_ref], [src, 'u1'], name);
      else assert.deepEqual([rec.image_blocks, rec.text], [undefined, 'look\n\n[File: a.png]'], name);
    }
  });

  await t.test('files and files_v2 name each upload once; uploads of one name stay apart', () => {
    const img = (id) => ({ file_kind: 'image', file_uuid: id, file_name: 'image.png', preview_url: `/api/o/files/${id}/preview` });
    const [rec] = parse(conv([msg('m-1', ROOT, 'human', [text('two pastes')], {
      files_v2: [img('u1'), img('u2')], files: [img('u1'), { file_name: 'image.png' }, { file_name: 'notes.pdf' }, { file_name: 'notes.pdf' }],
    })], 'm-1'));
    assert.deepEqual(rec.image_blocks.map((b) => b.img_ref), ['u1', 'u2']);
    assert.equal(rec.text, '[[KIVO_IMAGE_0]]\n\n[[KIVO_IMAGE_1]]\n\ntwo pastes\n\n[File: notes.pdf]');
  });

  await t.test('a turn that only carries attachments is kept and named; one that carries nothing is not', () => {
    const recs = parse(conv([
      msg('m-1', ROOT, 'human', [], { attachments: [{ file_name: '', file_size: 5, file_type: 'txt', extracted_content: 'hello' }] }),
      msg('m-2', 'm-1', 'human', [], { files: [{ file_name: 'photo.jpg' }] }),
      msg('m-3', 'm-2', 'human', [], { files_v2: [{ file_kind: 'image', file_uuid: 'u3', file_name: 'p.png', preview_url: '/p3' }] }),
      msg('m-4', 'm-3', 'human', [text('')], { attachments: [{ file_name: null, file_size: 0 }] }),
      msg('m-5', 'm-4', 'human', [], { attachments: [{ file_name: 'ü.txt', file_type: 'weird', extracted_content: 'ü' }] }),
    ], 'm-5'));
    assert.deepEqual(recordProblems(recs), []);
    assert.deepEqual(recs.map((r) => [r.msg_id, r.text, r.attachment_only]), [
      ['m-1', '[File: Pasted text]', true],
      ['m-2', '[File: photo.jpg]', true],
      ['m-3', '[[KIVO_IMAGE_0]]', true],
      ['m-5', '[File: ü.txt]', true],
    ]);
    assert.deepEqual(recs[3].attached_files, [{ name: 'ü.txt', text: 'ü', mime: 'text/plain', size: 2 }]);
  });
});

test('export conversations', async (t) => {
  await t.test('2024-25 shape: no parent links, tagged artifacts, text-only turns, null created_at', () => {
    const recs = parse(fixture('export_2024.json'));
    assert.deepEqual(recordProblems(recs), []);
    assert.deepEqual(recs.map((r) => [r.role, r.text]), [
      ['user', 'Make a landing page.\n\n[File: logo.png]'],
      ['assistant', 'Here is the page.\n\n[[KIVO_CODE_BLOCK_0]]\n\nTell me what to change.'],
      ['user', '[File: brief.txt]'],
      ['assistant', 'Changed it.'],
      ['user', 'Thanks!'],
    ]);
    assert.deepEqual(recs[1].code_blocks, [{ body: '<h1>New</h1>', lang: 'html', title: 'Landing: Page / v1', file_name: 'Landing_Page_v1.html' }]);
    assert.equal(recs[1].reasoning, 'A full page is worth an artifact.');
    assert.equal(recs[2].attachment_only, true);
  });

  await t.test('2026 shape: parent links without a leaf, new block types skipped', () => {
    const recs = parse(fixture('export_2026.json'));
    assert.deepEqual(recordProblems(recs), []);
    // The last leaf listed ends the branch; the other branch's bare-text turns are not on it.
    assert.deepEqual(recs.map((r) => [r.msg_id.slice(-2), r.text]), [
      ['01', 'How far is it from Tokyo to Osaka?'],
      ['02', 'About 400 km.'],
      ['05', 'And by plane?'],
      ['06', 'The flight is about 70 minutes.'],
    ]);
    assert.equal(recs[1].reasoning, 'About 400 km by rail.');
    const other = fixture('export_2026.json');
    assert.deepEqual(parse({ ...other, current_leaf_message_uuid: other.chat_messages[3].uuid }).map((r) => r.text).slice(2),
      ['And by car?', 'About 500 km by road.']);
  });

  await t.test('the flat text stands in for missing blocks and is never shown twice', () => {
    const placeholder = '\n\n```\nThis block is not supported on your current device yet.\n```\n\n';
    const cases = [
      ['blocks only', '', [text('Body')], 'Body'],
      ['text only', 'Body', [], 'Body'],
      ['the same in both', 'Body  text', [text('Body\ntext')], 'Body\ntext'],
      ['the flattening of several blocks with a placeholder', `First${placeholder}Second`, [text('First'), { type: 'tool_use', id: 'x', name: 'web_search', input: {} }, text('Second')], 'First\n\nSecond'],
      ['only a placeholder', placeholder, [text('Shown')], 'Shown'],
      ['text the blocks lack is added', 'Extra words', [text('Body')], 'Body\n\nExtra words'],
    ];
    for (const [name, flat, content, want] of cases) {
      const [rec] = parse(conv([msg('m-1', ROOT, 'assistant', content, { text: flat })], 'm-1'));
      assert.equal(rec.text, want, name);
    }
  });
});

test('the shared Claude export fixture: every conversation reads its shown branch', () => {
  // The program's own copy of the shared sample, which its export reader is tested on too.
  const zip = readZip(path.join(IMPORTER_DATA, 'claude.zip'));
  const expect = JSON.parse(fs.readFileSync(path.join(IMPORTER_DATA, 'claude.zip.expect.json'), 'utf8'));
  const byId = new Map(expect.conversations.map((c) => [c.id, c]));
  const list = JSON.parse(zip.read('conversations.json').toString('utf8'));
  assert.equal(list.length, expect.conversations_listed);
  for (const raw of list) {
    const want = byId.get(raw.uuid);
    // As the program's reader hands it over, and as stored.
    for (const c of [raw, { uuid: raw.uuid, name: raw.name, chat_messages: raw.chat_messages, current_leaf_message_uuid: want.leaf_uuid }]) {
      const recs = parse(c);
      assert.deepEqual(recordProblems(recs), [], raw.uuid);
      assert.equal(recs.length, want.message_count, `${raw.uuid} "${want.title}"`);
      assert.equal(recs[recs.length - 1].msg_id, want.leaf_uuid, raw.uuid);
    }
  }
});

test('input that is not a conversation fails with a clear error', async (t) => {
  await t.test('documents', () => {
    const cases = [
      ['', /not JSON/],
      ['not json', /not JSON/],
      ['null', /input is null/],
      ['42', /input is number/],
      ['[]', /list holds no conversation/],
      ['{}', /no "chat_messages" list/],
      [JSON.stringify({ mapping: {}, current_node: 'x' }), /no "chat_messages" list/],
      [JSON.stringify({ uuid: 'c', chat_messages: {} }), /no "chat_messages" list/],
      [JSON.stringify({ error: { type: 'permission_error', message: 'We are unable to serve your request' } }),
        /service answered with an error \(permission_error: We are unable to serve your request\)/],
      [JSON.stringify({ type: 'error', error: { type: 'not_found_error', message: 'Not found' }, request_id: 'r' }), /not_found_error: Not found/],
    ];
    for (const [input, want] of cases) {
      assert.throws(() => P.parseClaudeConversationApiResponse(input), (e) => e instanceof Error && /Claude conversation/.test(e.message) && want.test(e.message), input);
    }
    assert.throws(() => P.parseClaudeConversationApiResponse(undefined), /input is undefined/);
  });

  await t.test('a conversation with nothing to show gives no records; odd messages are skipped', () => {
    assert.deepEqual(parse(conv([])), []);
    assert.equal(parse([conv([msg('m-1', ROOT, 'human', [text('first of a list')])])])[0].text, 'first of a list');
    const recs = parse(conv([
      null, 'x', 7,
      msg('m-1', ROOT, 'human', [text('kept')]),
      msg('m-2', 'm-1', 'system', [text('not a turn')]),
      msg('m-3', 'm-2', 'assistant', null, { text: null }),
      msg('m-4', 'm-3', 'assistant', [null, 5, { type: 'text', text: 42 }, { type: 'tool_use' }, { type: 'tool_result', content: 'x' },
        { type: 'thinking' }, { type: 'token_budget' }, text('also kept')]),
      msg('m-5', 'm-4', 'Human', [text('sender case')]),
    ], 'm-5'));
    assert.deepEqual(recs.map((r) => [r.msg_id, r.role, r.text]), [['m-1', 'user', 'kept'], ['m-4', 'assistant', 'also kept'], ['m-5', 'user', 'sender case']]);
  });
});

test('as a classic script: the global, its helpers first, and formulas with KaTeX', () => {
  const sandbox = {};
  sandbox.globalThis = sandbox;
  sandbox.self = sandbox;
  assert.throws(() => vm.runInNewContext(fs.readFileSync(PARSER_FILE, 'utf8'), sandbox), /needs parse_common\.js/);
  vm.runInNewContext(fs.readFileSync(KATEX_FILE, 'utf8'), sandbox);
  vm.runInNewContext(fs.readFileSync(COMMON_FILE, 'utf8'), sandbox, { filename: 'parse_common.js' });
  vm.runInNewContext(fs.readFileSync(PARSER_FILE, 'utf8'), sandbox, { filename: 'conversation_parse.js' });
  const api = sandbox.KIVO_CLAUDE_PARSE;
  assert.equal(typeof api.parseClaudeConversationApiResponse, 'function');
  assert.equal(typeof api.rasterizeSvgBlocks, 'function');
  // Through JSON, as the records travel: arrays of the sandbox are not this realm's arrays.
  const recs = JSON.parse(JSON.stringify(api.parseClaudeConversationApiResponse(JSON.stringify(fixture('api_tree.json')))));
  assert.deepEqual(recordProblems(recs), []);
  assert.deepEqual(recs[1].math.map((f) => [f.tex, f.display]), [['\\sum_{i=1}^{n} i = \\frac{n(n+1)}{2}', true]]);
  assert.match(recs[1].math[0].mathml, /^<math xmlns="http:\/\/www\.w3\.org\/1998\/Math\/MathML" display="block"><semantics><mrow><munderover>/);
  const typed = api.parseClaudeConversationApiResponse(conv([msg('m-1', ROOT, 'human', [text('is $$x^2$$ positive?')])], 'm-1'));
  assert.equal(typed[0].math, undefined, 'the user types TeX; it is shown as typed');
  assert.equal(parse(fixture('api_tree.json'))[1].math, undefined, 'without KaTeX nothing is added');
});
