/*
 * The pictures of message records as data URIs: fetched with the page's
 * credentials (asking the edition's conversation_api.js for an address where
 * a block has none), sniffed, and kept in a bounded cache for later
 * snapshots of the page. Used by content.js.
 */
(function (root) {
  'use strict';

  var U = root.KIVO_CAPTURE_UTILS;
  var A = root.KIVO_CONVERSATION_API;
  var withTimeout = U.withTimeout;

  var TIMING = {
    imageTimeoutMs: 8000,
    imageRetryMs: 30000
  };
  var IMAGE_CONCURRENCY = 4;
  // Fetched images are kept for later snapshots of the same page, within a
  // bound: a long chat with many pictures must not grow the tab without end.
  var IMAGE_CACHE_MAX_CHARS = 96 * 1024 * 1024;

  var imageCache = new Map(); // img_ref -> { uri, at, failed }, oldest first
  var imageCacheChars = 0;
  var inflight = new Map(); // img_ref -> Promise<uri|null>

  // Pictures on another origin that the manifest's host permissions cover
  // (Gemini's lh3.googleusercontent.com) are fetched by the service worker:
  // a content script's own request to them is refused by CORS.
  function byWorker(src) {
    if (!/^https:/i.test(src) || src.indexOf(location.origin + '/') === 0) return false;
    var hosts = [];
    try { hosts = chrome.runtime.getManifest().host_permissions || []; } catch (e) { hosts = []; }
    return U.hostPermitted(src, hosts.filter(function (h) { return !/^http:\/\/127\.0\.0\.1\//.test(h); }));
  }

  function fetchByWorker(src) {
    return withTimeout(new Promise(function (resolve) {
      chrome.runtime.sendMessage({ type: 'fetch_image', url: src }, function (resp) {
        void chrome.runtime.lastError;
        resolve(resp && resp.ok && typeof resp.data_uri === 'string' ? resp.data_uri : null);
      });
    }), TIMING.imageTimeoutMs + 1000).catch(function () { return null; });
  }

  function fetchImage(src) {
    if (!/^(https?:|blob:)/i.test(src)) return Promise.resolve(null);
    if (byWorker(src)) return fetchByWorker(src);
    return withTimeout(fetch(src, { credentials: 'include' }), TIMING.imageTimeoutMs)
      .then(function (r) { return r.ok ? r.arrayBuffer() : null; })
      .then(function (buf) { return U.imageDataUri(buf, src); })
      .catch(function () { return null; });
  }

  function loadImage(block, conversationId) {
    var key = block.img_ref;
    var cached = imageCache.get(key);
    if (cached && cached.uri) return Promise.resolve(cached.uri);
    if (cached && cached.failed && Date.now() - cached.at < TIMING.imageRetryMs) return Promise.resolve(null);
    if (inflight.has(key)) return inflight.get(key);
    var p = (block.src ? Promise.resolve(block.src) : A.imageAddress(block, conversationId))
      .then(function (src) {
        if (src && !block.src && /^https?:/.test(src) && src.indexOf(location.origin) === 0) block.src = src;
        return src ? fetchImage(src) : null;
      })
      .then(function (uri) {
        cacheImage(key, uri);
        inflight.delete(key);
        return uri;
      });
    inflight.set(key, p);
    return p;
  }

  function cacheImage(key, uri) {
    var old = imageCache.get(key);
    if (old && old.uri) imageCacheChars -= old.uri.length;
    imageCache.delete(key);
    imageCache.set(key, uri ? { uri: uri, at: Date.now() } : { failed: true, at: Date.now() });
    if (uri) imageCacheChars += uri.length;
    var it = imageCache.keys();
    while (imageCacheChars > IMAGE_CACHE_MAX_CHARS) {
      var k = it.next();
      if (k.done) break;
      var e = imageCache.get(k.value);
      if (e && e.uri) imageCacheChars -= e.uri.length;
      imageCache.delete(k.value);
    }
  }

  function pendingBlocks(messages) {
    var out = [];
    messages.forEach(function (m) {
      (m.image_blocks || []).forEach(function (b) {
        if (b.data_uri || b.inline) return;
        if (!b.img_ref) b.img_ref = U.imgRefFromSrc(b.src);
        if (b.img_ref) out.push(b);
      });
    });
    return out;
  }

  // With a budget, wait for the images (a save); without one, use what is
  // cached and hand the rest to `onLate(key, dataUri)` as they arrive.
  function resolveImages(messages, budgetMs, conversationId, onLate) {
    var blocks = pendingBlocks(messages);
    blocks.forEach(function (b) {
      var c = imageCache.get(b.img_ref);
      if (c && c.uri) b.data_uri = c.uri;
    });
    var todo = blocks.filter(function (b) { return !b.data_uri; });
    if (!todo.length) return Promise.resolve();
    if (!budgetMs) {
      todo.forEach(function (b) {
        loadImage(b, conversationId).then(function (uri) {
          if (uri) onLate(b.img_ref, uri);
        });
      });
      return Promise.resolve();
    }
    var deadline = Date.now() + budgetMs;
    var queue = todo.slice();
    function worker() {
      var b = queue.shift();
      if (!b || Date.now() > deadline) return Promise.resolve();
      return loadImage(b, conversationId).then(function (uri) {
        if (uri) b.data_uri = uri;
        return worker();
      });
    }
    var workers = [];
    for (var i = 0; i < IMAGE_CONCURRENCY; i++) workers.push(worker());
    return withTimeout(Promise.all(workers), budgetMs + 500).catch(function () {}).then(function () {
      // Blocks whose fetch finished after the deadline still get their data.
      blocks.forEach(function (b) {
        var c = imageCache.get(b.img_ref);
        if (!b.data_uri && c && c.uri) b.data_uri = c.uri;
      });
    });
  }

  var api = {
    resolveImages: resolveImages
  };
  root.KIVO_IMAGE_FETCH = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);
