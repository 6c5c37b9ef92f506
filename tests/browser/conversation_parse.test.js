'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const PARSER_FILE = path.resolve(__dirname, '../../extension/chatgpt_extension/conversation_parse.js');
const COMMON_FILE = path.resolve(__dirname, '../../extension/shared/parse_common.js');
const P = require(PARSER_FILE);
const { readZip } = require('./helpers/zip');
const { recordProblems } = require('./helpers/records');

const FIX = path.join(__dirname, 'fixtures');

// Builds a conversation from [id, parentId, message] rows.
function conv(rows, currentNode) {
  const mapping = {};
  for (const [id, parent, message] of rows) mapping[id] = { id, parent, message, children: [] };
  for (const [id, parent] of rows) if (parent && mapping[parent]) mapping[parent].children.push(id);
  return { title: 't', mapping, current_node: currentNode, conversation_id: 'c-1' };
}

function msg(id, role, content, extra = {}) {
  return {
    id,
    author: { role, name: extra.name || null, metadata: {} },
    create_time: extra.time === undefined ? null : extra.time,
    content,
    metadata: extra.metadata || {},
    recipient: extra.recipient || 'all',
  };
}

const text = (...parts) => ({ content_type: 'text', parts });
const parse = (c) => P.parseConversationApiResponse(JSON.stringify(c));

test('only the branch that ends at current_node is read', async (t) => {
  // root -> sys -> u1 -> {a1 (abandoned), a1b (regenerated)} -> u2 edited -> {u2 old, u2 new} -> a2
  const rows = [
    ['root', null, null],
    ['sys', 'root', msg('sys', 'system', text(''), { metadata: { is_visually_hidden_from_conversation: true } })],
    ['u1', 'sys', msg('u1', 'user', text('question'), { time: 1 })],
    ['a1', 'u1', msg('a1', 'assistant', text('first answer'), { time: 2 })],
    ['a1b', 'u1', msg('a1b', 'assistant', text('regenerated answer'), { time: 3, metadata: { message_type: 'variant' } })],
    ['u2old', 'a1b', msg('u2old', 'user', text('follow-up, first wording'), { time: 4 })],
    ['u2new', 'a1b', msg('u2new', 'user', text('follow-up, edited'), { time: 5 })],
    ['a2', 'u2new', msg('a2', 'assistant', text('final answer'), { time: 6 })],
    ['a3old', 'u2old', msg('a3old', 'assistant', text('answer to the old wording'), { time: 9 })],
  ];

  await t.test('current_node picks the branch', () => {
    const recs = parse(conv(rows, 'a2'));
    assert.deepEqual(recs.map((r) => r.msg_id), ['u1', 'a1b', 'u2new', 'a2']);
    assert.deepEqual(recs.map((r) => r.role), ['user', 'assistant', 'user', 'assistant']);
  });

  await t.test('a missing current_node falls back to the newest leaf', () => {
    for (const current of [undefined, 'no-such-node']) {
      const recs = parse(conv(rows, current));
      assert.deepEqual(recs.map((r) => r.msg_id), ['u1', 'a1b', 'u2old', 'a3old']);
    }
  });

  await t.test('children lists are not needed', () => {
    const c = conv(rows, 'a2');
    for (const n of Object.values(c.mapping)) delete n.children;
    assert.equal(parse(c).length, 4);
  });

  await t.test('a parent cycle ends the walk', () => {
    const c = conv([
      ['x', 'y', msg('x', 'user', text('x'))],
      ['y', 'x', msg('y', 'assistant', text('y'))],
    ], 'y');
    assert.deepEqual(parse(c).map((r) => r.msg_id), ['x', 'y']);
  });
});

test('scaffolding, hidden and tool chatter are skipped', () => {
  const rows = [
    ['root', null, null],
    ['sys', 'root', msg('sys', 'system', text(''), { metadata: { is_visually_hidden_from_conversation: true } })],
    ['sys2', 'sys', msg('sys2', 'system', text('You are ChatGPT.'))],
    ['ctx', 'sys2', msg('ctx', 'user', { content_type: 'user_editable_context', user_profile: 'p', user_instructions: 'i' },
      { metadata: { is_visually_hidden_from_conversation: true, is_user_system_message: true } })],
    ['legacy', 'ctx', msg('legacy', 'user', text('custom instructions'), { metadata: { is_user_system_message: true } })],
    ['u', 'legacy', msg('u', 'user', text('visible question'))],
    ['hidden-u', 'u', msg('hidden-u', 'user', text('hidden prompt'), { metadata: { is_visually_hidden_from_conversation: true } })],
    ['th', 'hidden-u', msg('th', 'assistant', { content_type: 'thoughts', thoughts: [{ summary: 's', content: 'c' }] })],
    ['rr', 'th', msg('rr', 'assistant', { content_type: 'reasoning_recap', content: 'Thought for 3s' })],
    ['call', 'rr', msg('call', 'assistant', { content_type: 'code', language: 'unknown', text: '{"search_query":[]}' }, { recipient: 'web.run' })],
    ['web', 'call', msg('web', 'tool', text('search results'), { name: 'web.run' })],
    ['quote', 'web', msg('quote', 'tool', { content_type: 'tether_quote', url: 'file-1', text: 'quoted' }, { name: 'file_search' })],
    ['bio', 'quote', msg('bio', 'assistant', text('remember this'), { recipient: 'bio' })],
    ['empty', 'bio', msg('empty', 'assistant', text(''))],
    ['a', 'empty', msg('a', 'assistant', text('visible answer'))],
  ];
  const recs = parse(conv(rows, 'a'));
  assert.deepEqual(recs.map((r) => [r.role, r.text]), [['user', 'visible question'], ['assistant', 'visible answer']]);
});

