/*
 * What the page reader's files share: the reader's version, node types, block
 * tags and guarded DOM queries that return nothing instead of throwing on a
 * selector the browser does not know.
 */
(function (root) {
  'use strict';

  var READER_VERSION = '1.1.0';

  var ELEMENT = 1;
  var TEXT = 3;
  var BLOCK_TAGS = {
    P: 1, DIV: 1, SECTION: 1, ARTICLE: 1, HEADER: 1, FOOTER: 1, MAIN: 1, ASIDE: 1, NAV: 1,
    H1: 1, H2: 1, H3: 1, H4: 1, H5: 1, H6: 1, UL: 1, OL: 1, PRE: 1, BLOCKQUOTE: 1,
    TABLE: 1, HR: 1, FIGURE: 1, DETAILS: 1, SUMMARY: 1, DL: 1, DT: 1, DD: 1, FORM: 1
  };

  function first(scope, sel) {
    try { return scope ? scope.querySelector(sel) : null; } catch (e) { return null; }
  }

  function all(scope, sel) {
    try { return scope ? Array.prototype.slice.call(scope.querySelectorAll(sel)) : []; } catch (e) { return []; }
  }

  function matches(el, sel) {
    try { return !!el && el.nodeType === ELEMENT && el.matches(sel); } catch (e) { return false; }
  }

  function fill(template, values) {
    return template.replace(/\{(\w+)\}/g, function (all_, k) {
      return String(values[k] || '').replace(/["\\]/g, '\\$&');
    });
  }

  // Elements matching `sel` inside `el` (el itself included) that have no
  // such ancestor below `el`.
  function outermost(el, sel) {
    var found = matches(el, sel) ? [el] : all(el, sel);
    return found.filter(function (x) {
      for (var p = x.parentElement; p && p !== el; p = p.parentElement) if (matches(p, sel)) return false;
      return true;
    });
  }

  function inside(el, containers) {
    return containers.some(function (c) { return c !== el && c.contains(el); });
  }

  function textOf(el) {
    return el ? String(el.textContent || '').replace(/\s+/g, ' ').trim() : '';
  }

  var api = {
    READER_VERSION: READER_VERSION,
    ELEMENT: ELEMENT,
    TEXT: TEXT,
    BLOCK_TAGS: BLOCK_TAGS,
    first: first,
    all: all,
    matches: matches,
    fill: fill,
    outermost: outermost,
    inside: inside,
    textOf: textOf
  };
  root.KIVO_PAGE_DOM = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);
