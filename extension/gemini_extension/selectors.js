/*
 * Every fact about gemini.google.com's page that the extension relies on:
 * CSS selectors, attribute names, text patterns and URL shapes. When the
 * service changes its markup, this is the only file to edit.
 *
 * The app is Angular: custom elements (user-query, model-response,
 * message-content, code-block, …) are stable; generated attributes and
 * classes (_ngcontent-*, ng-tns-*, ng-star-inserted) change with every build
 * and are never used. Two markup generations are listed together:
 *   2025 - May 2026: .conversation-container > user-query + model-response;
 *       answer in message-content > .markdown.markdown-main-panel, thinking
 *       in model-thoughts;
 *   from the May 2026 redesign: the answer wrapped in
 *       structured-content-container, thinking in thinking-overlay beside
 *       it, data-path-to-node on rendered nodes, code blocks with a sticky
 *       header (code-block.enable-luminous-code-block).
 * Entries marked "guess" have no observed markup behind them.
 */
(function (root) {
  'use strict';

  // For content kinds gemini.google.com does not have (the shared Markdown reader asks for them).
  var NOTHING = ':not(*)';

  var SELECTORS = {
    // Thread skeleton: chat-window > #chat-history > infinite-scroller > one
    // .conversation-container per turn (id = the response id without "r_").
    main: 'chat-window, main',
    thread: '#chat-history, chat-window-content',
    // The element that scrolls; older turns load when it reaches the top.
    threadScroller: 'infinite-scroller.chat-history[data-test-id="chat-history-container"], infinite-scroller.chat-history, [data-test-id="chat-history-container"]',
    // Shown above #chat-history while older turns load.
    historyLoading: 'mat-progress-bar[aria-label="Loading conversation"], mat-progress-bar.mdc-linear-progress--indeterminate',
    turn: 'div.conversation-container, conversation-container',
    userMessage: 'user-query',
    assistantMessage: 'model-response',
    // Prompt: .query-text holds the hidden "You said" label, then one
    // p.query-text-line per line (an empty line is a <p> with a <br>).
    userText: '.query-text',
    userLine: 'p.query-text-line',
    // Answer bodies; those inside the thinking are the thoughts.
    assistantBody: 'message-content .markdown.markdown-main-panel, message-content .markdown',
    // "Show thinking": model-thoughts before the answer (a second
    // message-content inside it when expanded); thinking-overlay from 2026.
    thinking: 'model-thoughts, thinking-overlay',
    thinkingBody: '.thoughts-content, [data-test-id="thinking-overlay-content"], message-content',
    thinkingChrome: '.thoughts-header, [data-test-id="collapsible-thinking-button"]',
    // Uploads beside the prompt.
    uploadedImage: 'img[data-test-id="uploaded-img"], img.preview-image',
    uploadedFile: '[data-test-id="uploaded-file"], .new-file-preview-file',
    uploadedFileName: '[data-test-id="filename-label"], .new-file-name',
    uploadedFileNameAttr: 'aria-label',
    // Generated images sit beside the text, not in it.
    responseImage: 'generated-image img, .attachment-container.generated-images img.image',
    // The answer's source list under the text (chips and carousels inside the text are skipped).
    sourcesList: 'sources-list',
    sourceLink: 'a[href]',
    // Deep Research: a card in the chat; the report itself is in the DOM
    // only while its side panel is open.
    deepResearchChip: 'immersive-entry-chip:has(mat-icon[fonticon="travel_explore"]), [data-test-id="gem-processing-card"]:has(mat-icon[fonticon="travel_explore"])', // guess: the card's icon tells research from Canvas
    deepResearchPanel: 'deep-research-immersive-panel',
    deepResearchReport: '#extended-response-markdown-content',
    deepResearchFootnote: 'source-footnote',
    deepResearchFootnoteIndex: 'sup[data-turn-source-index]',
    deepResearchFootnoteIndexAttr: 'data-turn-source-index',
    deepResearchSourceLink: 'deep-research-source-lists a[data-test-id="browse-web-item-link"], deep-research-source-lists a[data-test-id="browse-chip-link"]',
    deepResearchSourceTitle: '[data-test-id="title"], .sub-title',
    deepResearchSourceDomain: '[data-test-id="domain-name"], .display-name',
    // The response id in jslog metadata (BardVeMetadataKey:[["r_…","c_…",…]]).
    jslogAttr: 'jslog',
    // Present while an answer is still being written.
    streaming: 'model-response [aria-busy="true"], mat-icon[fonticon="stop"], button.send-button.stop, [data-test-id*="stop-button"]',
    sidebarScroller: 'bard-sidenav, side-navigation-v2, conversations-list',

    // Page furniture never read as content
    skip: [
      'button',
      'mat-icon',
      '.cdk-visually-hidden',
      'sources-carousel-inline',
      'sources-carousel',
      'source-inline-chips',
      'source-inline-chip',
      '.button-container.hide-from-message-actions',
      '.table-footer',
      'message-actions',
      'processing-state',
      '.generated-image-controls',
      'download-generated-image-button',
      '.katex-html',
      'script',
      'style',
      'template',
      '[data-kivo-widget]'
    ].join(', '),
    // Custom elements that hold blocks (tables, lists) and are read as blocks.
    blockElements: 'table-block, response-element, structured-content-container, message-content, sources-list, generated-image, single-image',

    // Code blocks: code-block > .code-block-decoration (the language as
    // display text in a span, copy/download buttons) + pre > code[data-test-id="code-content"].
    codeBlock: 'code-block',
    codeHeader: '.code-block-decoration',
    codeHeaderChrome: 'button, [role="button"], mat-icon, .cdk-visually-hidden, svg',
    codeLabel: 'span:not(button span):not([role="button"] span)',
    // Header texts that are no language (the copy button's label, localized).
    codeLabelNotLanguage: /^(?:copy|copied|copy code|download|복사|コピー|复制|複製|kopieren|copier|copiar|copia|копировать)$/i,
    codeLines: NOTHING,
    codeContent: 'code[data-test-id="code-content"]',
    codeEditor: NOTHING,
    codeElement: 'code',
    codeLanguageClass: /(?:^|\s)language-([\w#+.-]+)/,

    // Formulas: the TeX in data-math, KaTeX (with its MathML) inside.
    math: '.math-inline, .math-block, .katex',
    mathDisplay: '.math-block, .katex-display',
    mathAnnotation: 'annotation[encoding="application/x-tex"]',
    mathSourceAttr: 'data-math',
    mathMl: '.katex-mathml math',

    // Images
    image: 'img',
    imageIgnore: 'img.katex-svg, bard-avatar img, img[src*="favicon"], img[width="16"], img[height="16"], img[width="20"], img[height="20"], img[width="24"], img[height="24"]',
    imageButton: 'button.image-button',
    imageGroupCounter: /(?!)/,
    // The localized "(AI generated)" alt of generated pictures: a label, not a title.
    generatedImageAlt: /^[(（]?\s*(?:AI[- ]generated|AI[- ]?生成)\s*[)）]?$/i,
    generatedImageNumber: /^\d+$/,
    generatedImageContainer: 'generated-image',
    imageCaption: 'figcaption',
    imageCaptionAttr: 'data-kivo-none',

    // Not on gemini.google.com
    productList: NOTHING,
    productCard: NOTHING,
    productHeroAttr: 'data-kivo-none',
    productFields: {},
    chart: NOTHING,
    chartTitle: NOTHING,
    chartDescription: NOTHING,
    chartTable: NOTHING,
    chartDrawing: NOTHING,

    // Page states. Signed out, the site shows a landing page with a "Sign in"
    // link to accounts.google.com; sign-in itself happens there.
    composer: 'rich-textarea, .ql-editor[contenteditable]',
    loginButton: 'a[href*="ServiceLogin"], a[href*="accounts.google.com/signin"]',
    loginForm: NOTHING,
    profileButton: 'a[href*="SignOutOptions"], [data-test-id="account-button"]', // guess
    challenge: NOTHING,
    challengeTitle: /(?!)/,
    notContent: 'form, nav, aside, header, [contenteditable], rich-textarea, input-area-v2, bard-sidenav, side-navigation-v2, top-bar-actions, script, style, template, [data-kivo-widget], .cdk-visually-hidden',

    // Title: "<chat name> - Google Gemini" (bare "Google Gemini" on a new
    // chat and before Sep 2026); older pages "Gemini - <name>" / "<name> | Gemini".
    titleSuffix: /^\s*Gemini\s*[-|–—]\s+|\s+[-|–—]\s*(?:Google\s+)?Gemini\s*$/gi,
    genericTitles: ['google gemini', 'gemini', 'new chat', 'conversation with gemini', 'gemini との会話'],
    // The sidebar's active row (2025 and late 2026), then the top bar's title.
    sidebarTitle: '[data-test-id="conversation"].selected .conversation-title, gem-nav-list-item[data-test-id="conversation"] a.mdc-list-item--activated .title-text, [data-test-id="conversation"] a.mdc-list-item--activated .title-text',
    headerTitle: 'top-bar-actions [data-test-id="conversation-title"], [data-test-id="conversation-title"], conversation-actions .conversation-title, .conversation-title.gds-title-m',

    // Theme classes on <html>: Gemini puts its own on <body>, so the widget follows the system theme.
    darkThemeClass: 'dark-theme',
    lightThemeClass: 'light-theme'
  };

  var URLS = {
    // Any path may carry the signed-in account slot first: /u/<n>/…
    accountPrefix: /^\/u\/\d+(?=\/|$)/,
    conversation: /^\/app\/([0-9a-fA-F]{8,})\/?$/,
    gemConversation: /^\/gem\/[^\/]+\/([0-9a-fA-F]{8,})\/?$/,
    // A new chat, plain or with a Gem.
    home: /^\/(?:app\/?|gem\/[^\/]+\/?)?$/,
    // Response ids in the page: the container's id is the hex part.
    responseId: /^(?:r_)?([0-9a-f]{8,})$/i,
    jslogResponseId: /"r_([0-9a-f]{8,})"/i
  };

  var api = { SELECTORS: SELECTORS, URLS: URLS };
  root.KIVO_SELECTORS = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);