test('reasoning goes with the answer that follows it', () => {
  const rows = [
    ['root', null, null],
    ['u', 'root', msg('u', 'user', text('question'))],
    ['th', 'u', msg('th', 'assistant', { content_type: 'thoughts', thoughts: [
      { summary: 'Reading the log', content: 'The offset is \\(\\Delta = 1\\,\\text{h}\\).' },
      { summary: '', content: 'Then UTC.' }, 'junk', { summary: 'Title only' }] })],
    ['rr', 'th', msg('rr', 'assistant', { content_type: 'reasoning_recap', content: 'Thought for 3s' })],
    ['call', 'rr', msg('call', 'assistant', { content_type: 'code', language: 'unknown', text: '{}' }, { recipient: 'web.run' })],
    ['a', 'call', msg('a', 'assistant', text('answer'))],
    ['a2', 'a', msg('a2', 'assistant', text('more'))],
    ['u2', 'a2', msg('u2', 'user', text('next'))],
    ['th2', 'u2', msg('th2', 'assistant', { content_type: 'thoughts', thoughts: [{ summary: 'dangling' }] })],
    ['u3', 'th2', msg('u3', 'user', text('again'))],
    ['a3', 'u3', msg('a3', 'assistant', text('plain'))],
  ];
  const recs = parse(conv(rows, 'a3'));
  assert.deepEqual(recs.map((r) => [r.role, r.text, r.reasoning]), [
    ['user', 'question', undefined],
    ['assistant', 'answer',
      '**Reading the log**\n\nThe offset is \\(\\Delta = 1\\,\\text{h}\\).\n\nThen UTC.\n\nTitle only\n\nThought for 3s'],
    ['assistant', 'more', undefined],
    ['user', 'next', undefined],
    ['user', 'again', undefined],
    ['assistant', 'plain', undefined],
  ]);
  assert.deepEqual(recordProblems(recs), []);
});

