'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const U = require('../../extension/shared/capture_utils.js');

const m = (id, text = id, role = 'assistant') => ({ role, text, msg_id: id, code_blocks: [] });
const ids = (list) => list.map((x) => x.msg_id || `(${x.text})`);

test('merging page readings keeps conversation order', () => {
  const cases = [
    ['new messages at the bottom', [m('a'), m('b')], [m('b'), m('c'), m('d')], ['a', 'b', 'c', 'd']],
    ['scrolled up: older messages go before', [m('c'), m('d')], [m('a'), m('b'), m('c')], ['a', 'b', 'c', 'd']],
    ['a gap between known messages is filled in place', [m('a'), m('d')], [m('a'), m('b'), m('c'), m('d')], ['a', 'b', 'c', 'd']],
    ['nothing known yet', [], [m('a'), m('b')], ['a', 'b']],
    ['unrelated reading is appended', [m('a')], [m('x')], ['a', 'x']],
  ];
  for (const [name, base, incoming, want] of cases) assert.deepEqual(ids(U.mergeMessageLists(base, incoming)), want, name);

  // A streaming answer grows: the newer reading replaces the older one.
  const grown = U.mergeMessageLists([m('a'), m('b', 'Hel')], [m('b', 'Hello, world')]);
  assert.deepEqual(grown.map((x) => x.text), ['a', 'Hello, world']);

  // Messages without ids: the one after the anchor with the same role is the
  // same message read again, not a new one.
  const noId = (text, role) => ({ role, text, msg_id: null, code_blocks: [] });
  const again = U.mergeMessageLists([m('a'), noId('draft', 'assistant')], [m('a'), noId('draft, longer', 'assistant')]);
  assert.deepEqual(again.map((x) => x.text), ['a', 'draft, longer']);
  assert.equal(U.mergeMessageLists(again, [m('a'), noId('a question', 'user')]).length, 3);

  const base = [m('a')];
  U.mergeMessageLists(base, [m('b')]);
  assert.equal(base.length, 1, 'the base list is not modified');
});

test('image keys', () => {
  const cases = [
    ['https://chatgpt.com/backend-api/estuary/content?id=file_00000000c3a8&ts=1&sig=x', 'file_00000000c3a8'],
    ['https://chatgpt.com/backend-api/estuary/content?ts=9&id=file-AbC123&v=0', 'file_AbC123'],
    ['https://files.oaiusercontent.com/file-XyZ789abc?se=2026&sig=q', 'file_XyZ789abc'],
    ['', ''],
    [null, ''],
  ];
  for (const [src, want] of cases) assert.equal(U.imgRefFromSrc(src), want, String(src));

  // Other addresses: a stable key that differs between addresses.
  const a = U.imgRefFromSrc('https://example.com/a.png');
  assert.match(a, /^img_[0-9a-f]{16}$/);
  assert.equal(U.imgRefFromSrc('https://example.com/a.png'), a);
  assert.notEqual(U.imgRefFromSrc('https://example.com/b.png'), a);
  assert.match(U.imgRefFromSrc('data:image/png;base64,AAAA'), /^img_/);

  // Asset ids end before a query string (shared conversations add one).
  assert.equal(U.normalizeAssetId('sediment://file_00000000ab12?shared_conversation_id=6a0b0c0d-1111-8222-9333-444455556666'), 'file_00000000ab12');
  assert.equal(U.normalizeAssetId('file-service://file-AbC#x'), 'file_AbC');
});

test('image data moves out of a snapshot that would be too big', async (t) => {
  const envelope = JSON.parse(fs.readFileSync(path.join(__dirname, 'fixtures/shared/snapshot.json'), 'utf8'));
  const valid = () => JSON.parse(JSON.stringify(envelope.payload.messages)).filter((x) => x && typeof x === 'object' && String(x.role || '').trim() && String(x.text || '').trim());
  const withData = (msgs) => msgs.flatMap((x) => x.image_blocks || []).filter((b) => b.data_uri);

  await t.test('small images stay inline', () => {
    const msgs = valid();
    const before = withData(msgs).length;
    assert.ok(before > 0);
    assert.deepEqual(U.splitImagesForPost(msgs), []);
    assert.equal(withData(msgs).length, before);
  });

  await t.test('images above the inline limit are sent by key', () => {
    const msgs = valid();
    const big = 'data:image/png;base64,' + 'A'.repeat(2000);
    msgs[1].image_blocks[0].data_uri = big;
    msgs[1].image_blocks[0].img_ref = '';
    const moved = U.splitImagesForPost(msgs, { inlineMaxChars: 1000 });
    assert.equal(moved.length, 1);
    assert.equal(moved[0].data_uri, big);
    assert.equal(msgs[1].image_blocks[0].data_uri, '');
    assert.equal(msgs[1].image_blocks[0].img_ref, moved[0].key, 'the block keeps the key its data travels under');
  });

  await t.test('the largest go first until the body fits; a shared key is sent once', () => {
    const block = (ref, n) => ({ alt: '', src: '', data_uri: 'data:image/png;base64,' + 'B'.repeat(n), title: '', img_ref: ref, render_as: '', inline: false, gen: false });
    const msgs = [
      { role: 'user', text: '[[KIVO_IMAGE_0]] [[KIVO_IMAGE_1]]', code_blocks: [], image_blocks: [block('small', 100), block('large', 5000)] },
      { role: 'user', text: '[[KIVO_IMAGE_0]]', code_blocks: [], image_blocks: [block('large', 5000)] },
      { role: 'user', text: '[[KIVO_IMAGE_0]]', code_blocks: [], image_blocks: [block('mid', 3000)] },
    ];
    const moved = U.splitImagesForPost(msgs, { inlineMaxChars: 1e6, bodyMaxChars: 6000 });
    assert.deepEqual(moved.map((x) => x.key), ['large']);
    assert.ok(U.estimateJsonChars(msgs) <= 6000);
    assert.equal(msgs[2].image_blocks[0].data_uri.length > 0, true, 'the next largest stays once the body fits');
  });
});

