// The import page's worker: loads KaTeX and the edition's parser from the program and prepares
// batches (fetch, convert, write as JSON) so the page's own thread only keeps the table current.
// Messages: {type: 'init', token, parserGlobal, parserEntry, katex} -> {type: 'ready', ok, error?};
// {type: 'prepare', seq, request} -> {type: 'prepared', seq, batch} (see KIVO_IMPORT_CONVERT).
(function () {
  'use strict';

  var converter = null;

  function init(msg) {
    var api = KIVO_IMPORT_API(msg.token);
    var q = '?token=' + encodeURIComponent(msg.token);
    try {
      // KaTeX first: the parser looks for it when it loads. Without it formulas stay TeX, which
      // is what the page does too when the program has none; if the page has it, so must we.
      try {
        importScripts('/import/katex.js' + q);
      } catch (e) {
        if (msg.katex) throw e;
      }
      importScripts('/import/parser.js' + q);
      converter = KIVO_IMPORT_CONVERT({ root: self, parserGlobal: msg.parserGlobal, parserEntry: msg.parserEntry, api: api });
      if (!converter.parser()) throw new Error('parser_missing');
      self.postMessage({ type: 'ready', ok: true });
    } catch (e) {
      converter = null;
      self.postMessage({ type: 'ready', ok: false, error: String((e && e.message) || e) });
    }
  }

  self.onmessage = function (ev) {
    var msg = ev.data || {};
    if (msg.type === 'init') { init(msg); return; }
    if (msg.type !== 'prepare' || !converter) return;
    converter.prepareBatch(msg.request).then(function (batch) {
      self.postMessage({ type: 'prepared', seq: msg.seq, batch: batch });
    }, function (e) {
      self.postMessage({ type: 'prepared', seq: msg.seq, error: String((e && e.message) || e) });
    });
  };
})();
