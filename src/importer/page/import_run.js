// The import run: the chosen conversations are fetched, converted by the page's parser and saved
// in batches, the next batch being prepared while the program saves the current one; rows and the
// status line follow each batch. Embedded before import_page.js in the page's one script, which
// calls KIVO_IMPORT_RUN with the page's state and helpers.
var KIVO_IMPORT_RUN = function (page) {
  'use strict';

  var state = page.state, $ = page.$, tx = page.tx, fmt = page.fmt, html = page.html, pad = page.pad;
  var randomId = page.randomId, getJson = page.getJson, postJson = page.postJson;
  var setStatus = page.setStatus, setStatusHtml = page.setStatusHtml;
  var drawTable = page.drawTable, redrawRow = page.redrawRow, updateCount = page.updateCount;
  var reasonText = page.reasonText;
  var PARSER_GLOBAL = page.parserGlobal;
  var PARSER_ENTRY = page.parserEntry;

  // Conversations go in batches: small at first so the first rows and the estimate come soon,
  // then larger so fewer round trips are needed. A save request stays well under the receiver's
  // body limit.
  var BATCH_FIRST = 2;
  var BATCH_MAX = 16;
  var SAVE_BODY_MAX = 8 * 1024 * 1024;
  var ROWS_REDRAW_MS = 1000;

  // Visuals only the extension can draw become a short label in the text.
  function degradeWidgets(messages) {
    messages.forEach(function (m) {
      if (!m || typeof m !== 'object') return;
      var pending = Array.isArray(m._pl115pending) ? m._pl115pending : [];
      if (typeof m.text === 'string') {
        var text = m.text;
        pending.forEach(function (entry, i) {
          var title = entry && typeof entry.title === 'string' ? entry.title.trim() : '';
          var label = title ? fmt(tx('widget.labeled'), { title: title }) : tx('widget.generic');
          text = text.split('[[KIVO_WIDGET_' + i + ']]').join('[' + label + ']');
        });
        text = text.replace(/\[\[KIVO_WIDGET_\d+\]\]/g, '[' + tx('widget.generic') + ']');
        m.text = text;
      }
      delete m._pl115pending;
    });
    return messages;
  }

  function renderResult() {
    var r = state.result;
    if (!r) return;
    setStatusHtml(function () {
      var parts = [html('result.saved', { n: r.saved })];
      if (r.skipped) parts.push(html('result.skipped', { n: r.skipped }));
      if (r.partial) parts.push(html('result.partial', { n: r.partial }));
      if (r.failed) parts.push(html('result.failed', { n: r.failed }));
      var why = Object.keys(r.reasons || {});
      if (why.length) parts.push(html('result.why', { reasons: why.map(reasonText).join(', ') }));
      if (r.unrecorded) {
        parts.push(html('result.unrecorded', {
          n: r.unrecorded,
          folder: r.recordFolder,
          reasons: Object.keys(r.recordReasons).map(reasonText).join(', ')
        }));
      }
      if (r.cancelled) parts.push(html('result.cancelled'));
      if (r.unplaced) parts.push(html('result.unplaced', { n: r.unplaced }));
      var text = parts.join(' / ');
      if (r.pdfUnavailable) text += ' <span class="warn">' + html('error.pdf_unavailable') + '</span>';
      return [text, !!(r.partial || r.failed || r.unrecorded)];
    });
  }

  function formatDuration(seconds) {
    var s = Math.max(0, Math.round(seconds));
    var h = Math.floor(s / 3600);
    var m = Math.floor((s % 3600) / 60);
    return (h ? h + ':' + pad(m) : String(m)) + ':' + pad(s % 60);
  }

  // The page's parser turns one stored conversation into the message records KIVO saves.
  function convert(conversation) {
    var parser = window[PARSER_GLOBAL];
    if (!parser || typeof parser[PARSER_ENTRY] !== 'function') throw new Error('parser_missing');
    // A parser that takes the parsed object is spared writing it out and reading it back.
    var messages = parser[PARSER_ENTRY](parser.acceptsParsedObjects === true ? conversation : JSON.stringify(conversation));
    if (!Array.isArray(messages) || !messages.length) throw new Error('parse_empty');
    var ready = typeof parser.rasterizeSvgBlocks === 'function'
      ? Promise.resolve(parser.rasterizeSvgBlocks(messages))
      : Promise.resolve();
    return ready.then(function () { return degradeWidgets(messages); });
  }

  // Fetches and converts one batch. Conversations already saved in every format come back
  // "skipped" without being read; the rest become save items, in the batch's order.
  function prepareBatch(rows, force, zipPath) {
    var fetchStart = performance.now();
    return postJson('conversations', {}, JSON.stringify({ zip: zipPath, ids: rows.map(function (r) { return r.id; }), force: force }),
      'application/json').then(function (c) {
      if (!c.ok || !Array.isArray(c.conversations)) throw new Error(c.error || 'conversation_failed');
      var convertStart = performance.now();
      state.timings.fetch += convertStart - fetchStart;
      var byId = {};
      c.conversations.forEach(function (entry) { if (entry && typeof entry.id === 'string') byId[entry.id] = entry; });
      var decided = {};
      var items = rows.map(function (row) {
        var entry = byId[row.id];
        if (entry && entry.skipped) { decided[row.id] = { skipped: true }; return null; }
        if (!entry || !entry.conversation) { decided[row.id] = { failed: true }; return null; }
        // A conversation the parser refuses (or finds empty) fails alone; a throw here would
        // otherwise take the whole batch with it.
        return Promise.resolve(entry.conversation).then(convert).then(function (messages) {
          return {
            id: row.id,
            title: row.title,
            updated: typeof row.updated === 'number' ? row.updated : null,
            created: typeof row.created === 'number' ? row.created : null,
            messages: messages,
            // The list names the address; "" for a conversation that has none on the service.
            url: typeof row.url === 'string' ? row.url : ''
          };
        }, function () {
          decided[row.id] = { failed: true };
          return null;
        });
      });
      return Promise.all(items).then(function (ready) {
        state.timings.convert += performance.now() - convertStart;
        return { rows: rows, items: ready.filter(Boolean), decided: decided };
      });
    }, function () {
      var decided = {};
      rows.forEach(function (row) { decided[row.id] = { failed: true }; });
      return { rows: rows, items: [], decided: decided };
    });
  }

  // Posts the items in as few requests as the body limit allows; resolves to answers by id.
  function saveItems(items, force, zipPath) {
    var answers = {};
    var groups = [];
    var group = [];
    var bytes = 0;
    items.forEach(function (item) {
      var text = JSON.stringify(item);
      if (group.length && bytes + text.length > SAVE_BODY_MAX) {
        groups.push(group);
        group = [];
        bytes = 0;
      }
      group.push(text);
      bytes += text.length;
    });
    if (group.length) groups.push(group);
    return groups.reduce(function (chain, texts) {
      return chain.then(function () {
        var body = '{"zip":' + JSON.stringify(zipPath) + ',"force":' + (force ? 'true' : 'false') +
          ',"run":' + JSON.stringify(state.runId) + ',"items":[' + texts.join(',') + ']}';
        var saveStart = performance.now();
        return postJson('save_batch', {}, body, 'application/json').then(function (s) {
          state.timings.save += performance.now() - saveStart;
          if (s && s.ok && s.cancelled && !Array.isArray(s.results)) {
            texts.forEach(function (t) { answers[JSON.parse(t).id] = { cancelled: true }; });
            return;
          }
          if (!s || !s.ok || !Array.isArray(s.results)) throw new Error((s && s.error) || 'save_failed');
          s.results.forEach(function (r) { if (r && typeof r.id === 'string') answers[r.id] = r; });
        });
      });
    }, Promise.resolve()).then(function () { return answers; }, function () { return answers; });
  }

  function runImport() {
    if (state.running) return;
    var chosen = state.rows.filter(function (r) { return r.checked && r.messages > 0; });
    if (!chosen.length) return;
    var again = chosen.filter(function (r) { return r.imported; }).length;
    var force = false;
    if (again > 0) {
      if (!window.confirm(fmt(tx('confirm.reimport'), { again: again, total: chosen.length }))) return;
      force = true;
    }
    var zipPath = state.zipPath;
    var result = { saved: 0, partial: 0, skipped: 0, failed: 0, reasons: {}, unrecorded: 0, recordReasons: {},
      recordFolder: '', cancelled: false, unplaced: 0, pdfUnavailable: false };
    state.running = true;
    state.cancelled = false;
    state.runId = randomId();
    state.result = null;
    chosen.forEach(function (row) { delete row.outcome; delete row.missing; delete row.unrecorded; });
    state.timings = { fetch: 0, convert: 0, save: 0, rows: 0, redraws: 0 };
    $('start').disabled = true;
    $('cancel').disabled = false;
    var bar = $('bar');
    bar.max = chosen.length;
    bar.value = 0;

    var batches = [];
    for (var at = 0, size = BATCH_FIRST; at < chosen.length; at += size, size = Math.min(size * 2, BATCH_MAX)) {
      batches.push(chosen.slice(at, at + size));
    }
    var started = Date.now();
    var done = 0;
    // Finished rows are redrawn together, at most once a second and less often as the table
    // grows: after every change to the table the browser works over all of its rows again, which
    // with thousands of rows cost more than converting the conversations. The layout forced here
    // measures that work, and the next redraw waits twenty times as long. Counts, progress bar
    // and status line follow every batch.
    var unshown = [];
    var nextRedraw = 0;
    function showRows() {
      if (!unshown.length || Date.now() < nextRedraw) return;
      var start = performance.now();
      unshown.forEach(redrawRow);
      unshown = [];
      void $('rows').offsetHeight;
      var took = performance.now() - start;
      state.timings.rows += took;
      state.timings.redraws += 1;
      nextRedraw = Date.now() + Math.max(ROWS_REDRAW_MS, took * 20);
    }
    function showProgress() {
      var elapsed = (Date.now() - started) / 1000;
      var left = done ? elapsed / done * (chosen.length - done) : NaN;
      setStatus('status.progress', {
        done: done,
        total: chosen.length,
        elapsed: formatDuration(elapsed),
        eta: isFinite(left) ? formatDuration(left) : '…'
      });
    }

    // Applies one conversation's answer to the counts and its row. A conversation missing a
    // chosen format is partly saved and stays ticked, so the next run writes what is missing; one
    // the ledger could not note is saved but not imported, and is said so.
    function finish(row, s) {
      if (s.cancelled) { result.cancelled = true; return; }
      var missing = (Array.isArray(s.failed_formats) ? s.failed_formats : []).filter(function (f) { return f && f.reason; });
      if (!missing.length && s.reason && !s.saved && !s.skipped) missing = [{ format: '', reason: s.reason }];
      if (!s.skipped) missing.forEach(function (f) { result.reasons[f.reason] = true; });
      if (s.skipped) { result.skipped += 1; row.outcome = 'skipped'; row.imported = true; row.checked = false; }
      else if (s.saved && s.partial) {
        result.partial += 1; row.outcome = 'partial'; row.imported = false; row.checked = true; row.missing = missing;
      }
      else if (s.saved) { result.saved += 1; row.outcome = 'saved'; row.imported = true; row.checked = false; }
      else { result.failed += 1; row.outcome = 'failed'; row.missing = missing; }
      if (s.saved && s.recorded === false) {
        var why = (s.record_error && s.record_error.reason) || 'io_error';
        result.unrecorded += 1;
        result.recordReasons[why] = true;
        result.recordFolder = (s.record_error && s.record_error.folder) || result.recordFolder;
        row.unrecorded = why;
        row.imported = false;
        if (row.outcome === 'saved') row.outcome = 'unrecorded';
      }
      done += 1;
      bar.value = done;
      unshown.push(row);
    }

    showProgress();
    // While KIVO saves one batch, the page fetches and converts the next.
    var next = prepareBatch(batches[0], force, zipPath);
    var b = 0;
    function step() {
      if (b >= batches.length) return Promise.resolve();
      if (state.cancelled) { result.cancelled = true; return Promise.resolve(); }
      return next.then(function (batch) {
        b += 1;
        next = b < batches.length && !state.cancelled ? prepareBatch(batches[b], force, zipPath) : null;
        return saveItems(batch.items, force, zipPath).then(function (answers) {
          batch.rows.forEach(function (row) {
            finish(row, batch.decided[row.id] || answers[row.id] || { failed: true });
          });
          showRows();
          showProgress();
          if (result.cancelled && !state.cancelled) return Promise.resolve();
          return step();
        });
      });
    }

    return step().then(function () {
      if (state.cancelled) result.cancelled = true;
      state.running = false;
      $('cancel').disabled = true;
      drawTable();
      updateCount();
      state.result = result;
      renderResult();
      var extras = Promise.resolve();
      if (result.saved > 0 && !result.cancelled && $('keepfiles').checked) {
        extras = postJson('unplaced', { zip: zipPath }).then(function (u) {
          if (u && u.ok && u.files) {
            result.unplaced += u.files;
            renderResult();
          }
        }).catch(function () {});
      }
      return extras.then(function () {
        return getJson('progress').then(function (p) {
          if (p && p.ok && p.progress && p.progress.pdf_unavailable) {
            result.pdfUnavailable = true;
            renderResult();
          }
        }).catch(function () {});
      });
    });
  }

  function cancelImport() {
    if (!state.running) return;
    state.cancelled = true;
    postJson('cancel', { run: state.runId }).catch(function () {});
    setStatus('status.cancelling');
  }

  return { runImport: runImport, cancelImport: cancelImport, degradeWidgets: degradeWidgets };
};
