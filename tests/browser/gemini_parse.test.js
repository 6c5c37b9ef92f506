'use strict';
// The Gemini parser under node: Takeout activity conversations (answer HTML
// to Markdown) and the web app's conversation data call (framing, pages,
// turns). Data-call fixtures are built in the positional shapes the service
// uses (see tests/browser/helpers/gemini_data.js).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const PARSER_FILE = path.resolve(__dirname, '../../extension/gemini_extension/conversation_parse.js');
const COMMON_FILE = path.resolve(__dirname, '../../extension/shared/parse_common.js');
const KATEX_FILE = ['shared', 'chatgpt_extension'].map((d) => path.resolve(__dirname, '../../extension', d, 'vendor/katex/katex.min.js'))
  .find((f) => fs.existsSync(f));
const P = require(PARSER_FILE);
const { recordProblems } = require('./helpers/records');
const { T0, turn, candidate, generatedImage, webImage, frame, dataRow, pageText } = require('./helpers/gemini_data');

const ASSET = 'https://kivo-asset.invalid/asset/';
const conv = (records) => ({ conv_id: 'f877b2fae00b938b', title: 'Trip', records });
const rec = (prompt, html, ts = '', files = []) => ({ conv_id: 'f877b2fae00b938b', prompt, html, ts, files });
const answerOf = (html) => {
  const recs = P.parseGeminiActivityConversation(conv([rec('', html)]));
  assert.deepEqual(recordProblems(recs), []);
  return recs[0];
};
// Seconds of a local "YYYY/MM/DD HH:MM:SS", as the program's Takeout reader counts them.
const localSeconds = (y, mo, d, h, mi, s) => new Date(y, mo - 1, d, h, mi, s).getTime() / 1000;

test('Takeout activity: records become user and assistant messages, oldest first', () => {
  const recs = P.parseGeminiActivityConversation(conv([
    rec('Plan a day in Kyoto', '<p>Start at <b>Fushimi Inari</b>.</p>', '2026/02/01 09:15:00'),
    rec('', '<p>Here is the map again.</p>', '2026/02/01 09:20:30'),
    rec('Thanks!\nAnd lunch?', '', ''),
    rec('Show me:\n```js\nlet a = 1;\n```', '<p>Done.</p>', '2026/02/31 10:00:00'),
  ]));
  assert.deepEqual(recordProblems(recs), []);
  assert.deepEqual(recs.map((r) => [r.role, r.text]), [
    ['user', 'Plan a day in Kyoto'],
    ['assistant', 'Start at **Fushimi Inari**.'],
    ['assistant', 'Here is the map again.'],
    ['user', 'Thanks!\nAnd lunch?'],
    ['user', 'Show me:\n\n[[KIVO_CODE_BLOCK_0]]'],
    ['assistant', 'Done.'],
  ]);
  assert.deepEqual(recs[4].code_blocks, [{ body: 'let a = 1;', lang: 'js' }]);
  assert.deepEqual(recs.map((r) => r.create_time), [
    localSeconds(2026, 2, 1, 9, 15, 0), localSeconds(2026, 2, 1, 9, 15, 0), localSeconds(2026, 2, 1, 9, 20, 30),
    undefined, undefined, undefined,
  ], 'a record without a time, or with an impossible one, gives none');
  assert.deepEqual(P.parseGeminiActivityConversation(JSON.stringify(conv([rec('a', '<p>b</p>')]))).map((r) => r.text), ['a', 'b'],
    'the text of the object reads like the object');
  assert.equal(P.acceptsParsedObjects, true);
});

test('Takeout activity: what is not a conversation is refused with a reason', () => {
  for (const [input, why] of [
    ['{not json', /not JSON/], [null, /input is null/], [[], /input is a list/], [{ records: 'x' }, /no "records" list/],
  ]) {
    assert.throws(() => P.parseGeminiActivityConversation(input), (e) => /^Not a Gemini activity conversation/.test(e.message) && why.test(e.message));
  }
  // Records of the wrong kind are passed over, not fatal.
  assert.deepEqual(P.parseGeminiActivityConversation(conv([null, 7, rec('kept', 7)])).map((r) => r.text), ['kept']);
});

