/*
 * Pure helpers shared by the content script and the service worker: message
 * list merging, image keys, payload size limits, envelopes. No DOM, no
 * chrome.* here, so node tests can load the file directly.
 */
(function (root) {
  'use strict';

  var LIMITS = {
    // Data URIs up to this many characters travel inside the snapshot; larger
    // images go by img_ref in their own "image" events.
    inlineImageMaxChars: 256 * 1024,
    // The extension never ships an image whose bytes exceed this.
    imageMaxBytes: 8 * 1024 * 1024,
    // The receiver refuses bodies above 16 MiB; stay well below it.
    bodyMaxChars: 12 * 1024 * 1024
  };

  function isObject(v) {
    return v !== null && typeof v === 'object' && !Array.isArray(v);
  }

  // 32-bit FNV-1a, twice with different seeds, so keys of web images are
  // stable across reads of the same page without needing crypto.
  function hashText(text) {
    var s = String(text);
    var h1 = 0x811c9dc5;
    var h2 = 0x01000193 ^ 0x5bd1e995;
    for (var i = 0; i < s.length; i++) {
      var c = s.charCodeAt(i);
      h1 = Math.imul(h1 ^ c, 0x01000193) >>> 0;
      h2 = Math.imul(h2 ^ c, 0x5bd1e995) >>> 0;
    }
    return ('00000000' + h1.toString(16)).slice(-8) + ('00000000' + h2.toString(16)).slice(-8);
  }

  function normalizeAssetId(pointer) {
    var s = pointer === null || pointer === undefined ? '' : String(pointer);
    // Shared conversations add "?shared_conversation_id=…": the id ends before it.
    s = s.replace(/[?#][\s\S]*$/, '');
    var slash = s.lastIndexOf('/');
    if (slash >= 0) s = s.slice(slash + 1);
    if (s.slice(-4) === '.dat') s = s.slice(0, -4);
    if (s.indexOf('file-') === 0) s = 'file_' + s.slice(5);
    return s;
  }

  // The service's own image URLs carry the asset id ("?id=file_…" or a
  // "/file-…" path segment); using it as the key lets page images and API
  // image blocks meet. Other addresses get a hash of the address.
  function imgRefFromSrc(src) {
    var s = typeof src === 'string' ? src.trim() : '';
    if (!s) return '';
    if (/^data:/i.test(s)) return 'img_' + hashText(s.slice(0, 4096) + ':' + s.length);
    var q = /[?&]id=(file[-_][A-Za-z0-9]+)/.exec(s);
    if (q) return normalizeAssetId(q[1]);
    var p = /\/(file[-_][A-Za-z0-9]{6,})(?:[\/?#.]|$)/.exec(s);
    if (p) return normalizeAssetId(p[1]);
    return 'img_' + hashText(s);
  }

  // Merge a fresh reading into an accumulated list (the page only renders
  // part of a long conversation). Known messages are replaced in place, since
  // a streaming answer grows; a new one goes after the last known message
  // that preceded it in the fresh reading, or before the first known one that
  // follows it. Messages without an id take the slot after the anchor when
  // that slot is also id-less with the same role.
  function mergeMessageLists(base, incoming) {
    var out = Array.isArray(base) ? base.slice() : [];
    var list = Array.isArray(incoming) ? incoming.filter(Boolean) : [];
    var pos = {};
    out.forEach(function (m, i) { if (m && m.msg_id) pos[m.msg_id] = i; });
    var anchor = -1;
    list.forEach(function (m, idx) {
      if (m.msg_id && pos[m.msg_id] !== undefined) {
        anchor = pos[m.msg_id];
        out[anchor] = m;
        return;
      }
      if (!m.msg_id) {
        var next = out[anchor + 1];
        if (next && !next.msg_id && next.role === m.role) {
          anchor += 1;
          out[anchor] = m;
          return;
        }
      }
      var at = anchor + 1;
      if (anchor < 0) {
        at = out.length;
        for (var j = idx + 1; j < list.length; j++) {
          if (list[j].msg_id && pos[list[j].msg_id] !== undefined) { at = pos[list[j].msg_id]; break; }
        }
      }
      out.splice(at, 0, m);
      Object.keys(pos).forEach(function (k) { if (pos[k] >= at) pos[k] += 1; });
      if (m.msg_id) pos[m.msg_id] = at;
      anchor = at;
    });
    return out;
  }

  function countImageBlocks(messages) {
    var n = 0;
    (messages || []).forEach(function (m) {
      if (m && Array.isArray(m.image_blocks)) n += m.image_blocks.length;
    });
    return n;
  }

  // Move image data out of the snapshot until it fits: first everything above
  // the inline limit, then the largest remaining ones while the whole body is
  // still too big. Every moved block keeps (or gets) an img_ref, and the
  // returned list carries the data for the separate "image" events.
  function splitImagesForPost(messages, opts) {
    var o = opts || {};
    var inlineMax = o.inlineMaxChars || LIMITS.inlineImageMaxChars;
    var bodyMax = o.bodyMaxChars || LIMITS.bodyMaxChars;
    var moved = [];
    var byKey = {};
    var blocks = [];
    (messages || []).forEach(function (m) {
      (m && Array.isArray(m.image_blocks) ? m.image_blocks : []).forEach(function (b) {
        if (isObject(b) && typeof b.data_uri === 'string' && b.data_uri) blocks.push(b);
      });
    });
    function move(b) {
      if (!b.img_ref) b.img_ref = imgRefFromSrc(b.src || b.data_uri);
      if (!byKey[b.img_ref]) {
        byKey[b.img_ref] = true;
        moved.push({ key: b.img_ref, data_uri: b.data_uri });
      }
      b.data_uri = '';
    }
    blocks.forEach(function (b) { if (b.data_uri.length > inlineMax) move(b); });
    var size = estimateJsonChars(messages);
    if (size > bodyMax) {
      blocks.filter(function (b) { return b.data_uri; })
        .sort(function (a, b) { return b.data_uri.length - a.data_uri.length; })
        .forEach(function (b) {
          if (size <= bodyMax) return;
          size -= b.data_uri.length;
          move(b);
        });
    }
    return moved;
  }

  function estimateJsonChars(value) {
    try { return JSON.stringify(value).length; } catch (e) { return 0; }
  }

  function base64Utf8(text) {
    var s = String(text);
    if (typeof Buffer !== 'undefined' && typeof btoa === 'undefined') return Buffer.from(s, 'utf8').toString('base64');
    var bytes = new TextEncoder().encode(s);
    var bin = '';
    for (var i = 0; i < bytes.length; i += 0x8000) {
      bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(bin);
  }

  function productsMarker(items) {
    var list = (items || []).filter(isObject);
    return list.length ? '[[KIVO_PRODUCTS:' + base64Utf8(JSON.stringify(list)) + ']]' : '';
  }

  function chartMarker(chart) {
    if (!isObject(chart) || !Array.isArray(chart.cats) || !chart.cats.length || !Array.isArray(chart.series) || !chart.series.length) return '';
    return '[[KIVO_CHART:' + base64Utf8(JSON.stringify(chart)) + ']]';
  }

  function captionMarker(text) {
    var t = String(text || '').replace(/[\[\]]/g, '').replace(/[\r\n]+/g, ' ').trim();
    return t ? '[[KIVO_IMGCAP:' + t + ']]' : '';
  }

  // A pipe table the renderers recognise: header, "---" separator, rows
  // padded or cut to the header's width, "|" inside a cell escaped.
  function pipeTable(rows) {
    var clean = (rows || []).filter(function (r) { return Array.isArray(r) && r.length; });
    if (!clean.length) return '';
    var width = Math.max(2, clean[0].length);
    function cell(c) {
      return String(c === null || c === undefined ? '' : c)
        .replace(/\r?\n+/g, ' ').replace(/\\\|/g, '|').replace(/\|/g, '\\|').trim();
    }
    function line(r) {
      var cells = [];
      for (var i = 0; i < width; i++) cells.push(cell(r[i]));
      return '| ' + cells.join(' | ') + ' |';
    }
    var sep = [];
    for (var i = 0; i < width; i++) sep.push('---');
    var out = [line(clean[0]), '| ' + sep.join(' | ') + ' |'];
    for (var j = 1; j < clean.length; j++) out.push(line(clean[j]));
    return out.join('\n');
  }

  function withTimeout(promise, ms) {
    return new Promise(function (resolve, reject) {
      var timer = setTimeout(function () { reject(new Error('timeout')); }, ms);
      Promise.resolve(promise).then(function (v) { clearTimeout(timer); resolve(v); }, function (e) { clearTimeout(timer); reject(e); });
    });
  }

  function sniffImageType(bytes) {
    var b = bytes;
    if (b.length >= 8 && b[0] === 0x89 && b[1] === 0x50 && b[2] === 0x4e && b[3] === 0x47) return 'image/png';
    if (b.length >= 3 && b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff) return 'image/jpeg';
    if (b.length >= 6 && b[0] === 0x47 && b[1] === 0x49 && b[2] === 0x46) return 'image/gif';
    if (b.length >= 12 && b[0] === 0x52 && b[1] === 0x49 && b[8] === 0x57 && b[9] === 0x45) return 'image/webp';
    if (b.length >= 2 && b[0] === 0x42 && b[1] === 0x4d) return 'image/bmp';
    return '';
  }

  // Fetched bytes as a data URI, typed by their content (an SVG by its
  // address); null for nothing, too much, or what is no picture.
  function imageDataUri(buffer, src) {
    if (!buffer || !buffer.byteLength || buffer.byteLength > LIMITS.imageMaxBytes) return null;
    var bytes = new Uint8Array(buffer);
    var type = sniffImageType(bytes.subarray(0, 16));
    if (!type && /\.svg(?:[?#]|$)/i.test(String(src || ''))) type = 'image/svg+xml';
    if (!type) return null;
    var bin = '';
    for (var i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return 'data:' + type + ';base64,' + btoa(bin);
  }

  // Whether an address is covered by one of the manifest's host permission
  // patterns ("https://host/*", "https://*.host/*").
  function hostPermitted(url, patterns) {
    var u;
    try { u = new URL(url); } catch (e) { return false; }
    return (patterns || []).some(function (p) {
      var m = /^(https?|\*):\/\/(\*\.)?([^\/]+)\//.exec(String(p));
      if (!m || (m[1] !== '*' && m[1] + ':' !== u.protocol)) return false;
      return m[2] ? (u.hostname === m[3] || u.hostname.slice(-m[3].length - 1) === '.' + m[3]) : u.hostname === m[3];
    });
  }

  // Seconds to wait from a Retry-After header (seconds or an HTTP date); 0 when absent or unreadable.
  function retryAfterSeconds(value) {
    var v = String(value || '').trim();
    if (!v) return 0;
    if (/^\d+$/.test(v)) return Number(v);
    var at = Date.parse(v);
    return isNaN(at) ? 0 : Math.max(0, Math.ceil((at - Date.now()) / 1000));
  }

  function isTruthyFlag(v) {
    return ['1', 'true', 'yes', 'on'].indexOf(String(v || '').trim().toLowerCase()) >= 0;
  }

  var api = {
    LIMITS: LIMITS,
    hashText: hashText,
    normalizeAssetId: normalizeAssetId,
    imgRefFromSrc: imgRefFromSrc,
    mergeMessageLists: mergeMessageLists,
    countImageBlocks: countImageBlocks,
    splitImagesForPost: splitImagesForPost,
    estimateJsonChars: estimateJsonChars,
    base64Utf8: base64Utf8,
    productsMarker: productsMarker,
    chartMarker: chartMarker,
    captionMarker: captionMarker,
    pipeTable: pipeTable,
    isTruthyFlag: isTruthyFlag,
    imageDataUri: imageDataUri,
    hostPermitted: hostPermitted,
    retryAfterSeconds: retryAfterSeconds,
    withTimeout: withTimeout
  };

  root.KIVO_CAPTURE_UTILS = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);