test('image parts become image blocks with normalised references', async (t) => {
  await t.test('asset ids of both pointer schemes and of files', () => {
    const cases = [
      ['sediment://file_00000000c3a861f5b2d94e7a18f0c6d2', 'file_00000000c3a861f5b2d94e7a18f0c6d2'],
      ['file-service://file-0MJOkoam5Hzv0v4OLTx176', 'file_0MJOkoam5Hzv0v4OLTx176'],
      ['file-ABC.dat', 'file_ABC'],
      ['file_ABC.dat', 'file_ABC'],
      ['abc.dat', 'abc'],
      ['file-x', 'file_x'],
      ['', ''],
      [null, ''],
    ];
    for (const [pointer, want] of cases) assert.equal(P.normalizeAssetId(pointer), want, String(pointer));
  });

  await t.test('uploads keep part order, titles come from attachments', () => {
    const c = conv([
      ['u', null, msg('u', 'user', {
        content_type: 'multimodal_text',
        parts: [
          { content_type: 'image_asset_pointer', asset_pointer: 'sediment://file_00000000aa', metadata: null },
          { content_type: 'image_asset_pointer', asset_pointer: 'file-service://file-BB22', metadata: { dalle: null } },
          'What is in these?',
          { content_type: 'image_asset_pointer', asset_pointer: 'file-service://file-CC33' },
        ],
      }, {
        metadata: { attachments: [{ id: 'file_00000000aa', name: 'screen.png' }, { id: 'file-BB22', name: 'photo.jpg' }] },
      })],
    ], 'u');
    const [rec] = parse(c);
    assert.equal(rec.text, '[[KIVO_IMAGE_0]]\n\n[[KIVO_IMAGE_1]]\n\nWhat is in these?\n\n[[KIVO_IMAGE_2]]');
    assert.deepEqual(rec.image_blocks.map((b) => [b.img_ref, b.title, b.alt, b.gen, b.inline, b.data_uri]), [
      ['file_00000000aa', 'screen.png', 'Uploaded image', false, false, ''],
      ['file_BB22', 'photo.jpg', 'Uploaded image', false, false, ''],
      ['file_CC33', '', 'Uploaded image', false, false, ''],
    ]);
  });

  await t.test('generated images are marked and titled, shown as the answer', () => {
    const c = conv([
      ['u', null, msg('u', 'user', text('draw a cat'))],
      ['call', 'u', msg('call', 'assistant', { content_type: 'code', text: '{"prompt":"cat"}' }, { recipient: 'dalle.text2im' })],
      ['img', 'call', msg('img', 'tool', {
        content_type: 'multimodal_text',
        parts: [{ content_type: 'image_asset_pointer', asset_pointer: 'file-service://file-Gen1', metadata: { dalle: { gen_id: 'g', prompt: 'a cat on a tatami mat' } } }],
      }, { name: 'dalle.text2im' })],
      ['img2', 'img', msg('img2', 'tool', {
        content_type: 'multimodal_text',
        parts: [{ content_type: 'image_asset_pointer', asset_pointer: 'sediment://file_00000000gen2', metadata: { dalle: null, generation: { gen_id: 'h' } } }],
      }, { name: 't2uay3k.sj1i4kz', metadata: { image_gen_title: 'Cat, watercolour' } })],
    ], 'img2');
    const recs = parse(c);
    assert.deepEqual(recs.map((r) => r.role), ['user', 'assistant', 'assistant']);
    assert.deepEqual(recs.slice(1).map((r) => r.image_blocks[0]), [
      { alt: 'Generated image', src: '', data_uri: '', title: 'a cat on a tatami mat', img_ref: 'file_Gen1', render_as: '', inline: false, gen: true },
      { alt: 'Generated image', src: '', data_uri: '', title: 'Cat, watercolour', img_ref: 'file_00000000gen2', render_as: '', inline: false, gen: true },
    ]);
  });
});

test('code interpreter: code, output and plots', () => {
  const rows = [
    ['u', null, msg('u', 'user', text('plot it'))],
    ['code', 'u', msg('code', 'assistant', { content_type: 'code', language: 'unknown', text: 'import matplotlib\nprint(42)' }, { recipient: 'python' })],
    ['out', 'code', msg('out', 'tool', { content_type: 'execution_output', text: '42\n' }, {
      name: 'python',
      metadata: { aggregate_result: { status: 'success', messages: [{ message_type: 'stream', text: '42' }, { message_type: 'image', image_url: 'file-service://file-Plot1' }] } },
    })],
    // The same plot again as a multimodal tool message: not repeated.
    ['plot', 'out', msg('plot', 'tool', { content_type: 'multimodal_text', parts: [{ content_type: 'image_asset_pointer', asset_pointer: 'file-service://file-Plot1' }] }, { name: 'python' })],
    ['out2', 'plot', msg('out2', 'tool', { content_type: 'execution_output', text: '<<ImageDisplayed>>' }, { name: 'python' })],
    ['doc', 'out2', msg('doc', 'assistant', { content_type: 'code', language: 'json', text: JSON.stringify({ name: 'tool.py', type: 'code/python', content: 'x = 1' }) }, { recipient: 'canmore.create_textdoc' })],
    ['a', 'doc', msg('a', 'assistant', text('Done.'))],
  ];
  const recs = parse(conv(rows, 'a'));
  assert.deepEqual(recs.map((r) => [r.msg_id, r.role, r.text]), [
    ['u', 'user', 'plot it'],
    ['code', 'assistant', '[[KIVO_CODE_BLOCK_0]]'],
    ['out', 'tool', '[[KIVO_CODE_BLOCK_0]]\n\n[[KIVO_IMAGE_0]]'],
    ['doc', 'assistant', '**tool.py**\n\n[[KIVO_CODE_BLOCK_0]]'],
    ['a', 'assistant', 'Done.'],
  ]);
  assert.deepEqual(recs[1].code_blocks, [{ body: 'import matplotlib\nprint(42)', lang: 'python' }]);
  assert.deepEqual(recs[2].code_blocks, [{ body: '42\n', lang: 'text' }]);
  assert.equal(recs[2].image_blocks[0].img_ref, 'file_Plot1');
  assert.deepEqual(recs[3].code_blocks, [{ body: 'x = 1', lang: 'python' }]);
});