test('answer HTML to Markdown', async (t) => {
  await t.test('blocks and inline forms', () => {
    const cases = [
      ['<h1>Title</h1><h3>Sub <em>part</em></h3><p>Text</p>', '# Title\n\n### Sub *part*\n\nText'],
      ['<p>a<br>b<br/>c</p>', 'a\nb\nc'],
      ['<p><strong>bold</strong>, <i>it</i>, <del>gone</del>, <code>x`y</code>, <code>plain</code></p>',
        '**bold**, *it*, ~~gone~~, `` x`y ``, `plain`'],
      ['<p><a href="https://example.com/?a=1&times=2&amp;b=3">q</a> &amp &times</p>', '[q](https://example.com/?a=1&times=2&b=3) & &times'],
      ['<p>see <a href="https://example.com/a b(1)">the docs</a> or <a href="https://example.org/">  </a></p>',
        'see [the docs](https://example.com/a%20b%281%29) or [example.org](https://example.org/)'],
      ['<p><a href="/relative">local</a> <a href="javascript:x()">js</a></p>', 'local js'],
      ['<blockquote><p>one</p><p>two</p></blockquote><hr><p>after</p>', '> one\n>\n> two\n\n---\n\nafter'],
      ['<p>&lt;tag&gt; &amp;amp; &quot;q&quot; &#39;s&#39; &#x263A; &copy; &unknown; &#0;</p>',
        '<tag> &amp; "q" \'s\' \u263a \u00a9 &unknown; \ufffd'],
      ['<p>unclosed <b>bold<p>next</p>', 'unclosed **bold**\n\nnext'],
      ['<div><custom-el>custom <span>text</span></custom-el></div><script>alert(1)</script><style>p{}</style>',
        'custom text'],
      ['text < 3 and 5 > 4', 'text < 3 and 5 > 4'],
      ['<p>The area is <span class="math-inline" data-math="\\pi r^2">πr²</span>.</p><div class="math-block" data-math="E=mc^2">…</div>',
        'The area is \\(\\pi r^2\\).\n\n\\[E=mc^2\\]'],
      ['<p>[ファイル: 見積書.pdf]</p><p>[ファイル: notes &amp; data.txt]</p>', '[ファイル: 見積書.pdf]\n\n[ファイル: notes & data.txt]'],
    ];
    for (const [html, md] of cases) assert.equal(answerOf(html).text, md, html);
  });

  await t.test('lists: nested, ordered from their start, a list written straight into a list', () => {
    const html = '<ul><li>one<ul><li>one.a <b>b</b></li><li>one.b<ol><li>deep</li></ol></li></ul></li><li>two</li></ul>' +
      '<ol start="4"><li><p>four</p><p>more</p></li><li>five</ol>' +
      '<ul><li>parent</li><ul><li>stray child</li></ul></ul>';
    assert.equal(answerOf(html).text, [
      '- one\n  - one.a **b**\n  - one.b\n    1. deep\n- two',
      '4. four\n   more\n5. five',
      '- parent\n  - stray child',
    ].join('\n\n'));
  });

  await t.test('tables: header row, escaped pipes, inline marks, ragged rows padded', () => {
    const html = '<table><thead><tr><th>City</th><th>Note</th></tr></thead><tbody>' +
      '<tr><td>Kyoto</td><td><b>temples</b> | shrines</td></tr><tr><td>Nara<br>(deer)</td></tr>' +
      '<tr><td>a</td><td>b</td><td>extra</td></tr></tbody></table>';
    assert.equal(answerOf(html).text, [
      '| City | Note |  |', '| --- | --- | --- |', '| Kyoto | **temples** \\| shrines |  |', '| Nara (deer) |  |  |', '| a | b | extra |',
    ].join('\n'));
  });

  await t.test('code blocks: language from the class, text kept verbatim, in lists too', () => {
    const a = answerOf('<p>Run:</p><pre><code class="language-Python">def f(x):\n    return x &lt; 2  # `tick`\n</code></pre>' +
      '<ul><li>then<pre><code>ls -l\n  cd /tmp</code></pre></li></ul><pre class="lang-sh">echo <b>hi</b></pre><pre>   </pre>');
    assert.equal(a.text, 'Run:\n\n[[KIVO_CODE_BLOCK_0]]\n\n- then\n  [[KIVO_CODE_BLOCK_1]]\n\n[[KIVO_CODE_BLOCK_2]]');
    assert.deepEqual(a.code_blocks, [
      { body: 'def f(x):\n    return x < 2  # `tick`', lang: 'python' },
      { body: 'ls -l\n  cd /tmp', lang: '' },
      { body: 'echo hi', lang: 'sh' },
    ]);
    assert.equal(answerOf('<pre><code>http://googleusercontent.com/card_content/1 [cite:1]</code></pre>').code_blocks[0].body,
      'http://googleusercontent.com/card_content/1 [cite:1]', 'code is never cleaned');
  });

  await t.test('images: archive files stay Markdown images, web pictures become markers', () => {
    const a = answerOf(`<p><img src="${ASSET}image_89b1bd.png" alt="A chart [v2]"></p>` +
      `<p>Inline <img src="${ASSET}my photo (1).jpg"> here and <img alt="w" src="https://lh3.googleusercontent.com/gg/abc=s1024?x=1&amp;y=2"></p>` +
      '<p><img src="data:image/png;base64,AAAA" alt="pasted"><img src="http://googleusercontent.com/image_generation_content/0"></p>');
    assert.equal(a.text, [
      `![A chart v2](${ASSET}image_89b1bd.png)`,
      `Inline ![](${ASSET}my%20photo%20%281%29.jpg) here and [[KIVO_GEMIMG: https://lh3.googleusercontent.com/gg/abc=s1024?x=1&y=2]]`,
      'pasted',
    ].join('\n\n'));
    assert.equal(a.image_blocks, undefined, 'the program makes the blocks from the markers');
    const linked = answerOf(`<p><a href="https://example.com/big.png"><img src="https://example.com/small.png"></a></p>`);
    assert.equal(linked.text, '[[KIVO_GEMIMG: https://example.com/small.png]]', 'a linked picture is the picture');
  });

  await t.test('placeholders and citation marks are dropped', () => {
    const a = answerOf('<p>[cite_start]Kyoto has 1,600 temples [cite: 1, 2]. Nara is close[cite:3].</p>' +
      '<p>http://googleusercontent.com/youtube_content/10</p>' +
      '<p>Cards: <a href="http://googleusercontent.com/card_content/2">http://googleusercontent.com/card_content/2</a> end</p>');
    assert.equal(a.text, 'Kyoto has 1,600 temples. Nara is close.\n\nCards: end');
  });

  await t.test('an answer of nothing but marks gives no assistant message', () => {
    const recs = P.parseGeminiActivityConversation(conv([rec('Draw a cat', '<p>http://googleusercontent.com/image_generation_content/0</p>')]));
    assert.deepEqual(recs.map((r) => r.role), ['user']);
  });
});

