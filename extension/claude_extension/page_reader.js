/*
 * Reads claude.ai's conversation page: page state, title and scroll position
 * (the shared page_state.js with this edition's page_routes.js), and the
 * rendered turns as KIVO message records (the shared message_markdown.js
 * turns each body into Markdown). Synchronous and side-effect free apart
 * from remembering where each message sat in the thread. All page facts come
 * from selectors.js.
 *
 * The thread is virtualised: only a few rows are mounted, each with its
 * position in the thread (data-index). Messages without an id in the page
 * (every generation before the merged transcript, and merged replies keyed
 * "<user uuid>-hub-reply") get "dom-<position>", so that readings taken
 * while scrolling merge by position.
 */
(function (root) {
  'use strict';

  var S = root.KIVO_SELECTORS.SELECTORS;
  var U = root.KIVO_CAPTURE_UTILS;
  var D = root.KIVO_PAGE_DOM;
  var PS = root.KIVO_PAGE_STATE;
  var PR = root.KIVO_PAGE_ROUTES;
  var M = root.KIVO_MESSAGE_MARKDOWN;
  var first = D.first, all = D.all, matches = D.matches, outermost = D.outermost, inside = D.inside, textOf = D.textOf;

  var UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
  var POSITION_ID = /^dom-(\d+)$/;
  var FILE_LABEL = 'File';

  // msg_id -> position in the thread, for every message seen on this page.
  var positions = new Map();

  function attr(el, name) {
    return el ? String(el.getAttribute(name) || '').trim() : '';
  }

  function rowIndex(el) {
    var row = el.closest('[' + S.rowIndexAttr + ']');
    var v = attr(row, S.rowIndexAttr);
    return /^\d+$/.test(v) ? Number(v) : null;
  }

  function messageId(el, position) {
    var key = attr(el.closest(S.turnKey), S.turnKeyAttr);
    return UUID.test(key) ? key.toLowerCase() : 'dom-' + position;
  }

  // Where a message's own furniture lives: its row, when the row holds no
  // other message.
  function scopeOf(el) {
    var row = el.closest(S.row);
    if (!row) return el;
    var sel = S.userMessage + ', ' + S.assistantMessage;
    return all(row, sel).every(function (m) { return m === el || el.contains(m) || m.contains(el); }) ? row : el;
  }

  // Uploads of the turn: pictures as images, other files (and pasted text)
  // named on a line of their own, as the API's records name them.
  function attachments(scope, ctx) {
    var images = all(scope, S.image).filter(function (img) { return !M.isIgnoredImage(img); });
    var cards = all(scope, S.fileCard);
    var lines = cards.filter(function (card) { return !images.some(function (img) { return card.contains(img); }); })
      .map(function (card) {
        var name = textOf(first(card, S.fileCardName)) || textOf(card);
        return name ? '[' + FILE_LABEL + ': ' + name + ']' : '';
      }).filter(Boolean);
    return { elements: images.concat(cards), pieces: images.map(function (img) { return M.addImage(img, ctx); }).concat(lines) };
  }

  // User input: the UI renders quotes, lists and code blocks but keeps
  // everything else as typed, line breaks included.
  function userText(el, ctx) {
    if (first(el, 'pre, blockquote, ul, ol, table')) return M.blocksOf(el, ctx).join('\n\n');
    var paras = all(el, S.userText);
    paras = paras.filter(function (p) { return !inside(p, paras); });
    if (!paras.length) return M.textWithBreaks(el, true);
    return paras.map(function (p) { return M.textWithBreaks(p); }).join('\n\n');
  }

  function userRecord(el, msgId) {
    var ctx = M.newContext();
    var files = attachments(scopeOf(el), ctx);
    var text = M.withExcluded(files.elements, function () { return userText(el, ctx); });
    var pieces = files.pieces.concat([String(text || '').replace(/\r\n?/g, '\n').trim()]);
    return M.finishRecord('user', msgId, pieces.join('\n\n'), ctx);
  }

  function assistantRecord(el, msgId) {
    var ctx = M.newContext();
    var thinking = outermost(el, S.thinking);
    var reasoning = thinking.map(function (t) { return M.blocksOf(t, M.newContext()).join('\n\n'); }).filter(Boolean).join('\n\n');
    var text = M.withExcluded(thinking, function () {
      var bodies = outermost(el, S.assistantBody).filter(function (b) { return !inside(b, thinking); });
      if (!bodies.length) bodies = [el];
      var out = [];
      bodies.forEach(function (b) { out = out.concat(M.blocksOf(b, ctx)); });
      // Pictures of the answer outside its text bodies (generated images).
      if (bodies[0] !== el) {
        all(el, S.image).forEach(function (img) {
          if (!inside(img, bodies) && !inside(img, thinking) && !M.isIgnoredImage(img)) out.push(M.addImage(img, ctx));
        });
      }
      return out.join('\n\n');
    });
    var rec = M.finishRecord('assistant', msgId, text, ctx);
    if (rec && reasoning) rec.reasoning = reasoning;
    return rec;
  }

  function readMessages(doc) {
    var out = [];
    PR.turnNodes(doc).forEach(function (turn, i) {
      var index = rowIndex(turn.el);
      var position = index === null ? i : index;
      var id = messageId(turn.el, position);
      var rec;
      try {
        rec = turn.role === 'user' ? userRecord(turn.el, id) : assistantRecord(turn.el, id);
      } catch (e) {
        rec = null;
      }
      if (!rec) return;
      positions.set(id, position);
      out.push(rec);
    });
    return out;
  }

  function messageIds(doc) {
    return readMessages(doc).map(function (r) { return r.msg_id; });
  }

  // Whether the page shows the whole conversation: rows numbered from 0
  // without a gap, and as many as the rows say there are.
  function pageCoverage(doc) {
    var indexes = PR.turnNodes(doc).map(function (t) { return rowIndex(t.el); });
    if (!indexes.length || indexes.some(function (i) { return i === null; })) return { complete: true };
    indexes.sort(function (a, b) { return a - b; });
    var gap = indexes.some(function (v, i) { return i > 0 && v > indexes[i - 1] + 1; });
    var size = Number(attr(first(doc, S.rowArticle), S.rowSetSizeAttr)) || 0;
    var last = indexes[indexes.length - 1];
    return { complete: indexes[0] === 0 && !gap && (!size || last + 1 >= size), first: indexes[0], last: last };
  }

  // Page records whose id is only their position take the id of the API's
  // record at that position (the API's branch holds one record per row);
  // every API record's position is remembered for mergeReadings.
  function alignIds(messages, known) {
    known.forEach(function (k, i) { if (k.msg_id && !positions.has(k.msg_id)) positions.set(k.msg_id, i); });
    return messages.map(function (m) {
      var p = POSITION_ID.exec(m.msg_id || '');
      var k = p ? known[Number(p[1])] : null;
      if (!k || k.role !== m.role || !k.msg_id) return m;
      var copy = {};
      Object.keys(m).forEach(function (key) { copy[key] = m[key]; });
      copy.msg_id = k.msg_id;
      return copy;
    });
  }

  // Readings taken while the thread scrolls, merged by id and put in thread
  // order (a jump from the bottom to the top leaves no overlap to anchor on).
  function mergeReadings(base, incoming) {
    var merged = U.mergeMessageLists(base, incoming);
    if (!merged.every(function (m) { return m.msg_id && positions.has(m.msg_id); })) return merged;
    return merged.map(function (m, i) { return { m: m, i: i }; }).sort(function (a, b) {
      return (positions.get(a.m.msg_id) - positions.get(b.m.msg_id)) || (a.i - b.i);
    }).map(function (x) { return x.m; });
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
    isStreaming: isStreaming
  };
  // The page around the turns (route, title, state, scrolling) under the same name.
  Object.keys(PS).forEach(function (k) { api[k] = PS[k]; });
  root.KIVO_PAGE_READER = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);