test('fenced code leaves numbered markers on their own paragraph', () => {
  const cases = [
    ['lang and body', 'Run:\n```bash\nls -la\n```\nthen look.', 'Run:\n\n[[KIVO_CODE_BLOCK_0]]\n\nthen look.', [{ body: 'ls -la', lang: 'bash' }]],
    ['two blocks, tilde fence', '```\na\n```\n~~~js\nb\n~~~', '[[KIVO_CODE_BLOCK_0]]\n\n[[KIVO_CODE_BLOCK_1]]', [{ body: 'a', lang: '' }, { body: 'b', lang: 'js' }]],
    ['unclosed fence runs to the end', 'x\n```py\nprint(1)\n', 'x\n\n[[KIVO_CODE_BLOCK_0]]', [{ body: 'print(1)\n', lang: 'py' }]],
    ['fence in a list item keeps relative indentation', '1. step\n   ```sh\n   make\n     all\n   ```', '1. step\n\n[[KIVO_CODE_BLOCK_0]]', [{ body: 'make\n  all', lang: 'sh' }]],
    ['longer fence holds a shorter one', '````md\n```\ninner\n```\n````', '[[KIVO_CODE_BLOCK_0]]', [{ body: '```\ninner\n```', lang: 'md' }]],
    ['inline backticks are not fences', 'use ```x``` here', 'use ```x``` here', []],
  ];
  for (const [name, input, wantText, wantBlocks] of cases) {
    const got = P.splitFencedCode(input, []);
    assert.equal(got.text, wantText, name);
    assert.deepEqual(got.code_blocks, wantBlocks, name);
  }
});

test('citations become links; file references stay for the program', () => {
  const body = 'Use UTC \ue200cite\ue202turn0search0\ue201. See [the file](sandbox:/mnt/data/out.csv). Legacy【3†source】 cite. Acme \ue200entity["company","Acme Corp","maker"]\ue201 and \ue200url\ue202Docs\ue202https://example.com/docs\ue201 end.';
  const at = (s) => body.indexOf(s);
  const cite = '\ue200cite\ue202turn0search0\ue201';
  const file = 'sandbox:/mnt/data/out.csv';
  const legacy = '【3†source】';
  const c = conv([
    ['a', null, msg('a', 'assistant', text(body), {
      metadata: {
        content_references: [
          { matched_text: cite, start_idx: at(cite), end_idx: at(cite) + cite.length, type: 'grouped_webpages', alt: null,
            items: [{ title: 'Time zones', url: 'https://example.org/tz', attribution: 'Example' }, { title: 'Second', url: 'https://www.second.test/x' }] },
          { matched_text: file, start_idx: at(file), end_idx: at(file) + file.length, type: 'file', id: 'file-Out1', name: 'out.csv' },
          // Zero-length footnote at the end: must not eat the spaces of the text.
          { matched_text: ' ', start_idx: body.length, end_idx: body.length, type: 'sources_footnote', sources: [] },
        ],
        citations: [{ start_ix: at(legacy), end_ix: at(legacy) + legacy.length, metadata: { title: 'Old page', url: 'https://old.test/p' } }],
      },
    })],
  ], 'a');
  const [rec] = parse(c);
  assert.equal(rec.text,
    'Use UTC ([Example](https://example.org/tz), [Second](https://www.second.test/x)). ' +
    'See [the file](sandbox:/mnt/data/out.csv). Legacy ([Old page](https://old.test/p)) cite. ' +
    'Acme Acme Corp and [Docs](https://example.com/docs) end.');
});

