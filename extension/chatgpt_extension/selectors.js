/*
 * Every fact about the chat service's page that the extension relies on:
 * CSS selectors, attribute names, text patterns, URL shapes and API paths.
 * When the service changes its markup, this is the only file to edit.
 *
 * Selector values are CSS selector lists; where several shapes have existed
 * they are listed together, newest first. Entries marked "guess" have no
 * observed markup behind them yet: confirm them against the live page.
 */
(function (root) {
  'use strict';

  var SELECTORS = {
    // Thread skeleton
    main: 'main#main, main',
    thread: '#thread, [data-testid="conversation-thread"]',
    turn: 'section[data-testid^="conversation-turn-"], article[data-testid^="conversation-turn-"]',
    turnRoleAttr: 'data-turn',
    message: '[data-message-author-role]',
    messageRoleAttr: 'data-message-author-role',
    messageIdAttr: 'data-message-id',
    userText: '.whitespace-pre-wrap',
    assistantBody: '.markdown',
    // Present while an answer is still being written.
    streaming: '.result-streaming, [data-testid="stop-button"]',

    // Page furniture never read as content
    skip: [
      'button',
      '.sr-only',
      '[role="group"][aria-label]',
      '.katex-html',
      'script',
      'style',
      'template',
      '[data-kivo-widget]'
    ].join(', '),

    // Code blocks: a header with the language label, then either CodeMirror
    // lines (2026) or a <code class="language-…"> element (before).
    codeBlock: 'pre',
    codeHeader: '.sticky, [class*="sticky"]',
    codeLines: '.cm-content .cm-line',
    codeContent: '.cm-content',
    codeElement: 'code',
    codeLanguageClass: /(?:^|\s)language-([\w#+.-]+)/,

    // KaTeX: the TeX source sits in a MathML annotation; display math is
    // wrapped once more. Some builds expose the source on an ancestor.
    math: '.katex',
    mathDisplay: '.katex-display',
    mathAnnotation: 'annotation[encoding="application/x-tex"]',
    mathSourceAttr: 'data-math-source',

    // Citation pills: a link holding a favicon and a short label.
    citationFavicon: 'img[src*="favicons"], img[src*="/s2/favicons"]',

    // Images. Uploads sit beside the message node inside the turn.
    image: 'img',
    imageIgnore: 'img[src*="favicons"], img[width="16"], img[height="16"], button img, [role="button"] img',
    generatedImageAlt: /^(?:generated image|生成された画像)\s*[:：-]?\s*/i,
    generatedImageContainer: '[data-testid="image-gen-result"], [data-testid*="generated-image"]', // guess
    imageCaption: 'figcaption',
    imageCaptionAttr: 'data-source-credit', // guess

    // Shopping products (guess: no public markup facts yet)
    productList: '[data-testid="product-carousel"], [data-testid="products"]',
    productCard: '[data-testid="product-card"]',
    productHeroAttr: 'data-variant',
    productFields: {
      t: '[data-testid="product-title"]',
      p: '[data-testid="product-price"]',
      m: '[data-testid="product-merchant"]',
      r: '[data-testid="product-rating"]',
      n: '[data-testid="product-reviews"]',
      c: '[data-testid="product-description"]'
    },

    // Charts (guess): a container with the chart's data table and its drawing.
    chart: '[data-testid="chart-container"], figure[data-chart]',
    chartTitle: '[data-testid="chart-title"], figcaption',
    chartDescription: '[data-testid="chart-description"]',
    chartTable: 'table',
    chartDrawing: 'svg',

    // Page states
    composer: '#prompt-textarea, [data-testid="composer"], form textarea',
    loginButton: '[data-testid="login-button"], a[href*="/auth/login"]',
    loginForm: 'form[action*="/auth/login"], input[name="username"], [data-testid="login-form"]',
    profileButton: '[data-testid="accounts-profile-button"]',
    challenge: [
      'iframe[src*="challenges.cloudflare.com"]',
      'iframe[title*="Cloudflare security challenge"]',
      '#challenge-form',
      '#challenge-stage',
      '#cf-challenge-running',
      'script[src*="/cdn-cgi/challenge-platform"]'
    ].join(', '),
    challengeTitle: /^(?:just a moment|verify you are human|attention required)/i,

    // Title and project
    titleSuffix: /\s*[-|–—]\s*ChatGPT\s*$/i,
    genericTitles: ['chatgpt', 'new chat', '新しいチャット', 'new conversation'],
    sidebarConversationLink: 'nav a[href$="/c/{id}"], a[href$="/c/{id}"]',
    projectLink: 'a[href^="/g/{project}"]',
    projectTitle: '[data-testid="project-title"]', // guess

    // Theme of the page: the service toggles these classes on <html>.
    darkThemeClass: 'dark',
    lightThemeClass: 'light'
  };

  var URLS = {
    hosts: ['chatgpt.com', 'chat.openai.com'],
    conversation: /^\/(?:g\/[^\/]+\/)?c\/([0-9a-zA-Z-]{8,})\/?$/,
    share: /^\/share\/([0-9a-zA-Z-]{8,})(?:\/continue)?\/?$/,
    groupChat: /^\/gg\/(?:v\/)?([0-9a-f]{32})\/?$/,
    project: /^\/g\/(g-p-[0-9a-f]{32})(-[^\/]*)?(?:\/|$)/,
    projectHome: /^\/g\/g-p-[0-9a-f]{32}[^\/]*\/project\/?$/,
    gptHome: /^\/g\/g-[A-Za-z0-9]+[^\/]*\/?$/,
    home: /^\/?$/,
    auth: /^\/(?:auth|log-in|login)(?:\/|$)/,
    temporaryChatParam: 'temporary-chat',
    apiSession: '/api/auth/session',
    apiConversation: '/backend-api/conversation/',
    apiFileDownload: '/backend-api/files/download/',
    accountCookie: '_account' // guess: workspace id sent as ChatGPT-Account-Id
  };

  var api = { SELECTORS: SELECTORS, URLS: URLS };
  root.KIVO_SELECTORS = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);
