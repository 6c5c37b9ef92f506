/*
 * Every fact about claude.ai's page that the extension relies on: CSS
 * selectors, attribute names, text patterns, URL shapes and API paths.
 * When the service changes its markup, this is the only file to edit.
 *
 * Selector values are CSS selector lists; where several generations of the
 * markup have existed they are listed together, newest first:
 *   G4  from Oct 2026 ("merged" transcript): rows [data-testid="transcript-row"]
 *       with data-index, [data-testid="user-message"], [data-testid="assistant-message"];
 *   G2/G3  Aug 2025 - 2026: [data-testid="user-message"], .font-claude-response
 *       (.standard-markdown bodies); virtualised rows with data-index since Jul 2026;
 *   G1  2024 - Aug 2025: .font-user-message, .font-claude-message (body .grid-cols-1).
 * Entries marked "guess" have no observed markup behind them yet.
 */
(function (root) {
  'use strict';

  // For content kinds claude.ai does not have (the shared Markdown reader asks for them).
  var NOTHING = ':not(*)';

  var SELECTORS = {
    // Thread skeleton
    main: 'main[data-perf-region="main"], #main-content, main',
    thread: '[role="feed"][aria-label="Chat messages"], [data-perf-region="transcript"]',
    // One row per message; data-index counts messages from 0 (G3/G4).
    row: '[data-testid="transcript-row"], [data-index], [data-test-render-count]',
    rowIndexAttr: 'data-index',
    // "Message N of M" rows tell the length of the whole conversation.
    rowSetSizeAttr: 'aria-setsize',
    rowArticle: '[role="article"][aria-setsize]',
    rowRoleAttr: 'data-perf-row',
    // G4: user rows carry the message's uuid; assistant rows their own or "<user uuid>-hub-reply".
    turnKey: '[data-turn-key]',
    turnKeyAttr: 'data-turn-key',
    userMessage: '[data-testid="user-message"], .font-user-message',
    assistantMessage: '[data-testid="assistant-message"], .font-claude-response, .font-claude-message',
    // Answer bodies: several per answer around tool rows (G4); the first
    // .standard-markdown of a G2 answer with thinking is the thinking, left
    // out through `thinking` below.
    assistantBody: '[data-perf-reply-text], .standard-markdown, .progressive-markdown, .grid-cols-1',
    userText: 'p.whitespace-pre-wrap, .whitespace-pre-wrap',
    // Extended thinking, read as the answer's reasoning: G2 "Claude's
    // Thoughts" row (always in the DOM, collapsed), G1 a collapsible child.
    thinking: '[class*="group/thinking"], .font-claude-message > [class*="transition-all"]',
    // G4 status rows ("Thought for 12s", "Searched the web"): a label only,
    // the merged UI shows no thinking text (the API has it).
    turnStatus: '[data-cds="TurnStatus"]',
    // Uploads and pasted text: a card with the file name in an h3.
    fileCard: '[data-testid="file-thumbnail"]',
    fileCardName: 'h3',
    // The thread's scroller (the list is virtualised: a few rows mounted).
    threadScroller: '[data-autoscroll-container="true"], div.overflow-y-auto.overflow-x-hidden.flex-1, #main-content .overflow-y-scroll',
    sidebarScroller: '[data-testid="sidebar"], nav',
    // Present while an answer is still being written.
    streaming: '[data-is-streaming="true"], button[aria-label="Stop response"]',
    streamingAttr: 'data-is-streaming',

    // Page furniture never read as content
    skip: [
      'button',
      '.sr-only',
      '[data-find-omitted]',
      '[role="group"][aria-label]',
      '[role="toolbar"]',
      '[data-testid="message-actions"]',
      '[data-cds="TurnStatus"]',
      // A code block's copy button and language label sit beside the pre.
      '[class*="group/copy"] > :not(pre):not(:has(pre))',
      '.katex-html',
      'script',
      'style',
      'template',
      '[data-kivo-widget]'
    ].join(', '),

    // Code blocks: <pre class="code-block__code"><code class="language-…">,
    // lines as text inside highlighted spans.
    codeBlock: 'pre',
    codeHeader: NOTHING,
    codeHeaderChrome: 'button, [role="button"], .sr-only, svg',
    codeLines: '[data-code-line-group] > span',
    codeContent: NOTHING,
    codeEditor: NOTHING,
    codeElement: 'code',
    codeLanguageClass: /(?:^|\s)language-([\w#+.-]+)/,

    // KaTeX with the TeX source in the MathML annotation.
    math: '.katex',
    mathDisplay: '.katex-display',
    mathAnnotation: 'annotation[encoding="application/x-tex"]',
    mathSourceAttr: 'data-math-source',
    mathMl: '.katex-mathml math',

    // Images
    image: 'img',
    imageIgnore: 'img[alt="favicon"], img[src*="favicon"], img[width="16"], img[height="16"], img[width="20"], img[height="20"], img[width="24"], img[height="24"]',
    imageButton: 'button, [role="button"]',
    imageGroupCounter: /^\+\s?\d+$/,
    generatedImageAlt: /(?!)/,
    generatedImageNumber: /^\d+$/,
    generatedImageContainer: NOTHING,
    imageCaption: 'figcaption',
    imageCaptionAttr: 'data-kivo-none',

    // Not on claude.ai
    productList: NOTHING,
    productCard: NOTHING,
    productHeroAttr: 'data-kivo-none',
    productFields: {},
    chart: NOTHING,
    chartTitle: NOTHING,
    chartDescription: NOTHING,
    chartTable: NOTHING,
    chartDrawing: NOTHING,

    // Page states
    composer: '[data-testid="chat-input"], div.ProseMirror[contenteditable]',
    loginButton: 'a[href^="/login"]',
    loginForm: 'form[action*="/login"], input[type="email"][name="email"], [data-testid="login-form"]', // guess
    profileButton: '[data-testid="user-menu-button"]', // guess
    challenge: [
      'iframe[src*="challenges.cloudflare.com"]',
      'iframe[title*="Cloudflare security challenge"]',
      '#challenge-form',
      '#challenge-stage',
      'script[src*="/cdn-cgi/challenge-platform"]'
    ].join(', '),
    challengeTitle: /^(?:just a moment|verify you are human|attention required)/i,
    notContent: 'form, nav, aside, header, [contenteditable], script, style, template, [data-kivo-widget], .sr-only, [data-testid="sidebar"]',

    // Title: "<title> - Claude"; the header's title button otherwise.
    titleSuffix: /\s*[-|–—]\s*Claude\s*$/i,
    genericTitles: ['claude', 'new conversation', 'new chat', 'untitled'],
    headerTitle: '[data-testid="chat-title-split"], [data-testid="chat-title-button"] .truncate, [data-testid="chat-menu-trigger"] .truncate',
    projectLink: '[data-testid="chat-header"] a[href^="/project/"], [data-testid="page-header"] a[href^="/project/"], header a[href^="/project/"]', // guess

    // Theme classes on <html> (guess); without them the widget follows the system theme.
    darkThemeClass: 'dark',
    lightThemeClass: 'light'
  };

  var URLS = {
    conversation: /^\/chat\/([0-9a-fA-F-]{36})\/?$/,
    share: /^\/share\/([0-9a-zA-Z-]{8,})\/?$/,
    project: /^\/project\/([0-9a-fA-F-]{36})\/?$/,
    home: /^\/(?:new\/?)?$/,
    auth: /^\/(?:login|logout|magic-link|auth)(?:\/|$)/,
    incognitoParam: 'incognito', // guess: the incognito chat keeps its flag in the URL
    orgCookie: 'lastActiveOrg',
    organizations: '/api/organizations',
    conversationApi: '/api/organizations/{org}/chat_conversations/{id}?tree=True&rendering_mode=messages&render_all_tools=true',
    // Images: /preview serves uploads and tool-generated pictures alike.
    filePreview: '/api/{org}/files/{file}/preview'
  };

  var api = { SELECTORS: SELECTORS, URLS: URLS };
  root.KIVO_SELECTORS = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);
