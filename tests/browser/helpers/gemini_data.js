'use strict';
// Gemini's conversation data call in the positional shapes the service
// answers with (turn, candidate, images, batchexecute framing), for tests.

const T0 = 1766000000; // seconds of the oldest test turn's day
const CONV = 'c_f877b2fae00b938b';
const hex16 = (n) => String(n).padStart(16, '0');
const rid = (n) => `r_${hex16(n)}`;
const rcid = (n) => `rc_${hex16(n)}`;

// A generated picture: url at [0][3][3], alt at [0][3][2], image id at [1][0].
function generatedImage(url, alt) {
  return [[null, 1, 'image/png', [null, null, alt, url, null, [1024, 1024]]], [`img_${url.length}`]];
}

// A picture from the web: url at [0][0][0], alt at [0][4].
function webImage(url, alt) {
  return [[[url, 1], [url, 2], 'example.org', null, alt]];
}

// One candidate: id [0], Markdown [1][0], status [8][0] (2 = done),
// pictures [12], card text [22][0], thoughts [37][0][0].
function candidate(n, text, { thoughts, card, generated, web, status = 2 } = {}) {
  const c = [rcid(n), [text], null, null, null, null, null, null, [status], 'en'];
  if (generated || web) {
    c[12] = [];
    c[12][1] = web || null;
    c[12][7] = [generated || []];
  }
  if (card !== undefined) c[22] = [card];
  if (thoughts !== undefined) c[37] = [[thoughts]];
  return c;
}

// One turn: ids [0], the previous turn's ids [1], the query [2], the reply
// [3] (candidates at [0], the shown one's id at [3]), the time [4].
function turn(n, { prompt, cands, chosen = n }) {
  return [
    [CONV, rid(n)],
    n > 1 ? [CONV, rid(n - 1), rcid(n - 1)] : null,
    [[prompt, 0, null, null, []], null, null],
    [cands, null, null, rcid(chosen)],
    [T0 + 60 * n, 250000000],
  ];
}

function dataRow(rpcid, payload) {
  return ['wrb.fr', rpcid, payload === null ? null : JSON.stringify(payload), null, null, null, 'generic'];
}

// The framed answer: ")]}'", a blank line, then each chunk as a length line
// and its JSON. `lengths: 'wrong'` writes lengths a reader must not trust.
function frame(chunks, { lengths } = {}) {
  let out = ")]}'\n\n";
  for (const c of chunks) {
    const json = JSON.stringify(c);
    out += `${lengths === 'wrong' ? 3 : json.length + 1}\n${json}\n`;
  }
  return out;
}

// One page of the conversation call as the service frames it.
function pageText(turns, cursor) {
  return frame([
    [dataRow('hNvQHb', [turns, cursor, null, []]), ['di', 214], ['af.httprm', 213, '-5190338427312395817', 25]],
    [['e', 4, null, null, 4096]],
  ]);
}

module.exports = { T0, CONV, rid, rcid, turn, candidate, generatedImage, webImage, dataRow, frame, pageText };
