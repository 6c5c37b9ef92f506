/*
 * What makes this folder the Gemini edition of the shared extension code:
 * loaded first by the worker and by the content scripts.
 */
(function (root) {
  'use strict';

  var api = {
    kind: 'gemini',
    displayName: 'KIVO for Gemini',
    serviceName: 'Gemini',
    nativeHostName: 'com.kivo.gemini_nmh',
    defaultPort: 32113,
    serviceOrigins: ['https://gemini.google.com'],
    urlPatterns: ['https://gemini.google.com/*'],
    glyphColor: '#4285f4'
  };
  root.KIVO_EDITION = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);