test('2026 export shapes', async (t) => {
  const report = { id: 'file-Rp1', name: 'report.pdf', size: 48213, mime_type: 'application/pdf' };
  const cite = (index, start, end, extra = {}) => ({
    type: 'file', id: `turn0file${index}`, name: extra.name || 'report.pdf', source: 'my_files',
    input_pointer: { file_index: index, line_range_start: start, line_range_end: end, message_id: 'u1' },
  });

  await t.test('a user turn that only uploads a file is kept and names the file', () => {
    const c = conv([
      ['u1', 'gone-system', msg('u1', 'user', text(''), { metadata: { attachments: [report] } })],
      ['a1', 'u1', msg('a1', 'assistant', text("I see that you've uploaded a PDF."))],
      ['u2', 'a1', msg('u2', 'user', text('Summarise section 2.'), { metadata: { attachments: [{ id: 'file-Nt2', name: 'notes.docx' }, { id: 'file-Bl3', name: '' }] } })],
      ['u3', 'u2', msg('u3', 'user', { content_type: 'multimodal_text', parts: [{ content_type: 'image_asset_pointer', asset_pointer: 'sediment://file_00000000ph' }, 'and this photo'] },
        { metadata: { attachments: [{ id: 'file_00000000ph', name: 'photo.jpg' }, report] } })],
    ], 'u3');
    const recs = parse(c);
    assert.deepEqual(recordProblems(recs), []);
    assert.deepEqual(recs.map((r) => [r.msg_id, r.role, r.text]), [
      ['u1', 'user', '[File: report.pdf]'],
      ['a1', 'assistant', "I see that you've uploaded a PDF."],
      ['u2', 'user', 'Summarise section 2.\n\n[File: notes.docx]'],
      // An image is shown as an image, not named again; other files are.
      ['u3', 'user', '[[KIVO_IMAGE_0]]\n\nand this photo\n\n[File: report.pdf]'],
    ]);
    assert.equal(recs[3].image_blocks[0].title, 'photo.jpg');
  });

  await t.test('document directives show their document, never the directive lines', () => {
    const body = [
      'Here is the draft:',
      ':::writing{variant="document" id="61482"}',
      '# Minutes',
      '',
      'Decisions of the day.',
      ':::',
      'Anything else?',
      ':::writing{variant="email" id="61483" title="Reply to Ken"}',
      'Dear Ken,',
      ':::',
      '```md',
      ':::writing{kept inside code}',
      '```',
    ].join('\n');
    const [rec] = parse(conv([['a', null, msg('a', 'assistant', text(body))]], 'a'));
    assert.equal(rec.text, 'Here is the draft:\n\n# Minutes\n\nDecisions of the day.\n\nAnything else?\n\n**Reply to Ken**\n\nDear Ken,\n\n[[KIVO_CODE_BLOCK_0]]');
    assert.equal(rec.code_blocks[0].body, ':::writing{kept inside code}');
    // An unclosed block still loses its directive line.
    const [open] = parse(conv([['a', null, msg('a', 'assistant', text(':::writing{variant="document" id="1"}\nBody'))]], 'a'));
    assert.equal(open.text, 'Body');
  });

  await t.test('file citations become the cited file\'s name with its lines', () => {
    const body = 'The deadline is in March\ue200filecite\ue202turn0file0\ue202L3-L8\ue201. Costs rose (\ue200filecite\ue202turn0file1\ue201). ' +
      'Both agree\ue200filecite\ue202turn0file0\ue202L5\ue202turn0file1\ue202L2-L4\ue201; unknown\ue200filecite\ue202turn0file7\ue201 end.';
    const meta = {
      content_references: [cite(0, 1, 40), cite(1, 10, 12, { name: 'budget.xlsx' })],
      conversation_context_citation_metadata: [{ start_idx: -1, end_idx: -1, type: 'memory' }],
    };
    const [rec] = parse(conv([['a', null, msg('a', 'assistant', text(body), { metadata: meta })]], 'a'));
    assert.equal(rec.text, 'The deadline is in March [File: report.pdf, lines 3\u20138]. Costs rose ([File: budget.xlsx, lines 10\u201312]). ' +
      'Both agree [File: report.pdf, line 5] [File: budget.xlsx, lines 2\u20134]; unknown end.');
    // One cited file: any marker names it.
    const [single] = parse(conv([['a', null, msg('a', 'assistant', text('See\ue200filecite\ue202turn3file2\ue201'), { metadata: { content_references: [{ type: 'file', name: 'a.txt' }] } })]], 'a'));
    assert.equal(single.text, 'See [File: a.txt]');
  });

  await t.test('asset ids end before "?"', () => {
    const c = conv([['u', null, msg('u', 'user', { content_type: 'multimodal_text', parts: [
      { content_type: 'image_asset_pointer', asset_pointer: 'sediment://file_00000000ab12?shared_conversation_id=6a0b0c0d-1111-8222-9333-444455556666' },
    ] }, { metadata: { attachments: [{ id: 'file_00000000ab12', name: 'plan.png' }] } })]], 'u');
    const [rec] = parse(c);
    assert.deepEqual([rec.image_blocks[0].img_ref, rec.image_blocks[0].title], ['file_00000000ab12', 'plan.png']);
    assert.equal(P.normalizeAssetId('file-service://file-AbC?x=1'), 'file_AbC');
  });

  await t.test('a missing parent ends the walk; what was walked stays', () => {
    // Reduced exports remove hidden, tool, reasoning and image nodes: parents may be gone.
    const rows = [
      ['u1', 'removed-system', msg('u1', 'user', text('draw a fox'))],
      ['u2', 'u1', msg('u2', 'user', text('now in winter'))],
      ['a2', 'u2', msg('a2', 'assistant', text(''))],
      ['u3', 'a2', msg('u3', 'user', text('thanks'))],
      ['a3', 'removed-reasoning', msg('a3', 'assistant', text('You are welcome.'))],
    ];
    for (const r of rows) delete r[2].recipient;
    const c = conv(rows, 'u3');
    for (const n of Object.values(c.mapping)) delete n.children;
    assert.deepEqual(parse(c).map((r) => [r.msg_id, r.text]), [['u1', 'draw a fox'], ['u2', 'now in winter'], ['u3', 'thanks']]);
    assert.deepEqual(parse({ ...c, current_node: 'a3' }).map((r) => r.msg_id), ['a3']);
  });

  await t.test('an API answer without its null keys reads like the export', () => {
    const exported = conv([
      ['client-created-root', null, null],
      ['sys', 'client-created-root', { ...msg('sys', 'system', text('')), update_time: null, end_turn: true, metadata: { is_visually_hidden_from_conversation: true } }],
      ['u', 'sys', { ...msg('u', 'user', text('hello')), update_time: null, end_turn: null, status: 'finished_successfully' }],
      ['a', 'u', { ...msg('a', 'assistant', text('Hi \ue200cite\ue202turn0search0\ue201'), { metadata: { content_references: [{ matched_text: '\ue200cite\ue202turn0search0\ue201', start_idx: 3, end_idx: 22, type: 'grouped_webpages', alt: null, items: [{ title: 'T', url: 'https://e.test/', attribution: 'E' }] }] } }), update_time: null, end_turn: true, channel: null }],
    ], 'a');
    const dropNulls = (v) => {
      if (Array.isArray(v)) return v.map(dropNulls);
      if (v && typeof v === 'object') return Object.fromEntries(Object.entries(v).filter(([, x]) => x !== null).map(([k, x]) => [k, dropNulls(x)]));
      return v;
    };
    const api = dropNulls(exported);
    delete api.id;
    assert.equal('parent' in api.mapping['client-created-root'], false);
    assert.equal('message' in api.mapping['client-created-root'], false);
    assert.equal('name' in api.mapping.u.message.author, false);
    const want = parse(exported);
    assert.deepEqual(want.map((r) => r.text), ['hello', 'Hi ([E](https://e.test/))']);
    assert.deepEqual(parse(api), want);
    assert.equal(P.conversationInfo(JSON.stringify(api)).id, 'c-1');
  });
});