test('batchexecute framing', async (t) => {
  const payload = [[], null, null, []];
  await t.test('several chunks, bookkeeping rows, lengths not trusted', () => {
    const text = frame([
      [dataRow('hNvQHb', [['a "quoted" ] bracket', '日本語\n改行']]), ['di', 91], ['af.httprm', 90, '-2437', 22]],
      [dataRow('MaZiqc', [null, 'cur'])],
      [['e', 4, null, null, 512]],
    ], { lengths: 'wrong' });
    assert.deepEqual(P.decodeBatchexecute(text), [
      { rpcid: 'hNvQHb', payload: [['a "quoted" ] bracket', '日本語\n改行']], refused: false },
      { rpcid: 'MaZiqc', payload: [null, 'cur'], refused: false },
    ]);
    assert.deepEqual(P.decodeBatchexecute(frame([[dataRow('hNvQHb', payload)]])), [{ rpcid: 'hNvQHb', payload, refused: false }]);
  });

  await t.test('a null payload is a refusal', () => {
    const text = frame([[['wrb.fr', 'hNvQHb', null, null, null, [7], 'generic'], ['di', 3]]]);
    assert.deepEqual(P.decodeBatchexecute(text), [{ rpcid: 'hNvQHb', payload: null, refused: true }]);
  });

  await t.test('what is not framed data is a changed format', () => {
    for (const bad of ['', ')]}\'\n\n', '<!DOCTYPE html><html>', ')]}\'\n\n12\n[["wrb.fr","hNvQHb","[1,"]]\n',
      ')]}\'\n\n40\n[["wrb.fr","hNvQHb","[1]"', ')]}\'\n\n5\n[["wrb.fr","hNvQHb",{"a":1}]]\n']) {
      assert.throws(() => P.decodeBatchexecute(bad), (e) => e.reason === 'format_changed', JSON.stringify(bad));
    }
  });

  await t.test('one page: its turns and the cursor to older turns', () => {
    assert.deepEqual(P.readConversationPage([[['t']], 'older', null, []]), { turns: [['t']], cursor: 'older' });
    assert.deepEqual(P.readConversationPage([[['t']]]), { turns: [['t']], cursor: '' });
    assert.deepEqual(P.readConversationPage([null, null]), { turns: [], cursor: '' });
    for (const bad of [null, {}, ['x'], [[], 7]]) {
      assert.throws(() => P.readConversationPage(bad), (e) => e.reason === 'format_changed', JSON.stringify(bad));
    }
  });
});

