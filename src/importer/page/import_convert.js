// Preparing a batch of the import: the stored conversations are fetched from the program, each is
// converted by the edition's parser and its save item written out as JSON. The same code runs in
// the import page's worker (import_worker.js) and, when the parser cannot run there, on the page.
// `env`: root (the global holding the parser), parserGlobal, parserEntry, api (KIVO_IMPORT_API).

// Requests to the program's import routes, with the page's token.
var KIVO_IMPORT_API = function (token) {
  'use strict';

  function apiUrl(route, params) {
    var q = '?token=' + encodeURIComponent(token);
    Object.keys(params || {}).forEach(function (k) { q += '&' + k + '=' + encodeURIComponent(params[k]); });
    return '/import/api/' + route + q;
  }

  function answer(response) {
    return response.json().catch(function () { return null; }).then(function (body) {
      if (body && typeof body === 'object') return body;
      return { ok: false, error: 'http_' + response.status };
    });
  }

  function getJson(route, params) {
    return fetch(apiUrl(route, params), { cache: 'no-store' }).then(answer);
  }

  function postJson(route, params, body, type) {
    var init = { method: 'POST', cache: 'no-store' };
    if (body !== undefined) {
      init.body = body;
      init.headers = { 'Content-Type': type || 'application/json' };
    }
    return fetch(apiUrl(route, params), init).then(answer);
  }

  return { apiUrl: apiUrl, getJson: getJson, postJson: postJson };
};

var KIVO_IMPORT_CONVERT = function (env) {
  'use strict';

  var SVG_URI = /^data:image\/svg\+xml[;,]/i;
  // Drawing an SVG needs a document (an image element and a canvas); a worker has none.
  var CAN_DRAW = typeof document !== 'undefined' && typeof Image !== 'undefined';

  function parser() {
    var p = env.root[env.parserGlobal];
    return p && typeof p[env.parserEntry] === 'function' ? p : null;
  }

  // Visuals only the extension can draw become a short label in the text. `texts` holds the
  // page's wording: {labeled: '... {title} ...', generic: '...'}.
  function degradeWidgets(messages, texts) {
    messages.forEach(function (m) {
      if (!m || typeof m !== 'object') return;
      var pending = Array.isArray(m._pl115pending) ? m._pl115pending : [];
      if (typeof m.text === 'string') {
        var text = m.text;
        pending.forEach(function (entry, i) {
          var title = entry && typeof entry.title === 'string' ? entry.title.trim() : '';
          var label = title ? texts.labeled.replace(/\{title\}/g, function () { return title; }) : texts.generic;
          text = text.split('[[KIVO_WIDGET_' + i + ']]').join('[' + label + ']');
        });
        text = text.replace(/\[\[KIVO_WIDGET_\d+\]\]/g, '[' + texts.generic + ']');
        m.text = text;
      }
      delete m._pl115pending;
    });
    return messages;
  }

  function hasSvgImages(messages) {
    return messages.some(function (m) {
      return m && Array.isArray(m.image_blocks) && m.image_blocks.some(function (b) {
        return b && typeof b.data_uri === 'string' && SVG_URI.test(b.data_uri);
      });
    });
  }

  // The parser turns one stored conversation into the message records KIVO saves.
  function convert(conversation, texts) {
    var p = parser();
    if (!p) throw new Error('parser_missing');
    // A parser that takes the parsed object is spared writing it out and reading it back.
    var messages = p[env.parserEntry](p.acceptsParsedObjects === true ? conversation : JSON.stringify(conversation));
    if (!Array.isArray(messages) || !messages.length) throw new Error('parse_empty');
    degradeWidgets(messages, texts);
    return messages;
  }

  // SVG images become PNG where a document can draw them (see `prepareBatch`).
  function rasterize(messages) {
    var p = parser();
    if (!p || typeof p.rasterizeSvgBlocks !== 'function' || !hasSvgImages(messages)) return Promise.resolve(messages);
    return Promise.resolve(p.rasterizeSvgBlocks(messages)).then(function () { return messages; });
  }

  function saveItem(row, messages) {
    return {
      id: row.id,
      title: row.title,
      updated: typeof row.updated === 'number' ? row.updated : null,
      created: typeof row.created === 'number' ? row.created : null,
      messages: messages,
      // The list names the address; "" for a conversation that has none on the service.
      url: typeof row.url === 'string' ? row.url : ''
    };
  }

  // request: {zip, force, rows: [{id, title, updated, created, url}], texts}. Resolves to
  // {items, decided, fetchMs, convertMs}: items in the rows' order, each {id, text} (the save
  // item as JSON) or, where SVG images need a document to be drawn and there is none, {id, item}
  // for the page to finish; decided maps the ids settled without saving ({skipped} or {failed}).
  // Conversations already saved in every format come back "skipped" without being read.
  function prepareBatch(request) {
    var rows = request.rows;
    var fetchStart = performance.now();
    var ids = JSON.stringify({ zip: request.zip, ids: rows.map(function (r) { return r.id; }), force: request.force });
    return env.api.postJson('conversations', {}, ids, 'application/json').then(function (c) {
      if (!c.ok || !Array.isArray(c.conversations)) throw new Error(c.error || 'conversation_failed');
      return c;
    }).then(function (c) {
      var convertStart = performance.now();
      var byId = {};
      c.conversations.forEach(function (entry) { if (entry && typeof entry.id === 'string') byId[entry.id] = entry; });
      c = null;
      var decided = {};
      var items = rows.map(function (row) {
        var entry = byId[row.id];
        byId[row.id] = null;  // each conversation's source can go once it is converted
        if (entry && entry.skipped) { decided[row.id] = { skipped: true }; return null; }
        if (!entry || !entry.conversation) { decided[row.id] = { failed: true }; return null; }
        // A conversation the parser refuses (or finds empty) fails alone; a throw here would
        // otherwise take the whole batch with it.
        try {
          var messages = convert(entry.conversation, request.texts);
          if (!CAN_DRAW && hasSvgImages(messages)) return { id: row.id, item: saveItem(row, messages) };
          return rasterize(messages).then(function (drawn) {
            return { id: row.id, text: JSON.stringify(saveItem(row, drawn)) };
          }, function () {
            decided[row.id] = { failed: true };
            return null;
          });
        } catch (e) {
          decided[row.id] = { failed: true };
          return null;
        }
      });
      return Promise.all(items).then(function (ready) {
        return {
          items: ready.filter(Boolean),
          decided: decided,
          fetchMs: convertStart - fetchStart,
          convertMs: performance.now() - convertStart
        };
      });
    }, function () {
      var decided = {};
      rows.forEach(function (row) { decided[row.id] = { failed: true }; });
      return { items: [], decided: decided, fetchMs: performance.now() - fetchStart, convertMs: 0 };
    });
  }

  // The page's half for items a worker handed over: draw their SVG images, write them as JSON.
  function finishItem(entry) {
    if (typeof entry.text === 'string') return Promise.resolve(entry);
    return rasterize(entry.item.messages).then(function () {
      return { id: entry.id, text: JSON.stringify(entry.item) };
    });
  }

  return { prepareBatch: prepareBatch, finishItem: finishItem, degradeWidgets: degradeWidgets, parser: parser };
};