test('odd input gives records or nothing, never an exception', async (t) => {
  await t.test('whole documents', () => {
    for (const input of ['', 'not json', 'null', '42', '[]', '{}', '{"mapping": []}', '{"mapping": {}}', '[{"mapping": {}}]']) {
      assert.deepEqual(P.parseConversationApiResponse(input), [], input);
    }
  });

  await t.test('an export array or a wrapped object', () => {
    const one = conv([['u', null, msg('u', 'user', text('hi'))]], 'u');
    assert.equal(P.parseConversationApiResponse(JSON.stringify([one])).length, 1);
    assert.equal(P.parseConversationApiResponse(JSON.stringify({ conversation: one })).length, 1);
    assert.equal(P.parseConversationApiResponse(one).length, 1, 'an object is accepted as well');
  });

  await t.test('odd messages and parts', () => {
    const rows = [
      ['n0', null, null],
      ['n1', 'n0', { id: 'n1' }],
      ['n2', 'n1', { id: 'n2', author: { role: 'user' } }],
      ['n3', 'n2', msg('n3', 'user', { content_type: 'text' })],
      ['n4', 'n3', msg('n4', 'user', { content_type: 'text', parts: null })],
      ['n5', 'n4', msg('n5', 'user', { parts: ['no content type means text'] })],
      ['n6', 'n5', msg('n6', 'assistant', { content_type: 'multimodal_text', parts: [null, 7, { content_type: 'audio_asset_pointer', asset_pointer: 'sediment://file_a' }, { content_type: 'audio_transcription', text: 'spoken words' }, { weird: true }] })],
      ['n7', 'n6', msg('n7', 'assistant', { content_type: 'brand_new_type', parts: ['?'] })],
      ['n8', 'n7', msg('n8', 'USER', text('upper-case role'))],
      ['n9', 'n8', { id: 'n9', author: null, content: text('no author') }],
      ['n10', 'n9', msg('n10', 'user', { content_type: 'multimodal_text', parts: [{ content_type: 'image_asset_pointer', asset_pointer: '' }, '   '] })],
    ];
    const recs = parse(conv(rows, 'n10'));
    assert.deepEqual(recs.map((r) => [r.msg_id, r.role, r.text]), [
      ['n5', 'user', 'no content type means text'],
      ['n6', 'assistant', '7\n\nspoken words'],
      ['n8', 'user', 'upper-case role'],
    ]);
  });
});