test('marker payloads', () => {
  const decode = (marker, kind) => JSON.parse(Buffer.from(new RegExp(`^\\[\\[KIVO_${kind}:([A-Za-z0-9+/=]+)\\]\\]$`).exec(marker)[1], 'base64').toString('utf8'));
  const items = [{ k: 'carousel', t: 'ハリオ V60', p: '¥5,500' }];
  assert.deepEqual(decode(U.productsMarker(items), 'PRODUCTS'), items);
  assert.equal(U.productsMarker([]), '');
  const chart = { title: 'T', cats: ['Q1'], series: [{ label: '2026', values: [1.5] }] };
  assert.deepEqual(decode(U.chartMarker(chart), 'CHART'), chart);
  assert.equal(U.chartMarker({ cats: [], series: [{ values: [] }] }), '');
  assert.equal(U.chartMarker({ cats: ['a'], series: [] }), '');
  assert.equal(U.captionMarker(' Photo: [example].com\n'), '[[KIVO_IMGCAP:Photo: example.com]]');
  assert.equal(U.captionMarker('  '), '');
});

test('pipe tables', () => {
  assert.equal(U.pipeTable([['Zone', 'Offset'], ['Berlin', '+1 | +2'], ['UTC']]),
    '| Zone | Offset |\n| --- | --- |\n| Berlin | +1 \\| +2 |\n| UTC |  |');
  assert.equal(U.pipeTable([['only'], ['x', 'y', 'z']]), '| only |  |\n| --- | --- |\n| x | y |', 'at least two columns, rows cut to the header');
  assert.equal(U.pipeTable([]), '');
});

test('Retry-After: seconds, an HTTP date, or nothing usable', () => {
  const inAMinute = new Date(Date.now() + 60000).toUTCString();
  assert.equal(U.retryAfterSeconds('30'), 30);
  assert.ok(Math.abs(U.retryAfterSeconds(inAMinute) - 60) <= 2, 'a date counts from now');
  for (const none of ['', null, undefined, 'soon', new Date(Date.now() - 60000).toUTCString()]) {
    assert.equal(U.retryAfterSeconds(none), 0, String(none));
  }
});

test('fetched pictures: typed by their bytes, bounded, and only from the hosts the manifest permits', () => {
  const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAIAAAAmkwkpAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAAABJRU5ErkJggg==', 'base64');
  const buf = (b) => b.buffer.slice(b.byteOffset, b.byteOffset + b.length);
  assert.equal(U.imageDataUri(buf(png), 'https://lh3.google.com/x=s512'), `data:image/png;base64,${png.toString('base64')}`);
  assert.equal(U.imageDataUri(buf(Buffer.from('<svg xmlns="http://www.w3.org/2000/svg"/>')), 'https://x.example/a.svg?v=1'), `data:image/svg+xml;base64,${Buffer.from('<svg xmlns="http://www.w3.org/2000/svg"/>').toString('base64')}`);
  assert.equal(U.imageDataUri(buf(Buffer.from('<html>Sign in</html>')), 'https://lh3.google.com/x'), null, 'a sign-in page is no picture');
  assert.equal(U.imageDataUri(new ArrayBuffer(U.LIMITS.imageMaxBytes + 1), 'https://lh3.google.com/x'), null, 'too large');
  assert.equal(U.imageDataUri(null, ''), null);

  const hosts = ['https://gemini.google.com/*', 'https://lh3.googleusercontent.com/*', 'https://*.example.org/*'];
  const cases = [
    ['https://lh3.googleusercontent.com/gg/abc=s1024-rj', true],
    ['https://gemini.google.com/app', true],
    ['https://cdn.example.org/a.png', true],
    ['https://example.org/a.png', true],
    ['http://lh3.googleusercontent.com/gg/abc', false],
    ['https://lh3.googleusercontent.com.evil.test/gg', false],
    ['https://evil-example.org/a.png', false],
    ['https://lh3.google.com/rd-gg/abc', false],
    ['not a url', false],
  ];
  for (const [url, want] of cases) assert.equal(U.hostPermitted(url, hosts), want, url);
});
