/*
 * Reads gemini.google.com's conversation page: page state, title and scroll
 * position (the shared page_state.js with this edition's page_routes.js),
 * and the rendered turns as KIVO message records (the shared
 * message_markdown.js turns each body into Markdown). Synchronous and
 * side-effect free apart from a cache of pictures copied off the page. All
 * page facts come from selectors.js.
 *
 * Each turn's container carries the response id, so records are keyed
 * "r_<id>" (answer) and "r_<id>:prompt" (prompt), as the data call's
 * records are: readings taken while older turns load at the top of the
 * thread merge by id, in order, and realtime capture knows which page
 * records the data call already holds.
 */
(function (root) {
  'use strict';

  var S = root.KIVO_SELECTORS.SELECTORS;
  var URLS = root.KIVO_SELECTORS.URLS;
  var U = root.KIVO_CAPTURE_UTILS;
  var D = root.KIVO_PAGE_DOM;
  var PS = root.KIVO_PAGE_STATE;
  var PR = root.KIVO_PAGE_ROUTES;
  var M = root.KIVO_MESSAGE_MARKDOWN;
  var first = D.first, all = D.all, matches = D.matches, outermost = D.outermost, inside = D.inside, textOf = D.textOf;

  var FILE_LABEL = 'File';
  var SOURCES_HEADING = '**Sources**';
  var REPORT_NOT_OPEN = '*This answer has a Deep Research report that is not in this save: its report panel was closed. ' +
    'To include the report, open it (its card in this answer), then save again.*';

  // blob: address -> PNG data URI. Gemini revokes a generated picture's blob
  // address once it is shown, so its pixels are copied off the rendered
  // element while it is on the page.
  var blobCopies = new Map();
  var BLOB_COPIES_MAX = 64;

  function attr(el, name) {
    return el ? String(el.getAttribute(name) || '').trim() : '';
  }

  function srcOf(img) {
    return String(img.currentSrc || img.src || img.getAttribute('src') || '').trim();
  }

  // The response id of a turn (hex, without "r_"): the container's id, else
  // the jslog metadata inside the turn.
  function responseHex(el) {
    var box = el.closest(S.turn);
    var m = URLS.responseId.exec(attr(box, 'id'));
    if (m) return m[1].toLowerCase();
    var tagged = [el].concat(all(el, '[' + S.jslogAttr + ']'));
    for (var i = 0; i < tagged.length; i++) {
      var j = URLS.jslogResponseId.exec(attr(tagged[i], S.jslogAttr));
      if (j) return j[1].toLowerCase();
    }
    return '';
  }

  function messageId(hex, role) {
    if (!hex) return null;
    return role === 'user' ? 'r_' + hex + ':prompt' : 'r_' + hex;
  }

  // ------------------------------------------------------------- pictures --

  function copyShownImage(img) {
    if (!img.complete || !img.naturalWidth || !img.naturalHeight) return '';
    try {
      var canvas = img.ownerDocument.createElement('canvas');
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      canvas.getContext('2d').drawImage(img, 0, 0);
      var uri = canvas.toDataURL('image/png');
      return uri.length * 0.75 <= U.LIMITS.imageMaxBytes ? uri : '';
    } catch (e) {
      // A picture from another origin taints the canvas: the worker fetches those.
      return '';
    }
  }

  function copyBlobImages(scope) {
    all(scope, S.image).forEach(function (img) {
      var src = srcOf(img);
      if (!/^blob:/i.test(src) || blobCopies.has(src)) return;
      var uri = copyShownImage(img);
      if (!uri) return;
      blobCopies.set(src, uri);
      if (blobCopies.size > BLOB_COPIES_MAX) blobCopies.delete(blobCopies.keys().next().value);
    });
  }

  function fillBlobCopies(rec) {
    (rec.image_blocks || []).forEach(function (b) {
      if (!b.data_uri && /^blob:/i.test(b.src) && blobCopies.has(b.src)) b.data_uri = blobCopies.get(b.src);
    });
  }

  // ---------------------------------------------------------------- turns --

  // One prompt line: an empty line is a <p> holding only a <br>.
  function lineText(p) {
    var t = M.textWithBreaks(p, true);
    return /^\n*$/.test(t) ? '' : t.replace(/\n+$/, '');
  }

  function promptText(el) {
    var box = first(el, S.userText);
    var lines = all(box || el, S.userLine);
    if (lines.length) return lines.map(lineText).join('\n');
    return M.textWithBreaks(box || el, true);
  }

  // Uploads beside the prompt: pictures as images, other files named on a
  // line of their own.
  function uploads(el, ctx) {
    var images = all(el, S.uploadedImage);
    var pieces = images.map(function (img) { return M.addImage(img, ctx); });
    all(el, S.uploadedFile).forEach(function (card) {
      if (images.some(function (img) { return card.contains(img); })) return;
      var name = textOf(first(card, S.uploadedFileName)) || attr(card, S.uploadedFileNameAttr) || textOf(card);
      if (name) pieces.push('[' + FILE_LABEL + ': ' + name + ']');
    });
    return pieces;
  }

  function userRecord(el, msgId) {
    var ctx = M.newContext();
    var pieces = uploads(el, ctx);
    pieces.push(String(promptText(el) || '').replace(/\r\n?/g, '\n').trim());
    return M.finishRecord('user', msgId, pieces.join('\n\n'), ctx);
  }

  function thoughtsOf(thinking) {
    var bodies = outermost(thinking, S.thinkingBody);
    if (!bodies.length) bodies = [thinking];
    return M.withExcluded(all(thinking, S.thinkingChrome), function () {
      return bodies.map(function (b) { return M.blocksOf(b, M.newContext()).join('\n\n'); }).filter(Boolean).join('\n\n');
    });
  }

  // The source list under an answer, when it is plain links.
  function sourcesOf(list) {
    var seen = {};
    var items = all(list, S.sourceLink).map(function (a) {
      var href = String(a.href || '').trim();
      if (!/^https?:/i.test(href) || seen[href]) return '';
      seen[href] = true;
      var label = textOf(a).replace(/[\[\]]/g, '') || href.replace(/^https?:\/\/(?:www\.)?([^\/?#]+)[\s\S]*$/i, '$1');
      return '- [' + label + '](' + href.replace(/\s/g, '%20').replace(/\)/g, '%29') + ')';
    }).filter(Boolean);
    return items.length ? SOURCES_HEADING + '\n\n' + items.join('\n') : '';
  }

  function assistantRecord(el, msgId) {
    var ctx = M.newContext();
    var thinking = outermost(el, S.thinking);
    var reasoning = thinking.map(thoughtsOf).filter(Boolean).join('\n\n');
    var bodies = outermost(el, S.assistantBody).filter(function (b) { return !inside(b, thinking); });
    var out = [];
    M.withExcluded(thinking, function () {
      bodies.forEach(function (b) { out = out.concat(M.blocksOf(b, ctx)); });
    });
    // Generated pictures sit beside the text.
    all(el, S.responseImage).forEach(function (img) {
      if (!inside(img, bodies) && !inside(img, thinking)) out.push(M.addImage(img, ctx));
    });
    all(el, S.sourcesList).forEach(function (list) {
      if (inside(list, bodies)) return;
      var md = sourcesOf(list);
      if (md) out.push(md);
    });
    var rec = M.finishRecord('assistant', msgId, out.join('\n\n'), ctx);
    if (rec && reasoning) rec.reasoning = reasoning;
    return rec;
  }

  // --------------------------------------------------------- Deep Research --

  // Text and blocks read in their own context, appended to a record: the
  // markers are renumbered after the record's own.
  function appendRead(rec, text, ctx) {
    var codes = rec.code_blocks.length;
    var images = (rec.image_blocks || []).length;
    var shifted = String(text)
      .replace(/\[\[KIVO_CODE_BLOCK_(\d+)\]\]/g, function (m, n) { return '[[KIVO_CODE_BLOCK_' + (codes + Number(n)) + ']]'; })
      .replace(/\[\[KIVO_IMAGE_(\d+)\]\]/g, function (m, n) { return '[[KIVO_IMAGE_' + (images + Number(n)) + ']]'; });
    rec.text = (rec.text ? rec.text + '\n\n' : '') + shifted;
    rec.code_blocks = rec.code_blocks.concat(ctx.code);
    if (ctx.images.length) rec.image_blocks = (rec.image_blocks || []).concat(ctx.images);
    if (ctx.math.length) rec.math = (rec.math || []).concat(ctx.math);
  }

  function jslogHex(scope) {
    var tagged = [scope].concat(all(scope, '[' + S.jslogAttr + ']'));
    for (var i = 0; i < tagged.length; i++) {
      var m = URLS.jslogResponseId.exec(attr(tagged[i], S.jslogAttr));
      if (m) return m[1].toLowerCase();
    }
    return '';
  }

  // The open report panel: the report with its footnotes as "[N]" and its
  // numbered source list; hex is the answer it belongs to, when the panel says.
  function openReport(doc) {
    var panel = first(doc, S.deepResearchPanel);
    var report = first(panel || doc, S.deepResearchReport);
    if (!report) return null;
    var copy = report.cloneNode(true);
    all(copy, S.deepResearchFootnote + ', ' + S.deepResearchFootnoteIndex).forEach(function (note) {
      if (!copy.contains(note)) return;
      var sup = matches(note, S.deepResearchFootnoteIndex) ? note : first(note, S.deepResearchFootnoteIndex);
      var n = attr(sup, S.deepResearchFootnoteIndexAttr);
      note.replaceWith(copy.ownerDocument.createTextNode(/^\d+$/.test(n) ? '[' + n + ']' : ''));
    });
    var ctx = M.newContext();
    var blocks = M.blocksOf(copy, ctx);
    var links = all(panel || doc, S.deepResearchSourceLink);
    if (!links.length && panel) links = all(doc, S.deepResearchSourceLink);
    var sources = links.map(function (a, i) {
      var href = String(a.href || '').trim();
      var title = textOf(first(a, S.deepResearchSourceTitle)) || textOf(a) || href;
      var domain = textOf(first(a, S.deepResearchSourceDomain));
      var label = '[' + title.replace(/[\[\]]/g, '') + '](' + href.replace(/\s/g, '%20').replace(/\)/g, '%29') + ')';
      return (i + 1) + '. ' + label + (domain && title.indexOf(domain) < 0 ? ' — ' + domain : '');
    });
    if (sources.length) blocks.push(SOURCES_HEADING + '\n\n' + sources.join('\n'));
    return { hex: jslogHex(panel || report), text: blocks.join('\n\n'), ctx: ctx };
  }

  // Answers with a Deep Research card get the open report, or a note that it
  // was not open. `turns`: [{hex, el, rec}] of the answers, in order.
  function addDeepResearch(doc, turns) {
    var report = openReport(doc);
    var withCard = turns.filter(function (t) { return t.el && first(t.el, S.deepResearchChip); });
    var target = null;
    if (report) {
      target = turns.filter(function (t) { return report.hex && t.hex === report.hex; })[0] ||
        withCard[withCard.length - 1] || turns[turns.length - 1] || null;
      if (target && target.rec) appendRead(target.rec, report.text, report.ctx);
    }
    withCard.forEach(function (t) {
      if (t !== target && t.rec) appendRead(t.rec, REPORT_NOT_OPEN, M.newContext());
    });
  }

  // ---------------------------------------------------------------- reader --

  function readMessages(doc) {
    var out = [];
    var answers = [];
    PR.turnNodes(doc).forEach(function (t) {
      var hex = responseHex(t.el);
      var rec;
      try {
        copyBlobImages(t.el);
        rec = t.role === 'user' ? userRecord(t.el, messageId(hex, 'user')) : assistantRecord(t.el, messageId(hex, 'assistant'));
      } catch (e) {
        rec = null;
      }
      if (t.role === 'assistant') answers.push({ hex: hex, el: t.el, rec: rec });
      if (rec) out.push(rec);
    });
    try {
      addDeepResearch(doc, answers);
    } catch (e) {
      // A report panel in the middle of re-rendering: the turns stand without it.
    }
    out.forEach(fillBlobCopies);
    return out;
  }

  function messageIds(doc) {
    return readMessages(doc).map(function (r) { return r.msg_id; });
  }

  // The response id a record of the data call or the page belongs to.
  function recordHex(rec) {
    var m = /(?:^|[^0-9a-f])r_([0-9a-f]{8,})/i.exec(String(rec && rec.msg_id || ''));
    return m ? m[1].toLowerCase() : '';
  }

  // The data call's records with what only the page shows: the open Deep
  // Research report and the note on reports that are not open.
  function augmentApiMessages(doc, messages) {
    var answers = messages.filter(function (m) { return m.role === 'assistant'; }).map(function (rec) {
      var hex = recordHex(rec);
      var box = hex ? doc.getElementById(hex) : null;
      var el = box ? first(box, S.assistantMessage) : null;
      return { hex: hex, el: el, rec: rec };
    });
    try { addDeepResearch(doc, answers); } catch (e) { /* the records stand as they are */ }
    return messages;
  }

  function isShown(el) {
    return !!el && el.getClientRects().length > 0;
  }

  // Whether the page shows the whole conversation: older turns load only
  // once the thread is scrolled to its top, so it does when the thread sits
  // at the top and nothing is loading there.
  function pageCoverage(doc) {
    var scroller = first(doc, S.threadScroller);
    if (!scroller || !PR.countMessageNodes(doc)) return { complete: true };
    var loading = all(doc, S.historyLoading).some(isShown);
    return { complete: scroller.scrollTop <= 1 && !loading, atTop: scroller.scrollTop <= 1, loading: loading };
  }

  // Page records take the id of the data call's record of the same turn and
  // role (both name the response id).
  function alignIds(messages, known) {
    var ids = {};
    known.forEach(function (k) { if (k.msg_id) ids[k.msg_id] = true; });
    return messages.map(function (m) {
      var hex = recordHex(m);
      if (!hex || ids[m.msg_id]) return m;
      var k = known.filter(function (x) { return x.role === m.role && x.msg_id && recordHex(x) === hex; })[0];
      if (!k) return m;
      var copy = {};
      Object.keys(m).forEach(function (key) { copy[key] = m[key]; });
      copy.msg_id = k.msg_id;
      return copy;
    });
  }

  // Readings taken while capturing, merged by id. A turn whose container
  // has no id yet is one being written: once a reading shows no such turn,
  // it has its id, and its id-less records give way to the keyed ones (the
  // page keeps every loaded turn, so none went out of view).
  function mergeReadings(base, incoming) {
    var merged = U.mergeMessageLists(base, incoming);
    var keyed = incoming.some(function (m) { return m && m.msg_id; });
    var pending = incoming.some(function (m) { return m && !m.msg_id; });
    return keyed && !pending ? merged.filter(function (m) { return m.msg_id; }) : merged;
  }

  function isStreaming(doc) {
    return !!first(doc, S.streaming);
  }

  var api = {
    VERSION: D.READER_VERSION,
    readMessages: readMessages,
    messageIds: messageIds,
    pageCoverage: pageCoverage,
    alignIds: alignIds,
    mergeReadings: mergeReadings,
    augmentApiMessages: augmentApiMessages,
    isStreaming: isStreaming
  };
  // The page around the turns (route, title, state, scrolling) under the same name.
  Object.keys(PS).forEach(function (k) { api[k] = PS[k]; });
  root.KIVO_PAGE_READER = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);
