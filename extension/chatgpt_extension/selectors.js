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
    // Thread skeleton. Three markups have been served: `article` turns
    // (2024-25) and `section[data-turn]` turns (2026), both with one element
    // per message carrying its role and id; and, since late September 2026,
    // one `div[data-turn-key]` per prompt-and-answer pair (the "pair*"
    // entries below), with no role or id attributes on messages at all.
    main: 'main#main, main',
    thread: '#thread, [data-testid="conversation-thread"]',
    turn: 'section[data-testid^="conversation-turn-"], article[data-testid^="conversation-turn-"]',
    turnRoleAttr: 'data-turn',
    message: '[data-message-author-role]',
    messageRoleAttr: 'data-message-author-role',
    messageIdAttr: 'data-message-id',
    userText: '[data-user-message-bubble] .whitespace-pre-wrap, .whitespace-pre-wrap',
    // Answer bodies: late-2026 first, then the .markdown of before.
    assistantBody: '[data-markdown-text-style="assistant-message"], .markdown',

    // Late-2026 pair turns (measured on the live site 2026-09-26). The key is
    // the user message's id and stays stable across remounts. The numbered
    // "fallback-turn-N" keys count per mounted window: never an order.
    pairTurn: '[data-turn-key]',
    pairTurnKeyAttr: 'data-turn-key',
    userBubble: '[data-user-message-bubble]',
    // A search unit is one side of the pair; the user's ends in ":user".
    pairUnit: '[data-chatgpt-search-message-ids]',
    pairUnitIdsAttr: 'data-chatgpt-search-message-ids',
    pairUserUnit: '[data-chatgpt-search-unit-key$=":user"]',
    // Present on every answer, image-only ones too; no user counterpart.
    pairAnswerMark: '[data-conversation-role="assistant"]',
    // The element around one answer's body names the answer's message id.
    pairAnswerMessage: '[data-chatgpt-selection-message-id]',
    pairAnswerIdAttr: 'data-chatgpt-selection-message-id',
    // The thread scrolls in a column-reverse box (scrollTop 0 at the bottom,
    // negative upward) that mounts only a few turns; the sidebar has its own.
    threadScroller: '[data-app-action-timeline-scroll]',
    sidebarScroller: '[data-app-action-sidebar-scroll], nav',
    // Present while an answer is still being written.
    streaming: '.result-streaming, [data-testid="stop-button"]',

    // Page furniture never read as content
    skip: [
      'button',
      '.sr-only',
      '[role="group"][aria-label]',
      // Date separators inside late-2026 turns.
      '[role="separator"]',
      '.katex-html',
      'script',
      'style',
      'template',
      '[data-kivo-widget]'
    ].join(', '),

    // Code blocks: a header with the language label, then either CodeMirror
    // lines (2026) or a <code class="language-…"> element (before).
    // A header may also hold buttons ("Copy", and for Python a visible "Run"
    // inside the label's own wrapper, March 2026): the label is the header's
    // text without them. Blocks without a language have no header at all.
    codeBlock: 'pre',
    codeHeader: '.sticky, [class*="sticky"]',
    codeHeaderChrome: 'button, [role="button"], .sr-only, svg',
    // CodeMirror lines: .cm-line elements, or token spans separated by <br>.
    codeLines: '.cm-content .cm-line',
    codeContent: '.cm-content',
    codeEditor: '.cm-editor',
    codeElement: 'code',
    codeLanguageClass: /(?:^|\s)language-([\w#+.-]+)/,

    // KaTeX: the TeX source sits in a MathML annotation; display math is
    // wrapped once more. Some builds expose the source on an ancestor.
    math: '.katex',
    mathDisplay: '.katex-display',
    mathAnnotation: 'annotation[encoding="application/x-tex"]',
    mathSourceAttr: 'data-math-source',
    // KaTeX's own MathML of the formula, beside the visible rendering.
    mathMl: '.katex-mathml math',

    // Citation pills: a link holding a favicon and a short label.
    citationFavicon: 'img[src*="favicons"], img[src*="/s2/favicons"]',

    // Images. Uploads sit beside the message node inside the turn.
    image: 'img',
    // Icons, never content. Images inside buttons are content: the service's
    // image groups wrap each picture in a <button aria-label="Open image
    // details…">, next to a "+4 more" style counter (imageGroupCounter).
    imageIgnore: 'img[src*="favicons"], img[width="16"], img[height="16"], img[width="20"], img[height="20"], img[width="24"], img[height="24"]',
    imageButton: 'button, [role="button"]',
    imageGroupCounter: /^\+\s?\d+(?:\s*(?:more(?: images?)?|件|枚))?$/i,
    generatedImageAlt: /^(?:generated image|生成された画像)\s*[:：-]?\s*/i,
    // Late-2026 alts are numbered ("Generated image 2"): a number is no title.
    generatedImageNumber: /^\d+$/,
    generatedImageContainer: '[data-testid="generated-image-gallery"], [data-testid="generated-image-preview"], [data-testid="image-gen-result"], [data-testid*="generated-image"]',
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
    // Page furniture left out when judging whether a conversation page shows
    // any content at all (layout_unrecognised).
    notContent: 'form, nav, aside, header, [contenteditable], script, style, template, [data-kivo-widget], .sr-only',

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