test('conversation data: turns to records', async (t) => {
  const parse = (turns) => {
    const out = P.parseGeminiConversationData(turns);
    assert.deepEqual(recordProblems(out.messages), []);
    return out;
  };

  await t.test('pages newest first, merged in order, duplicates once', () => {
    const t1 = turn(1, { prompt: 'First?', cands: [candidate(1, 'One.')] });
    const t2 = turn(2, { prompt: 'Second?', cands: [candidate(2, 'Two.')] });
    const t3 = turn(3, { prompt: 'Third?', cands: [candidate(3, 'Three.')] });
    // The second page repeats the turn that slid off the first.
    const out = parse([t3, t2, t2, t1]);
    assert.deepEqual(out.messages.map((m) => [m.role, m.text, m.msg_id]), [
      ['user', 'First?', 'r_0000000000000001:prompt'], ['assistant', 'One.', 'r_0000000000000001'],
      ['user', 'Second?', 'r_0000000000000002:prompt'], ['assistant', 'Two.', 'r_0000000000000002'],
      ['user', 'Third?', 'r_0000000000000003:prompt'], ['assistant', 'Three.', 'r_0000000000000003'],
    ]);
    assert.deepEqual([out.complete, out.generating], [true, false]);
    assert.deepEqual(out.messages.map((m) => m.create_time), [T0 + 60, T0 + 60, T0 + 120, T0 + 120, T0 + 180, T0 + 180].map((s) => s + 0.25));
    // Out-of-order pages are put right by the turn times.
    assert.deepEqual(parse([t2, t3, t1]).messages.map((m) => m.text), ['First?', 'One.', 'Second?', 'Two.', 'Third?', 'Three.']);
  });

  await t.test('the time is the last [seconds, nanos] pair among the turn\'s children', () => {
    const moved = turn(1, { prompt: 'q', cands: [candidate(1, 'a')] });
    moved.splice(4, 1, null, 'x', [3, 4], [T0 + 5, 500000000]);
    assert.equal(parse([moved]).messages[0].create_time, T0 + 5.5);
    const none = turn(1, { prompt: 'q', cands: [candidate(1, 'a')] });
    none.splice(4, 1);
    assert.equal(parse([none]).messages[0].create_time, undefined);
  });

  await t.test('the shown candidate, thinking, code, cleaned text', () => {
    const md = 'Use this:\n\n```python\nprint("[cite:1]")\n```\n\nDone [cite:1,2].\n\nhttp://googleusercontent.com/youtube_content/3';
    const out = parse([turn(1, {
      prompt: 'Code?',
      chosen: 2,
      cands: [candidate(1, 'A draft not shown.'), candidate(2, md, { thoughts: '**Planning**\n\nPrint it.' })],
    })]);
    const a = out.messages[1];
    assert.equal(a.text, 'Use this:\n\n[[KIVO_CODE_BLOCK_0]]\n\nDone.');
    assert.deepEqual(a.code_blocks, [{ body: 'print("[cite:1]")', lang: 'python' }]);
    assert.equal(a.reasoning, '**Planning**\n\nPrint it.');
    const unknownChoice = parse([turn(1, { prompt: 'q', chosen: 9, cands: [candidate(1, 'first'), candidate(2, 'second')] })]);
    assert.equal(unknownChoice.messages[1].text, 'first', 'an unknown choice falls back to the first candidate');
  });

  await t.test('a card placeholder answer reads the card text', () => {
    const out = parse([turn(1, { prompt: 'Weather?', cands: [candidate(1, 'http://googleusercontent.com/card_content/0', { card: 'Sunny, **21 °C**.' })] })]);
    assert.equal(out.messages[1].text, 'Sunny, **21 °C**.');
  });

  await t.test('generated and web pictures become image blocks the extension fetches', () => {
    const gen = 'https://lh3.googleusercontent.com/gg/AAA-generated=s2048';
    const web = 'https://upload.example.org/kyoto.jpg';
    const out = parse([turn(1, {
      prompt: 'Draw Kyoto',
      cands: [candidate(1, 'Here you go. http://googleusercontent.com/image_generation_content/0', {
        generated: [generatedImage(gen, 'A temple at dusk'), generatedImage(gen, 'twice')],
        web: [webImage(web, ''), webImage('ftp://no.example/x.png', 'not fetchable')],
      })],
    })]);
    const a = out.messages[1];
    assert.equal(a.text, 'Here you go.\n\n[[KIVO_IMAGE_0]]\n\n[[KIVO_IMAGE_1]]');
    assert.deepEqual(a.image_blocks, [
      { alt: 'A temple at dusk', src: gen, data_uri: '', title: '', img_ref: '', render_as: '', inline: false, gen: true },
      { alt: 'Image', src: web, data_uri: '', title: '', img_ref: '', render_as: '', inline: false, gen: false },
    ]);
    const only = parse([turn(1, { prompt: 'Draw', cands: [candidate(1, 'http://googleusercontent.com/image_generation_content/0', { generated: [generatedImage(gen, '')] })] })]);
    assert.equal(only.messages[1].text, '[[KIVO_IMAGE_0]]');
    assert.equal(only.messages[1].image_blocks[0].alt, 'Generated image');
  });

  await t.test('a newest turn without an answer is still being written', () => {
    const done = turn(1, { prompt: 'Done?', cands: [candidate(1, 'Yes.')] });
    for (const pending of [
      turn(2, { prompt: 'And now?', cands: [candidate(2, '')] }),
      turn(2, { prompt: 'And now?', cands: [] }),
      turn(2, { prompt: 'And now?', cands: [candidate(2, null)] }),
    ]) {
      const out = parse([pending, done]);
      assert.deepEqual([out.complete, out.generating], [false, true]);
      assert.deepEqual(out.messages.map((m) => m.text), ['Done?', 'Yes.', 'And now?']);
    }
    // An older turn without an answer (stopped, failed) is no sign of writing.
    const old = parse([done, turn(0, { prompt: 'Stopped', cands: [candidate(0, '')] })]);
    assert.deepEqual([old.complete, old.messages.map((m) => m.text)], [true, ['Stopped', 'Done?', 'Yes.']]);
  });

  await t.test('any shape it does not know is a changed format, never a partial answer', () => {
    const good = turn(1, { prompt: 'q', cands: [candidate(1, 'a')] });
    const variants = {
      'not a list': 'turns',
      'no turns': [],
      'a turn that is not a list': [{ a: 1 }],
      'no response id': [[['c_x'], null, good[2], good[3]]],
      'no query': [[good[0], null, 'q', good[3]]],
      'a prompt that is not text': [[good[0], null, [[['q']]], good[3]]],
      'no candidate list': [[good[0], null, good[2], [null]]],
      'a candidate that is not a list': [[good[0], null, good[2], [['rc_x']]]],
      'answer text that is not text': [[good[0], null, good[2], [[['rc_1', [{ t: 'a' }]]], null, null, 'rc_1']]],
      'thoughts that are not text': [turn(1, { prompt: 'q', cands: [candidate(1, 'a', { thoughts: 42 })] })],
    };
    for (const [what, turns] of Object.entries(variants)) {
      assert.throws(() => P.parseGeminiConversationData(turns), (e) => e.reason === 'format_changed' && /shape KIVO does not know/.test(e.message), what);
    }
  });

  await t.test('pages as the service frames them, end to end', () => {
    const t1 = turn(1, { prompt: 'One?', cands: [candidate(1, '1')] });
    const t2 = turn(2, { prompt: 'Two?', cands: [candidate(2, '2')] });
    const pages = [pageText([t2], 'cursor-1'), pageText([t1], null)];
    const turns = [];
    for (const text of pages) {
      const row = P.decodeBatchexecute(text).find((r) => r.rpcid === 'hNvQHb');
      turns.push(...P.readConversationPage(row.payload).turns);
    }
    assert.deepEqual(parse(turns).messages.map((m) => m.text), ['One?', '1', 'Two?', '2']);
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
  const api = sandbox.KIVO_GEMINI_PARSE;
  for (const name of ['parseGeminiActivityConversation', 'parseGeminiConversationData', 'decodeBatchexecute', 'rasterizeSvgBlocks']) {
    assert.equal(typeof api[name], 'function', name);
  }
  // Through JSON, as the records travel: arrays of the sandbox are not this realm's arrays.
  const recs = JSON.parse(JSON.stringify(api.parseGeminiActivityConversation(conv([
    rec('What is the area of a circle?', '<p>It is <span class="math-inline" data-math="\\pi r^2">πr²</span>.</p>')]))));
  assert.deepEqual(recordProblems(recs), []);
  assert.deepEqual(recs[1].math.map((f) => [f.tex, f.display]), [['\\pi r^2', false]]);
  const data = JSON.parse(JSON.stringify(api.parseGeminiConversationData([turn(1, { prompt: 'q', cands: [candidate(1, 'So $$x^2$$ it is.')] })])));
  assert.deepEqual(data.messages[1].math.map((f) => [f.tex, f.display]), [['x^2', true]]);
});