test('records from the composed API conversation satisfy the record rules', () => {
  const json = fs.readFileSync(path.join(FIX, 'api_conversation.json'), 'utf8');
  const recs = P.parseConversationApiResponse(json);
  assert.deepEqual(recordProblems(recs), []);
  assert.deepEqual(recs.map((r) => r.msg_id), [
    '5f2c9e1a-7b3d-4c8e-a1f6-3d9b0e7c2a54', 'd4f6b8c0-e2a4-4b36-a7c9-1b3d5f7a9c1e', '8a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d',
    'f0f1f2f3-f4f5-4f6f-8f7f-8f9fafbfcfdf', 'b1c2d3e4-f5a6-4b7c-8d9e-0f1a2b3c4d5e', 'c3d4e5f6-a7b8-4c9d-8e0f-1a2b3c4d5e6f',
  ]);
  assert.deepEqual(P.conversationInfo(json), {
    id: '695645a0-1c2d-8007-9a3e-5b1f0c7d2e41', title: 'Cron job fires an hour late after DST',
    current_node: 'c3d4e5f6-a7b8-4c9d-8e0f-1a2b3c4d5e6f', gizmo_id: '', gizmo_type: '', update_time: 1767261760,
  });
});

// The export fixtures come with independent figures: per conversation the
// visible messages on the shown branch, referenced asset ids and the
// messages that name generated files.
for (const name of ['chatgpt_single.zip', 'chatgpt_split_edge.zip']) {
  test(`export fixture ${name}`, () => {
    const zip = readZip(path.join(FIX, 'shared', name));
    const expect = JSON.parse(fs.readFileSync(path.join(FIX, 'shared', `${name}.expect.json`), 'utf8'));
    const byId = new Map(expect.conversations.map((c) => [c.id, c]));
    const seen = new Set();
    const members = zip.names.filter((n) => /^conversations(-\d+)?\.json$/.test(n)).sort();
    for (const member of members) {
      let list = JSON.parse(zip.read(member).toString('utf8'));
      if (!Array.isArray(list)) list = [list];
      for (const raw of list) {
        const id = String((raw && (raw.conversation_id || raw.id)) || '').trim();
        const recs = P.parseConversationApiResponse(JSON.stringify(raw));
        const want = byId.get(id);
        if (!want) {
          // Records the reader does not list have no mapping to walk.
          if (!raw || !raw.mapping || !Object.keys(raw.mapping).length) assert.deepEqual(recs, [], `unlisted ${id}`);
          continue;
        }
        seen.add(id);
        assert.deepEqual(recordProblems(recs), [], id);

        // Visible messages on the branch, minus those with nothing to show.
        const blankVisible = branchOf(raw).filter((m) => isVisible(m) && !hasContent(m)).length;
        const textRecords = recs.filter((r) => r.msg_id && isVisible(raw.mapping[r.msg_id].message));
        assert.equal(textRecords.length, want.current_branch.visible_messages - blankVisible, `${id} "${want.title}"`);

        const referenced = new Set((want.referenced_ids || []).map(P.normalizeAssetId));
        for (const r of recs) for (const b of r.image_blocks || []) assert.ok(referenced.has(b.img_ref), `${id}: ${b.img_ref} is not an asset of the conversation`);

        const ids = new Set(recs.map((r) => r.msg_id));
        const onBranch = new Set(branchOf(raw).map((m) => m.id));
        for (const ref of want.generated_file_refs || []) {
          if (onBranch.has(ref.message_id)) assert.ok(ids.has(ref.message_id), `${id}: message ${ref.message_id} naming ${ref.name} lost`);
        }
      }
    }
    assert.equal(seen.size, expect.conversations_listed);
  });
}

function branchOf(conv) {
  const out = [];
  let id = conv.current_node;
  const seen = new Set();
  while (id && conv.mapping[id] && !seen.has(id)) {
    seen.add(id);
    if (conv.mapping[id].message) out.push(conv.mapping[id].message);
    id = conv.mapping[id].parent;
  }
  return out.reverse();
}

function isVisible(m) {
  const role = String(m.author && m.author.role || '').toLowerCase();
  const type = (m.content && m.content.content_type) || 'text';
  return (role === 'user' || role === 'assistant') && !(m.metadata && m.metadata.is_visually_hidden_from_conversation) &&
    (type === 'text' || type === 'multimodal_text') && (m.recipient || 'all') === 'all';
}

function hasContent(m) {
  return (m.content.parts || []).some((p) => (typeof p === 'string' ? p.trim() : p && typeof p === 'object'));
}

