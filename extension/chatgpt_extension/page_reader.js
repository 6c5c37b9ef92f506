/*
 * Reads the conversation page: page state, title and project, scroll
 * position (page_state.js), and the rendered messages as KIVO message
 * records with content markers (message_markdown.js turns each message into
 * Markdown). Synchronous and side-effect free; image bytes are fetched later
 * by the content script. All page facts come from selectors.js.
 */
(function (root) {
  'use strict';

  var S = root.KIVO_SELECTORS.SELECTORS;
  var U = root.KIVO_CAPTURE_UTILS;
  var P = root.KIVO_CHATGPT_PARSE;
  var D = root.KIVO_PAGE_DOM;
  var PS = root.KIVO_PAGE_STATE;
  var M = root.KIVO_MESSAGE_MARKDOWN;
  var first = D.first, all = D.all, matches = D.matches, outermost = D.outermost, inside = D.inside;
  var withExcluded = M.withExcluded, isExcluded = M.isExcluded, isIgnoredImage = M.isIgnoredImage,
    addImage = M.addImage, textWithBreaks = M.textWithBreaks, blocksOf = M.blocksOf,
    newContext = M.newContext, finishRecord = M.finishRecord;

  function userRecord(el, loose, msgId) {
    var ctx = newContext();
    var markers = [];
    loose.concat(all(el, S.image)).forEach(function (img) {
      if (!isIgnoredImage(img)) markers.push(addImage(img, ctx));
    });
    var textEl = first(el, S.userText);
    var raw = textEl ? textWithBreaks(textEl) : textWithBreaks(el, true);
    var split = P.splitFencedCode(String(raw || '').replace(/\r\n?/g, '\n').trim(), ctx.code);
    ctx.code = split.code_blocks;
    return finishRecord('user', msgId, markers.concat([split.text]).join('\n\n'), ctx);
  }

  // An answer: its bodies in order (one answer may hold several), then the
  // pictures beside them (generated images, uploads shown with the answer).
  function otherRecord(role, el, loose, msgId) {
    var ctx = newContext();
    var bodies = outermost(el, S.assistantBody).filter(function (b) { return !isIgnoredNode(b); });
    if (!bodies.length) bodies = [el];
    var text = [];
    bodies.forEach(function (body) { text = text.concat(blocksOf(body, ctx)); });
    var extra = loose.slice();
    if (bodies[0] !== el) {
      all(el, S.image).forEach(function (img) { if (!inside(img, bodies)) extra.push(img); });
    }
    var markers = [];
    var seen = [];
    extra.forEach(function (img) {
      if (isIgnoredImage(img) || seen.indexOf(img) >= 0) return;
      seen.push(img);
      markers.push(addImage(img, ctx));
    });
    return finishRecord(role, msgId, text.concat(markers).join('\n\n'), ctx);
  }

  function isIgnoredNode(el) {
    for (var p = el; p; p = p.parentElement) if (isExcluded(p)) return true;
    return false;
  }

  function attr(el, name) {
    return el ? String(el.getAttribute(name) || '').trim() : '';
  }

  function idsOf(el) {
    return attr(el, S.pairUnitIdsAttr).split(/\s+/).filter(Boolean);
  }

  // The prompt side of a pair turn: the user's search unit, else the widest
  // element around the bubble that holds nothing of the answer.
  function pairUserUnit(turn) {
    var unit = first(turn, S.pairUserUnit);
    if (unit) return unit;
    var bubble = first(turn, S.userBubble);
    if (!bubble) return null;
    var answerSel = [S.pairAnswerMark, S.pairAnswerMessage, S.assistantBody, S.generatedImageContainer].join(', ');
    unit = bubble;
    while (unit.parentElement && unit.parentElement !== turn && !first(unit.parentElement, answerSel)) unit = unit.parentElement;
    return unit;
  }

  // One late-2026 pair turn: a user record and the answer's record(s). Ids:
  // the turn key for the prompt, the selection id (else the last id of the
  // answer unit) for an answer.
  function pairRecords(turn) {
    var out = [];
    var key = attr(turn, S.pairTurnKeyAttr);
    var userUnit = pairUserUnit(turn);
    if (userUnit) {
      var userIds = idsOf(userUnit);
      var rec = userRecord(userUnit, [], key || userIds[0] || '');
      if (rec) out.push(rec);
    }
    withExcluded([userUnit], function () {
      var candidates = all(turn, S.pairUnit).filter(function (u) {
        return u !== userUnit && !isIgnoredNode(u) && !(userUnit && u.contains(userUnit));
      });
      var units = candidates.filter(function (u) { return !inside(u, candidates); });
      var hasAnswer = units.length || first(turn, S.pairAnswerMark) || outermost(turn, S.assistantBody).some(function (b) { return !isIgnoredNode(b); }) ||
        all(turn, S.image).some(function (img) { return !isIgnoredImage(img); });
      if (!units.length && hasAnswer) units = [turn];
      units.forEach(function (unit) {
        var messages = outermost(unit, S.pairAnswerMessage).filter(function (m) { return !isIgnoredNode(m); });
        var unitIds = unit === turn ? [] : idsOf(unit).filter(function (id) { return id !== key; });
        if (!messages.length) {
          push(otherRecord('assistant', unit, [], unitIds[unitIds.length - 1] || ''));
          return;
        }
        // Pictures of the unit outside every answer body go with the last.
        var loose = unit === messages[0] ? [] : all(unit, S.image).filter(function (img) { return !inside(img, messages); });
        messages.forEach(function (m, i) {
          push(otherRecord('assistant', m, i === messages.length - 1 ? loose : [], attr(m, S.pairAnswerIdAttr) || (i === messages.length - 1 ? unitIds[unitIds.length - 1] : '') || ''));
        });
      });
    });
    function push(r) { if (r) out.push(r); }
    return out;
  }

  function byDocumentOrder(a, b) {
    if (a === b) return 0;
    // 4: DOCUMENT_POSITION_FOLLOWING
    return a.compareDocumentPosition(b) & 4 ? -1 : 1;
  }

  // Every turn element of every markup, in document order (which is the
  // conversation's order; the numbers in test ids and keys are not).
  function turnsOf(scope) {
    var turns = [];
    var byEl = new Map();
    function turnFor(el) {
      if (!byEl.has(el)) {
        byEl.set(el, turns.length);
        turns.push({ el: el, messages: [] });
      }
      return turns[byEl.get(el)];
    }
    all(scope, S.message).forEach(function (el) {
      if (el.parentElement && el.parentElement.closest(S.message)) return;
      turnFor(el.closest(S.turn) || el.closest(S.pairTurn) || el).messages.push(el);
    });
    all(scope, S.pairTurn).forEach(function (el) {
      if (el.parentElement && el.parentElement.closest(S.pairTurn)) return;
      if (!first(el, S.message)) turnFor(el).pair = true;
    });
    return turns.sort(function (a, b) { return byDocumentOrder(a.el, b.el); });
  }

  // Older markups: one record per message element. Images rendered beside a
  // message node (uploads) belong to the first message of their turn.
  function messageRecords(turn) {
    var out = [];
    var loose = turn.el === turn.messages[0] ? [] : all(turn.el, S.image).filter(function (img) {
      return !img.closest(S.message);
    });
    var turnRole = String(turn.el.getAttribute(S.turnRoleAttr) || '').trim().toLowerCase();
    turn.messages.forEach(function (el, i) {
      var role = String(el.getAttribute(S.messageRoleAttr) || '').trim().toLowerCase() || turnRole;
      if (!role) return;
      var msgId = String(el.getAttribute(S.messageIdAttr) || '').trim();
      var mine = i === 0 ? loose : [];
      var rec;
      try {
        rec = role === 'user' ? userRecord(el, mine, msgId) : otherRecord(role, el, mine, msgId);
      } catch (e) {
        rec = null;
      }
      if (rec) out.push(rec);
    });
    return out;
  }

  function readMessages(doc) {
    var scope = first(doc, S.thread) || first(doc, S.main) || doc.body;
    if (scope && !first(scope, S.message) && !first(scope, S.pairTurn)) scope = doc.body;
    if (!scope) return [];
    var out = [];
    turnsOf(scope).forEach(function (turn) {
      var recs;
      try {
        recs = turn.pair ? pairRecords(turn.el) : messageRecords(turn);
      } catch (e) {
        recs = [];
      }
      out = out.concat(recs);
    });
    return out;
  }

  // Ids of the messages the page shows, in every markup: what the API's
  // answer must cover before it is preferred to the page.
  function messageIds(doc) {
    var ids = all(doc, S.message).map(function (el) {
      return String(el.getAttribute(S.messageIdAttr) || '').trim();
    });
    all(doc, S.pairTurn).forEach(function (turn) {
      if (first(turn, S.message)) return;
      var recs = [];
      try { recs = pairRecords(turn); } catch (e) { recs = []; }
      recs.forEach(function (r) { ids.push(r.msg_id || ''); });
    });
    return ids.filter(Boolean);
  }

  // Image elements by their key, so that image blocks from the API can use
  // the address the page already loaded.
  function imageSources(doc) {
    var map = {};
    all(doc, S.image).forEach(function (img) {
      if (isIgnoredImage(img)) return;
      var src = String(img.currentSrc || img.src || '');
      var key = U.imgRefFromSrc(src);
      if (key && !map[key]) map[key] = src;
    });
    return map;
  }

  var api = {
    VERSION: D.READER_VERSION,
    readMessages: readMessages,
    messageIds: messageIds,
    imageSources: imageSources
  };
  // The page around the turns (route, title, state, scrolling) under the same name.
  Object.keys(PS).forEach(function (k) { api[k] = PS[k]; });
  root.KIVO_PAGE_READER = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);
