'use strict';
// Checks a list of message records against the rules the program applies
// when it reads them from the wire, plus marker/list consistency. Returns a
// list of problems (empty when the records are sound).

const MARKER = /\[\[KIVO_(CODE_BLOCK|IMAGE)_(\d+)\]\]/g;
const IMAGE_FIELDS = {
  alt: 'string', src: 'string', data_uri: 'string', title: 'string',
  img_ref: 'string', render_as: 'string', inline: 'boolean', gen: 'boolean',
};

function recordProblems(records) {
  const problems = [];
  if (!Array.isArray(records)) return ['records is not an array'];
  records.forEach((r, i) => {
    const where = `record ${i}`;
    if (!r || typeof r !== 'object') { problems.push(`${where}: not an object`); return; }
    if (typeof r.role !== 'string' || !r.role || r.role !== r.role.trim().toLowerCase()) problems.push(`${where}: bad role ${JSON.stringify(r.role)}`);
    if (typeof r.text !== 'string' || !r.text.trim()) problems.push(`${where}: blank text`);
    if (!(r.msg_id === null || (typeof r.msg_id === 'string' && r.msg_id.trim() === r.msg_id && r.msg_id))) problems.push(`${where}: bad msg_id`);
    if (!Array.isArray(r.code_blocks)) problems.push(`${where}: code_blocks missing`);
    (r.code_blocks || []).forEach((c, j) => {
      if (typeof c.body !== 'string' || typeof c.lang !== 'string' || c.lang !== c.lang.trim()) problems.push(`${where}: code block ${j} malformed`);
    });
    if ('image_blocks' in r && (!Array.isArray(r.image_blocks) || !r.image_blocks.length)) problems.push(`${where}: empty image_blocks present`);
    (r.image_blocks || []).forEach((b, j) => {
      for (const [k, t] of Object.entries(IMAGE_FIELDS)) {
        if (typeof b[k] !== t) problems.push(`${where}: image ${j} field ${k} is ${typeof b[k]}`);
      }
      if (!b.img_ref && !b.data_uri && !b.src) problems.push(`${where}: image ${j} has no way to get its bytes`);
    });
    if ('math' in r && (!Array.isArray(r.math) || !r.math.length)) problems.push(`${where}: empty math present`);
    (r.math || []).forEach((f, j) => {
      if (typeof f.tex !== 'string' || !f.tex.trim()) problems.push(`${where}: formula ${j} has no TeX`);
      if (typeof f.display !== 'boolean') problems.push(`${where}: formula ${j} display is ${typeof f.display}`);
      if (typeof f.mathml !== 'string' || !/^<math[\s>]/.test(f.mathml) || !/<\/math>$/.test(f.mathml)) {
        problems.push(`${where}: formula ${j} MathML is not one math element`);
      }
    });
    const used = { CODE_BLOCK: new Set(), IMAGE: new Set() };
    for (const m of String(r.text).matchAll(MARKER)) used[m[1]].add(Number(m[2]));
    const lists = { CODE_BLOCK: r.code_blocks || [], IMAGE: r.image_blocks || [] };
    for (const kind of Object.keys(used)) {
      for (const n of used[kind]) if (n >= lists[kind].length) problems.push(`${where}: ${kind} marker ${n} out of range`);
      for (let n = 0; n < lists[kind].length; n++) if (!used[kind].has(n)) problems.push(`${where}: ${kind} ${n} has no marker`);
    }
  });
  return problems;
}

module.exports = { recordProblems };
