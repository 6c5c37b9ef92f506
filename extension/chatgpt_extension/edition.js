/*
 * What makes this folder the ChatGPT edition of the shared extension code:
 * loaded first by the worker and by the content scripts.
 */
(function (root) {
  'use strict';

  var api = {
    kind: 'chatgpt',
    displayName: 'KIVO for ChatGPT',
    serviceName: 'ChatGPT',
    nativeHostName: 'com.kivo.chatgpt_nmh',
    defaultPort: 32111,
    serviceOrigins: ['https://chatgpt.com', 'https://chat.openai.com'],
    urlPatterns: ['https://chatgpt.com/*', 'https://chat.openai.com/*'],
    glyphColor: '#10a37f'
  };
  root.KIVO_EDITION = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);
