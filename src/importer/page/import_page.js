(function () {
  'use strict';

  // Filled in by the program when it serves the page.
  var TOKEN = __TOKEN__;
  var VENDOR = __VENDOR__;
  var I18N = __I18N__;
  var PARSER_GLOBAL = __PARSER_GLOBAL__;
  var PARSER_ENTRY = __PARSER_ENTRY__;

  var DEFAULT_CHUNK = 8388608;
  var PING_MS = 15000;
  var BUSY_MS = 4000;
  // Bytes per file and per byte of text for each format; an unknown format counts as HTML.
  var FORMAT_COST = { html: [15 * 1024, 1.11], pdf: [155 * 1024, 4.90], md: [512, 1.01], txt: [512, 1.01] };
  var VENDOR_LABELS = { chatgpt: 'ChatGPT', claude: 'Claude', gemini: 'Gemini' };
  // List answers that carry their own text ("error.<code>").
  var ADVICE = ['export_manifest', 'no_conversations', 'not_a_zip', 'member_damaged'];

  var state = {
    rows: [],
    running: false,
    cancelled: false,
    runId: '',
    zipPath: '',
    zipDisplay: '',
    lang: document.documentElement.lang,
    result: null,
    sizes: null,
    formats: null,
    status: null,   // () -> [html, warn] so a language change can re-word it
    timings: { fetch: 0, convert: 0, save: 0, rows: 0, redraws: 0 },  // milliseconds spent by the last run, for diagnostics
    converter: null,  // where the last run converted: 'worker' or 'page' (converterNote says why)
    dropTimer: null
  };

  function $(id) { return document.getElementById(id); }

  function escapeHtml(value) {
    return String(value).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
  }

  function tx(key) {
    return Object.prototype.hasOwnProperty.call(I18N, key) ? I18N[key] : key;
  }

  // "{name}" becomes the value when `values` has that name; other braces stay as they are.
  function fmt(text, values) {
    return String(text).replace(/\{([A-Za-z0-9_]+)\}/g, function (all, name) {
      return values && Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : all;
    });
  }

  // A text for insertion as HTML: the values are escaped, the text itself may carry markup.
  function html(key, values) {
    var escaped = {};
    Object.keys(values || {}).forEach(function (k) { escaped[k] = escapeHtml(values[k]); });
    return fmt(tx(key), escaped);
  }

  function vendorLabel(vendor) {
    if (!vendor) return tx('vendor.unknown');
    return VENDOR_LABELS[vendor] || String(vendor);
  }

  function baseName(path) {
    var s = String(path || '');
    var i = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
    return i >= 0 ? s.slice(i + 1) : s;
  }

  function pad(n) { return (n < 10 ? '0' : '') + n; }

  function formatDate(seconds) {
    if (typeof seconds !== 'number' || !isFinite(seconds)) return '-';
    var d = new Date(seconds * 1000);
    return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' + pad(d.getHours()) + ':' + pad(d.getMinutes());
  }

  function formatSize(bytes) {
    if (!bytes) return '0MB';
    var mb = bytes / 1024 / 1024;
    if (mb >= 1024) return (mb / 1024).toFixed(1) + 'GB';
    if (mb >= 10) return Math.round(mb) + 'MB';
    return mb.toFixed(1) + 'MB';
  }

  function randomId() {
    var a = new Uint8Array(16);
    window.crypto.getRandomValues(a);
    return Array.prototype.map.call(a, function (b) { return (b < 16 ? '0' : '') + b.toString(16); }).join('');
  }

  // ---- talking to the program -----------------------------------------------------------------

  var api = KIVO_IMPORT_API(TOKEN);
  var apiUrl = api.apiUrl, getJson = api.getJson, postJson = api.postJson;

  // ---- status line and drop zone -------------------------------------------------------------

  function drawStatus() {
    var el = $('status');
    var shown = state.status ? state.status() : [tx('status.idle'), false];
    el.innerHTML = shown[0];
    el.classList.toggle('warn', !!shown[1]);
  }

  function setStatus(key, values, warn) {
    state.status = function () { return [html(key, values), warn]; };
    drawStatus();
  }

  function setStatusHtml(fn) {
    state.status = fn;
    drawStatus();
  }

  function dropHtml(text) {
    if (state.dropTimer) { clearTimeout(state.dropTimer); state.dropTimer = null; }
    $('drop').innerHTML = text;
  }

  function restoreDrop() { dropHtml(tx('drop')); }

  function refuseBusy() {
    dropHtml(tx('drop.busy'));
    state.dropTimer = setTimeout(function () {
      state.dropTimer = null;
      if (state.running) restoreDrop();
    }, BUSY_MS);
  }

  function drawZipName() {
    $('zipname').textContent = state.zipDisplay || tx('zip.none');
  }

  // ---- the table ------------------------------------------------------------------------------

  function placeholderRow(text) {
    var tr = document.createElement('tr');
    tr.className = 'placeholder';
    var td = document.createElement('td');
    td.colSpan = 6;
    td.innerHTML = text;
    tr.appendChild(td);
    return tr;
  }

  function cell(text, cls) {
    var td = document.createElement('td');
    if (cls) td.className = cls;
    td.textContent = text;
    return td;
  }

  function reasonText(code) {
    return tx('reason.' + code) === 'reason.' + code ? String(code) : tx('reason.' + code);
  }

  // What a run did to the row, else whether it is imported; under it, what the save left out.
  function drawBadge(badge, detail, row) {
    var kind = row.outcome || (row.messages === 0 ? 'empty' : row.imported ? 'imported' : 'new');
    badge.className = 'badge ' + kind;
    badge.innerHTML = tx('badge.' + kind);
    var lines = (row.missing || []).map(function (f) {
      return (f.format ? formatName(f.format) + ': ' : '') + reasonText(f.reason);
    });
    if (row.unrecorded) lines.push(fmt(tx('detail.unrecorded'), { reason: reasonText(row.unrecorded) }));
    detail.textContent = lines.join(' / ');
  }

  // The drawn row of each conversation id: a long run redraws thousands of rows one by one.
  var rowElements = new Map();

  function redrawRow(row) {
    var drawn = rowElements.get(row.id);
    if (!drawn) return;
    drawBadge(drawn.badge, drawn.detail, row);
    drawn.box.checked = !!row.checked;
  }

  function drawTable() {
    var body = $('rows');
    body.textContent = '';
    rowElements.clear();
    if (!state.rows.length) {
      body.appendChild(placeholderRow(tx(state.zipPath && !state.listFailed ? 'rows.empty' : 'rows.initial')));
      return;
    }
    state.rows.forEach(function (row) {
      var tr = document.createElement('tr');
      tr.dataset.id = row.id;
      var tdCheck = document.createElement('td');
      var box = document.createElement('input');
      box.type = 'checkbox';
      box.checked = !!row.checked;
      box.disabled = row.messages === 0;
      box.addEventListener('change', function () {
        row.checked = box.checked;
        updateCount();
      });
      tdCheck.appendChild(box);
      tr.appendChild(tdCheck);
      var title = cell(row.title);
      title.title = row.title;
      tr.appendChild(title);
      tr.appendChild(cell(String(row.messages), 'num'));
      tr.appendChild(cell(row.images ? String(row.images) : '', 'num'));
      // Without an update time the creation time stands in.
      tr.appendChild(cell(formatDate(typeof row.updated === 'number' ? row.updated : row.created), 'num'));
      var tdBadge = document.createElement('td');
      tdBadge.className = 'state';
      var badge = document.createElement('span');
      var detail = document.createElement('span');
      detail.className = 'detail';
      drawBadge(badge, detail, row);
      tdBadge.appendChild(badge);
      tdBadge.appendChild(detail);
      tr.appendChild(tdBadge);
      body.appendChild(tr);
      rowElements.set(row.id, { badge: badge, detail: detail, box: box });
    });
  }

  function drawEdition() {
    $('edition').innerHTML = state.rows.length || state.listed ? html('edition', { vendor: vendorLabel(VENDOR) }) : '';
  }

  // ---- count line and size estimate ------------------------------------------------------------

  function estimateBytes() {
    var formats = state.formats && state.formats.length ? state.formats : ['html'];
    var sizes = state.sizes;
    var textCost = 0, embed = 0, copy = 0;
    state.rows.forEach(function (row) {
      if (!row.checked) return;
      var fig = sizes && sizes.conversations ? sizes.conversations[row.id] : null;
      if (!fig) return;
      formats.forEach(function (f) {
        var cost = FORMAT_COST[f] || FORMAT_COST.html;
        textCost += cost[0] + (fig.text || 0) * cost[1];
      });
      embed += fig.embed || 0;
      copy += fig.copy || 0;
    });
    var unplaced = sizes && $('keepfiles').checked ? (sizes.unplaced || 0) : 0;
    return textCost + embed * Math.max(1, formats.length) * 1.33 + copy + unplaced;
  }

  function formatName(f) {
    if (f === 'html') return 'HTML';
    if (f === 'pdf') return 'PDF';
    if (f === 'md') return 'Markdown';
    if (f === 'txt') return tx('format.txt');
    return f;
  }

  function updateCount() {
    var ticked = state.rows.filter(function (r) { return r.checked; }).length;
    var line = html('count.selected', { n: ticked, total: state.rows.length });
    if (state.rows.length) {
      line += html('count.estimate', { size: formatSize(estimateBytes()) });
      if (state.formats && state.formats.length) {
        line += html('count.formats', { formats: state.formats.map(formatName).join(' + ') });
      }
    }
    $('count').innerHTML = state.rows.length || state.listed ? line : '';
    var unplaced = state.sizes ? state.sizes.unplaced || 0 : 0;
    $('unplacedsize').innerHTML = unplaced ? html('count.unplaced', { size: formatSize(unplaced) }) : '';
    $('start').disabled = state.running || ticked === 0;
  }

  // ---- reading an archive ---------------------------------------------------------------------

  // Other formats chosen in the settings change which conversations count as imported.
  function fetchFormats() {
    return getJson('formats').then(function (r) {
      if (r && r.ok && Array.isArray(r.formats)) {
        var changed = state.formats && state.formats.join(',') !== r.formats.join(',');
        state.formats = r.formats;
        updateCount();
        if (changed) return refreshImported();
      }
    }).catch(function () {});
  }

  // Re-reads the imported marks of the rows shown (the ticks stay as the user left them).
  function refreshImported() {
    var path = state.zipPath;
    if (!path || state.running || !state.rows.length) return Promise.resolve();
    return getJson('list', { zip: path }).then(function (r) {
      if (!r || !r.ok || !Array.isArray(r.conversations) || state.zipPath !== path || state.running) return;
      var imported = {};
      r.conversations.forEach(function (c) { imported[c.id] = !!c.imported; });
      state.rows.forEach(function (row) {
        if (Object.prototype.hasOwnProperty.call(imported, row.id)) row.imported = imported[row.id];
      });
      drawTable();
    });
  }

  function fetchSizes(path) {
    return getJson('sizes', { zip: path }).then(function (r) {
      if (r && r.ok && state.zipPath === path) {
        state.sizes = { conversations: r.conversations || {}, unplaced: r.unplaced || 0 };
        updateCount();
      }
    }).catch(function () {});
  }

  function readArchive(path) {
    state.zipPath = path;
    state.rows = [];
    state.listed = false;
    state.listFailed = false;
    state.sizes = null;
    state.result = null;
    drawTable();
    drawEdition();
    updateCount();
    setStatus('status.loading');
    return getJson('list', { zip: path }).catch(function (e) {
      return { ok: false, error: String(e && e.message || e) };
    }).then(function (r) {
      if (!r.ok) {
        state.listFailed = true;
        drawTable();
        if (r.error === 'wrong_vendor') {
          setStatus('handoff.progress', { vendor: vendorLabel(r.detected) }, true);
          return handoff(r.detected, path);
        }
        // Files the program recognises but cannot list get advice instead of an error code.
        if (ADVICE.indexOf(r.error) >= 0) {
          setStatus('error.' + r.error, { detail: r.detail || '' }, true);
          return null;
        }
        setStatus('error.read_failed', { error: r.error || tx('reason.unknown') }, true);
        return null;
      }
      state.listed = true;
      state.rows = (Array.isArray(r.conversations) ? r.conversations : []).map(function (row) {
        row.checked = !row.imported && row.messages > 0;
        return row;
      });
      drawEdition();
      drawTable();
      updateCount();
      setStatus('status.idle');
      return Promise.all([fetchSizes(path), fetchFormats()]);
    });
  }

  function handoff(kind, path) {
    var vendor = vendorLabel(kind);
    return postJson('handoff', { kind: kind, zip: path }).then(function (r) {
      if (r.ok && r.url) {
        window.location.replace(r.url);
        return;
      }
      if (r.error) {
        setStatus('handoff.failed', {}, true);
        return;
      }
      setStatusHtml(function () {
        var why = r.reason === 'not_installed'
          ? html('handoff.not_installed', { vendor: vendor })
          : html('handoff.failed_reason', { vendor: vendor, reason: r.reason || tx('reason.unknown') });
        return [html('handoff.this_zip', { vendor: vendor }) + ' ' + why, true];
      });
    }).catch(function () {
      setStatus('handoff.failed', {}, true);
    });
  }

  // ---- choosing an archive ----------------------------------------------------------------------

  function pick() {
    if (state.running) { refuseBusy(); return; }
    setStatus('status.picking');
    postJson('pick').then(function (r) {
      if (r.ok && r.path) {
        state.zipDisplay = baseName(r.path);
        drawZipName();
        return readArchive(r.path);
      }
      if (r.ok && r.reason === 'cancelled') {
        setStatus('status.pick_cancelled');
        return null;
      }
      setStatus('error.pick_window', { error: r.error || r.reason || tx('reason.unknown') }, true);
      return null;
    }).catch(function (e) {
      setStatus('error.pick_failed', { error: String(e && e.message || e) }, true);
    });
  }

  function upload(file) {
    var name = file.name;
    dropHtml(html('upload.progress', { name: name, percent: 0 }));
    var id = '';
    var chunk = DEFAULT_CHUNK;
    var sent = 0;
    function fail(key) { dropHtml(tx(key)); }
    function next() {
      if (sent >= file.size) {
        return postJson('upload/end', { id: id }).then(function (r) {
          if (!r.ok || !r.path) return fail('upload.end_failed');
          restoreDrop();
          state.zipDisplay = name;
          drawZipName();
          return readArchive(r.path);
        }, function () { fail('upload.end_failed'); });
      }
      var part = file.slice(sent, Math.min(file.size, sent + chunk));
      return postJson('upload/chunk', { id: id }, part, 'application/octet-stream').then(function (r) {
        if (!r.ok) return fail('upload.chunk_failed');
        sent += part.size;
        dropHtml(html('upload.progress', { name: name, percent: Math.floor(sent * 100 / file.size) }));
        return next();
      }, function () { fail('upload.chunk_failed'); });
    }
    return postJson('upload/begin', {}, JSON.stringify({ name: name, size: file.size }), 'application/json').then(function (r) {
      if (!r.ok || !r.upload_id) return fail('upload.begin_failed');
      id = r.upload_id;
      chunk = r.chunk_size > 0 ? r.chunk_size : DEFAULT_CHUNK;
      return next();
    }, function () { fail('upload.begin_failed'); });
  }

  function onDrop(ev) {
    ev.preventDefault();
    $('drop').classList.remove('over');
    if (state.running) { refuseBusy(); return; }
    var files = ev.dataTransfer && ev.dataTransfer.files;
    if (!files || !files.length) return;
    var file = files[0];
    // A JSON file is let through for the program to recognise an export's manifest.
    if (!/\.(zip|json)$/i.test(file.name)) {
      dropHtml(tx('drop.not_zip'));
      return;
    }
    upload(file);
  }

  // ---- the run (import_run.js) ---------------------------------------------------------------

  var run = KIVO_IMPORT_RUN({
    state: state, $: $, tx: tx, fmt: fmt, html: html, pad: pad, randomId: randomId,
    getJson: getJson, postJson: postJson, setStatus: setStatus, setStatusHtml: setStatusHtml,
    formatName: formatName, reasonText: reasonText,
    drawTable: drawTable, redrawRow: redrawRow, updateCount: updateCount,
    parserGlobal: PARSER_GLOBAL, parserEntry: PARSER_ENTRY,
    api: api, token: TOKEN, workerUrl: '/import/worker.js?token=' + encodeURIComponent(TOKEN)
  });
  var runImport = run.runImport;
  var cancelImport = run.cancelImport;
  var degradeWidgets = run.degradeWidgets;

  // ---- keeping in step with the program -----------------------------------------------------------

  function refreshTexts() {
    return getJson('texts').then(function (r) {
      if (!r || !r.ok || !r.texts || r.lang === state.lang) return;
      I18N = r.texts;
      document.documentElement.lang = r.lang;
      document.title = tx('title');
      Array.prototype.forEach.call(document.querySelectorAll('[data-t]'), function (el) {
        el.innerHTML = tx(el.getAttribute('data-t'));
      });
      drawZipName();
      drawEdition();
      drawTable();
      updateCount();
      if (!state.running) drawStatus();
      state.lang = r.lang;
    }).catch(function () {});
  }

  function clearAll() {
    if (state.running) return;
    state.rows = [];
    state.result = null;
    state.sizes = null;
    state.zipPath = '';
    state.zipDisplay = '';
    state.listed = false;
    state.listFailed = false;
    restoreDrop();
    drawZipName();
    drawEdition();
    drawTable();
    $('count').innerHTML = '';
    $('unplacedsize').innerHTML = '';
    $('start').disabled = true;
    $('bar').max = 1;
    $('bar').value = 0;
    setStatus('status.idle');
  }

  function tickRows(pred) {
    state.rows.forEach(function (row) { row.checked = row.messages > 0 && pred(row); });
    drawTable();
    updateCount();
  }

  function wire() {
    var drop = $('drop');
    drop.addEventListener('click', pick);
    drop.addEventListener('keydown', function (ev) {
      if (ev.key === 'Enter' || ev.key === ' ') {
        ev.preventDefault();
        pick();
      }
    });
    ['dragenter', 'dragover'].forEach(function (type) {
      drop.addEventListener(type, function (ev) {
        ev.preventDefault();
        drop.classList.add('over');
      });
    });
    drop.addEventListener('dragleave', function () { drop.classList.remove('over'); });
    drop.addEventListener('drop', function (ev) {
      ev.stopPropagation();
      onDrop(ev);
    });
    // A file dropped anywhere else must not make the browser leave the page.
    document.addEventListener('dragover', function (ev) { ev.preventDefault(); });
    document.addEventListener('drop', function (ev) { ev.preventDefault(); });

    $('clear').addEventListener('click', clearAll);
    $('settings').addEventListener('click', function () { postJson('settings').catch(function () {}); });
    $('all').addEventListener('click', function () { tickRows(function () { return true; }); });
    $('none').addEventListener('click', function () { tickRows(function () { return false; }); });
    $('unimported').addEventListener('click', function () { tickRows(function (r) { return !r.imported; }); });
    $('keepfiles').addEventListener('change', updateCount);
    $('start').addEventListener('click', runImport);
    $('cancel').addEventListener('click', cancelImport);

    setInterval(function () { postJson('ping').catch(function () {}); }, PING_MS);
    window.addEventListener('pagehide', function () {
      try {
        navigator.sendBeacon(apiUrl('closed'), new Blob(['{}'], { type: 'application/json' }));
      } catch (e) { /* the program notices the silence instead */ }
    });
    window.addEventListener('focus', function () {
      fetchFormats();
      refreshTexts();
    });
  }

  wire();
  drawZipName();
  var given = new URLSearchParams(window.location.search).get('zip');
  if (given) {
    state.zipDisplay = baseName(given);
    drawZipName();
    readArchive(given);
  }

  // For tests and diagnostics: read-only views of the page's state.
  window.KIVO_IMPORT_PAGE = {
    state: function () { return state; },
    degradeWidgets: degradeWidgets,
    estimateBytes: estimateBytes,
    formatSize: formatSize,
    fmt: fmt
  };
})();