test('loads as a classic script and defines the global the import page calls', () => {
  const sandbox = {};
  sandbox.globalThis = sandbox;
  // The shared helpers come first, as in the manifest and on the import page.
  vm.runInNewContext(fs.readFileSync(COMMON_FILE, 'utf8'), sandbox, { filename: 'parse_common.js' });
  vm.runInNewContext(fs.readFileSync(PARSER_FILE, 'utf8'), sandbox, { filename: 'conversation_parse.js' });
  assert.equal(typeof sandbox.KIVO_CHATGPT_PARSE.parseConversationApiResponse, 'function');
  assert.equal(typeof sandbox.KIVO_CHATGPT_PARSE.rasterizeSvgBlocks, 'function');
  const one = conv([['u', null, msg('u', 'user', text('hi'))]], 'u');
  assert.equal(sandbox.KIVO_CHATGPT_PARSE.parseConversationApiResponse(JSON.stringify(one))[0].text, 'hi');

  const alone = {};
  alone.globalThis = alone;
  assert.throws(() => vm.runInNewContext(fs.readFileSync(PARSER_FILE, 'utf8'), alone), /needs parse_common\.js/);
});

test('texFormulas finds the formulas where the renderers lift them', () => {
  const cases = [
    ['inline and display', 'the mean \\( E[x] \\) is\n\\[\n\\frac{1}{3}\n\\]\nand $$a^2$$',
      [['E[x]', false], ['\\frac{1}{3}', true], ['a^2', true]]],
    ['prices and escaped delimiters are text', 'It costs $5 or $10; a\\\\(b\\) and \\\\[c\\]', []],
    ['code and markers hold none', '`\\(x\\)` and ``a ` \\(y\\)``\n```tex\n\\[z\\]\n```\n[[KIVO_IMGCAP:\\(m\\)]] \\(w\\)', [['w', false]]],
    ['empty, unclosed and blank-line-crossing formulas are text', '\\( \\) then \\(a\n\nb\\) and \\[never', []],
  ];
  for (const [name, input, expected] of cases) {
    assert.deepEqual(P.texFormulas(input).map((f) => [f.tex, f.display]), expected, name);
  }
});

test('with KaTeX loaded, answers carry the MathML of their formulas; without it, none', () => {
  const one = conv([
    ['u', null, msg('u', 'user', text('why is \\(x^2\\) positive?'))],
    ['a', 'u', msg('a', 'assistant', text('Because \\(x^2 = x \\cdot x\\) and\n\n\\[\\frac{1}{3}\\]\n\nalso \\(x^2 = x \\cdot x\\), \\(\\badmacro{\\)'))],
  ], 'a');
  assert.equal(parse(one).some((r) => 'math' in r), false, 'node without KaTeX adds nothing');

  const sandbox = {};
  sandbox.globalThis = sandbox;
  sandbox.self = sandbox;
  vm.runInNewContext(fs.readFileSync(path.resolve(__dirname, '../../extension/shared/vendor/katex/katex.min.js'), 'utf8'), sandbox);
  vm.runInNewContext(fs.readFileSync(COMMON_FILE, 'utf8'), sandbox, { filename: 'parse_common.js' });
  vm.runInNewContext(fs.readFileSync(PARSER_FILE, 'utf8'), sandbox, { filename: 'conversation_parse.js' });
  // Through JSON, as the records travel: arrays of the sandbox are not this realm's arrays.
  const recs = JSON.parse(JSON.stringify(sandbox.KIVO_CHATGPT_PARSE.parseConversationApiResponse(JSON.stringify(one))));
  assert.deepEqual(recordProblems(recs), []);
  assert.equal(recs[0].math, undefined, 'the user types TeX; it is shown as typed');
  const math = recs[1].math;
  // Each formula once; the one KaTeX cannot read has an error instead of MathML and is left out.
  assert.deepEqual(math.map((f) => [f.tex, f.display]), [['x^2 = x \\cdot x', false], ['\\frac{1}{3}', true]]);
  assert.match(math[0].mathml, /^<math xmlns="http:\/\/www\.w3\.org\/1998\/Math\/MathML"><semantics><mrow><msup><mi>x<\/mi><mn>2<\/mn><\/msup>/);
  assert.match(math[0].mathml, /<annotation encoding="application\/x-tex">x\^2 = x \\cdot x<\/annotation><\/semantics><\/math>$/);
  assert.match(math[1].mathml, /^<math xmlns="[^"]+" display="block"><semantics><mrow><mfrac><mn>1<\/mn><mn>3<\/mn><\/mfrac>/);
});

test('rasterizeSvgBlocks leaves messages alone without a DOM', async () => {
  const messages = [{ role: 'assistant', text: '[[KIVO_IMAGE_0]]', image_blocks: [{ data_uri: 'data:image/svg+xml;base64,PHN2Zy8+' }] }];
  const out = await P.rasterizeSvgBlocks(messages);
  assert.equal(out, messages);
  assert.equal(messages[0].image_blocks[0].data_uri, 'data:image/svg+xml;base64,PHN2Zy8+');
});
