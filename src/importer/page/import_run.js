// The import run: the chosen conversations are fetched, converted by the edition's parser and
// saved in batches, the next batch being prepared while the program saves the current one; rows
// and the status line follow each batch. Embedded after import_convert.js and before
// import_page.js in the page's one script, which calls KIVO_IMPORT_RUN with its state and helpers.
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
  // Batches prepared while one is saved. More than one raised the program's peak memory (it holds
  // each requested batch's conversations) without shortening the run on a busy two-core machine.
  var PREPARE_AHEAD = 1;
  var ROWS_REDRAW_MS = 1000;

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

  var converter = KIVO_IMPORT_CONVERT({ root: window, parserGlobal: PARSER_GLOBAL, parserEntry: PARSER_ENTRY, api: page.api });

  function widgetTexts() {
    return { labeled: tx('widget.labeled'), generic: tx('widget.generic') };
  }

  // Visuals only the extension can draw become a short label in the text.
  function degradeWidgets(messages) {
    return converter.degradeWidgets(messages, widgetTexts());
  }

  // Batches are prepared in a worker (import_worker.js), so the page's thread only keeps the
  // table and progress current while both processor cores convert and save. A parser that cannot
  // load in a worker, or a worker that cannot start, leaves the work to the page, which says so.
  var worker = null;  // resolves to {prepare(request) -> Promise<batch>} or null for the page

  function onPage(reason) {
    state.converter = 'page';
    state.converterNote = String(reason || 'unknown');
    if (window.console) console.warn('KIVO import: conversations are converted on the page (the worker could not: ' + state.converterNote + ')');
    return null;
  }

  function startWorker() {
    if (worker) return worker;
    worker = new Promise(function (resolve) {
      var w;
      try {
        w = new Worker(page.workerUrl);
      } catch (e) {
        resolve(onPage((e && e.message) || e));
        return;
      }
      var ready = false;
      var seq = 0;
      var waiting = {};
      // Before it is ready the worker is given up for the page; afterwards the batches it holds
      // are prepared again on the page and so are the rest.
      function broken(reason) {
        if (!ready) {
          w.terminate();
          resolve(onPage(reason));
          return;
        }
        ready = false;
        w.terminate();
        worker = Promise.resolve(onPage(reason));
        Object.keys(waiting).forEach(function (k) { waiting[k].reject(new Error(reason)); });
        waiting = {};
      }
      w.onmessage = function (ev) {
        var msg = ev.data || {};
        if (msg.type === 'ready') {
          if (!msg.ok) { broken(msg.error || 'parser_missing'); return; }
          ready = true;
          state.converter = 'worker';
          resolve({
            prepare: function (request) {
              if (!ready) return Promise.reject(new Error('worker_stopped'));
              return new Promise(function (done, fail) {
                seq += 1;
                waiting[seq] = { resolve: done, reject: fail };
                w.postMessage({ type: 'prepare', seq: seq, request: request });
              });
            }
          });
        } else if (msg.type === 'prepared' && waiting[msg.seq]) {
          var wait = waiting[msg.seq];
          delete waiting[msg.seq];
          if (msg.error) wait.reject(new Error(msg.error));
          else wait.resolve(msg.batch);
        }
      };
      w.onerror = function (ev) {
        if (ev && ev.preventDefault) ev.preventDefault();
        broken((ev && ev.message) || 'worker_error');
      };
      w.postMessage({
        type: 'init', token: page.token, parserGlobal: PARSER_GLOBAL, parserEntry: PARSER_ENTRY,
        katex: typeof window.katex !== 'undefined'
      });
    });
    return worker;
  }

  // Fetches and converts one batch (in the worker where it runs). Conversations already saved
  // in every format come back "skipped" without being read; the rest become save items (each
  // {id, text}), in the batch's order.
  function prepareBatch(rows, force, zipPath) {
    var request = {
      zip: zipPath,
      force: force,
      rows: rows.map(function (r) { return { id: r.id, title: r.title, updated: r.updated, created: r.created, url: r.url }; }),
      texts: widgetTexts()
    };
    return startWorker().then(function (w) {
      if (!w) return converter.prepareBatch(request);
      return w.prepare(request).catch(function () { return converter.prepareBatch(request); });
    }).then(function (batch) {
      state.timings.fetch += batch.fetchMs;
      state.timings.convert += batch.convertMs;
      var decided = batch.decided;
      return Promise.all(batch.items.map(function (entry) {
        return converter.finishItem(entry).catch(function () {
          decided[entry.id] = { failed: true };
          return null;
        });
      })).then(function (items) {
        return { rows: rows, items: items.filter(Boolean), decided: decided };
      });
    });
  }

  // Posts the items in as few requests as the body limit allows; resolves to answers by id.
  function saveItems(items, force, zipPath) {
    var answers = {};
    var groups = [];
    var group = [];
    var bytes = 0;
    items.forEach(function (item) {
      if (group.length && bytes + item.text.length > SAVE_BODY_MAX) {
        groups.push(group);
        group = [];
        bytes = 0;
      }
      group.push(item);
      bytes += item.text.length;
    });
    if (group.length) groups.push(group);
    return groups.reduce(function (chain, list) {
      return chain.then(function () {
        var body = '{"zip":' + JSON.stringify(zipPath) + ',"force":' + (force ? 'true' : 'false') +
          ',"run":' + JSON.stringify(state.runId) + ',"items":[' + list.map(function (item) { return item.text; }).join(',') + ']}';
        var saveStart = performance.now();
        return postJson('save_batch', {}, body, 'application/json').then(function (s) {
          state.timings.save += performance.now() - saveStart;
          if (s && s.ok && s.cancelled && !Array.isArray(s.results)) {
            list.forEach(function (item) { answers[item.id] = { cancelled: true }; });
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
    // While KIVO saves one batch, the next ones are fetched and converted.
    var prepared = [];
    var b = 0;
    function prepareAhead() {
      while (prepared.length < PREPARE_AHEAD && b < batches.length && !state.cancelled) {
        prepared.push(prepareBatch(batches[b], force, zipPath));
        b += 1;
      }
    }
    function step() {
      if (state.cancelled) { result.cancelled = true; return Promise.resolve(); }
      prepareAhead();
      if (!prepared.length) return Promise.resolve();
      return prepared.shift().then(function (batch) {
        prepareAhead();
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
