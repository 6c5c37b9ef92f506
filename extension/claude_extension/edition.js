/*
 * What makes this folder the Claude edition of the shared extension code:
 * loaded first by the worker and by the content scripts.
 */
(function (root) {
  'use strict';

  var api = {
    kind: 'claude',
    displayName: 'KIVO for Claude',
    serviceName: 'Claude',
    nativeHostName: 'com.kivo.claude_nmh',
    defaultPort: 32112,
    serviceOrigins: ['https://claude.ai'],
    urlPatterns: ['https://claude.ai/*'],
    glyphColor: '#c96442'
  };
  root.KIVO_EDITION = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);
