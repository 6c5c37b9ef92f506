/*
 * Content script: watches the conversation page, answers KIVO's commands,
 * runs the realtime capture and the widget. The edition's files read the
 * service: its API in conversation_api.js, its page in page_reader.js;
 * pictures are fetched in image_fetch.js. Everything bound for KIVO goes to
 * the service worker, which alone may reach 127.0.0.1.
 */
(function () {
  'use strict';

  // A copy left behind by a reloaded extension is dead; a live one wins.
  var prior = window.__kivoBridgeContent;
  if (window.top !== window || (prior && prior.alive())) return;
  if (prior) prior.shutdown();
  window.__kivoBridgeContent = { alive: alive, shutdown: shutdown };

  var U = KIVO_CAPTURE_UTILS;
  var R = KIVO_PAGE_READER;
  var API = KIVO_CONVERSATION_API;
  var IMG = KIVO_IMAGE_FETCH;
  // Readings of a virtualised thread merge in thread order where the reader knows it.
  var merge = R.mergeReadings || U.mergeMessageLists;

  var EXT_VERSION = chrome.runtime.getManifest().version;
  var TIMING = {
    tickMs: 500,
    // The program trusts a page status for 2.5 s before it starts a save.
    heartbeatMs: 1500,
    pendingAfterMs: 300,
    saveImageBudgetMs: 12000,
    realtimeReadMs: 1000,
    // While capturing, the page is read this often at most as it scrolls or
    // changes: a virtualised thread keeps each turn mounted only briefly.
    captureReadMs: 120,
    // A scroll snapshot collects until KIVO has not asked for this long.
    scrollSnapIdleMs: 15000,
    // A conversation page whose content has not changed for this long has
    // settled: if the reader still finds no turn, the layout is unknown.
    settleMs: 4000
  };

  var WIDGET_EVENTS = {
    scroll_snap: 'widget_scroll_snap',
    realtime: 'widget_toggle_realtime',
    settings: 'widget_settings',
    pin: 'widget_toggle_topmost'
  };

  var stopped = false;
  var lastStatus = { state: '', url: '', at: 0 };
  var lastUrl = location.href;
  var widget = null;
  var saving = false;
  // known: the API's records of the conversation; where the reader can
  // match the page's records to them (R.alignIds), readings add only what
  // they lack.
  var realtime = { active: false, key: '', messages: [], known: null, streaming: false, lastReadAt: 0 };
  // Scroll snapshot: every turn seen while KIVO keeps asking, merged in order.
  var scrollSnap = { active: false, key: '', messages: [], until: 0 };
  var observer = null;
  var captureTimer = null;
  var lastCaptureAt = 0;
  // Since when the page has looked the same (layout_unrecognised).
  var settle = { url: '', signature: '', since: Date.now() };

  function alive() {
    try { return !stopped && !!chrome.runtime && !!chrome.runtime.id; } catch (e) { return false; }
  }

  function send(msg) {
    return new Promise(function (resolve) {
      if (!alive()) { resolve(null); return; }
      try {
        chrome.runtime.sendMessage(msg, function (resp) {
          void chrome.runtime.lastError;
          resolve(resp || null);
        });
      } catch (e) {
        resolve(null);
      }
    });
  }

  function pageSource() {
    var info = R.pageInfo(document, location);
    return { url: info.url, title: info.title, project: info.project };
  }

  function post(event, payload, opts) {
    var o = opts || {};
    return send({
      type: 'post',
      event: event,
      source: o.source || pageSource(),
      payload: payload || {},
      launch: !!o.launch
    }).then(function (resp) {
      if (resp && widget) widget.setOnline(!!resp.ok);
      return resp;
    });
  }

  // ---------------------------------------------------------------- status --

  // Settled: the page's content has not changed for a while. Only asked
  // while the reader finds no turn, so the signature is cheap to take.
  function pageSettled() {
    var now = Date.now();
    if (R.countMessageNodes(document) > 0) {
      settle = { url: location.href, signature: '', since: now };
      return false;
    }
    var sig = R.contentSignature(document);
    if (location.href !== settle.url || sig !== settle.signature) settle = { url: location.href, signature: sig, since: now };
    return now - settle.since >= TIMING.settleMs;
  }

  function pageState() {
    return R.detectPageState(document, location, { settled: pageSettled() });
  }

  function postStatus(force, stateOverride) {
    var st = pageState();
    var state = stateOverride || st.pageState;
    var now = Date.now();
    if (!force && state === lastStatus.state && location.href === lastStatus.url && now - lastStatus.at < TIMING.heartbeatMs) return;
    lastStatus = { state: state, url: location.href, at: now };
    post('status', { pageState: state, url: location.href, details: st.details });
  }

  function checkUrl() {
    if (location.href === lastUrl) return;
    var prev;
    try { prev = R.classifyUrl(new URL(lastUrl)); } catch (e) { prev = { conversationId: '', route: 'other' }; }
    var cur = R.classifyUrl(location);
    lastUrl = location.href;
    if (!prev.conversationId && cur.conversationId && prev.route !== 'other') {
      // A new chat just got its id: realtime capture keeps the same buffer.
      post('conversation_id_confirmed', { real_uuid: cur.conversationId, url: location.href });
      if (realtime.active && realtime.key === 'new') realtime.key = cur.conversationId;
    }
    send({ type: 'page', page: pageSource() });
  }

  function tick() {
    if (!alive()) { shutdown(); return; }
    try {
      checkUrl();
      postStatus(false);
      if (widget && !widget.isAttached() && document.body) widget.attach();
      if (realtime.active && Date.now() - realtime.lastReadAt >= TIMING.realtimeReadMs) readRealtime();
      if (scrollSnap.active && Date.now() > scrollSnap.until) stopScrollSnap();
    } catch (e) {
      // A page in the middle of re-rendering; the next tick tries again.
    }
  }

  // SVG pictures become PNG before they leave the page.
  var rasterize = KIVO_PARSE_COMMON.rasterizeSvgBlocks;

  // The page records the API's records do not hold already, where the
  // reader can match the two (the API's version of a finished message is
  // the better one).
  function beyondApi(messages, known) {
    if (!known || !R.alignIds) return messages;
    var ids = {};
    known.forEach(function (k) { if (k.msg_id) ids[k.msg_id] = true; });
    return R.alignIds(messages, known).filter(function (m) { return !m.msg_id || !ids[m.msg_id]; });
  }

  // The API could not be read (api.error says why and what to do), or held
  // its answer back while one is being written (api.reason "generating"):
  // the page stands in only when it shows the whole conversation.
  function pageFallbackProblem(api, messages) {
    if (api.messages) return '';
    var reason = api.error || (api.reason === 'generating' ? KIVO_EDITION.serviceName +
      ' is still writing its answer, so the conversation could not be read whole; wait for the answer to finish, ' +
      'then press Save again.' : '');
    if (!reason) return '';
    // A page no reader understands is reported as such (KIVO logs what failed).
    if (!messages.length) return R.detectPageState(document, location, { settled: true }).pageState === 'layout_unrecognised' ? '' : reason;
    var coverage = R.pageCoverage ? R.pageCoverage(document) : null;
    if (coverage && !coverage.complete) {
      return reason + ' The page shows only part of the conversation right now, so nothing was saved from it; ' +
        'Scroll & Snap collects it while you scroll through it.';
    }
    return '';
  }

  // ---------------------------------------------------------------- images --

  // Images that arrive after a snapshot went out follow it as "image" events by key.
  function resolveImages(messages, budgetMs, conversationId) {
    return IMG.resolveImages(messages, budgetMs, conversationId, function (key, uri) {
      send({ type: 'images', images: [{ key: key, data_uri: uri }], source: pageSource() });
    });
  }

  // ------------------------------------------------------------- snapshots --

  // mode "full": API first, images awaited (saves); "quick": the page as it
  // is now; "realtime": the accumulated realtime buffer.
  function collectSnapshot(mode) {
    var t0 = Date.now();
    var info = R.pageInfo(document, location);
    var apiStep = mode === 'full' ? API.messagesFromApi(info) : Promise.resolve({ status: null, messages: null });
    return apiStep.then(function (api) {
      var messages = api.messages;
      var parser = messages ? 'api' : 'dom';
      // What only the page shows, added to the API's records where the reader knows of such.
      if (messages && R.augmentApiMessages) messages = R.augmentApiMessages(document, messages);
      if (!messages) messages = mode === 'realtime' ? realtimeMessages() : R.readMessages(document);
      var problem = pageFallbackProblem(api, messages);
      if (problem) throw new Error(problem);
      var title = (api.messages && api.title) || info.title;
      return resolveImages(messages, mode === 'full' ? TIMING.saveImageBudgetMs : 0, info.conversationId)
        .then(function () { return rasterize(messages); })
        .then(function () {
          var images = U.splitImagesForPost(messages);
          var debug = {
            parser: parser,
            apiStatus: api.status,
            messageCount: messages.length,
            imageBlocks: U.countImageBlocks(messages),
            isTemporaryChat: info.isTemporaryChat,
            extVersion: EXT_VERSION,
            collectedMs: Date.now() - t0,
            captureSource: mode
          };
          if (api.stale) debug.apiStale = true;
          if (api.error) debug.apiError = api.error;
          if (!messages.length) {
            // Nothing to save: say why, so that KIVO can tell the user.
            var st = R.detectPageState(document, location, { settled: true });
            debug.pageState = st.pageState;
            if (st.details.failedSelectors) debug.failedSelectors = st.details.failedSelectors;
          }
          return {
            snapshot: {
              messages: messages,
              url: info.url,
              title: title,
              project: info.project,
              timestamp: new Date().toISOString(),
              debug: debug
            },
            images: images
          };
        });
    });
  }

  function sourceOf(snapshot) {
    return { url: snapshot.url, title: snapshot.title, project: snapshot.project };
  }

  function sendImages(images, source) {
    return images.length ? send({ type: 'images', images: images, source: source }) : Promise.resolve(null);
  }

  function sendSnapshot(mode) {
    return collectSnapshot(mode).then(function (res) {
      var snap = res.snapshot;
      if (!snap.messages.length) return null;
      return sendImages(res.images, sourceOf(snap)).then(function () {
        return post('snapshot', { messages: snap.messages, timestamp: snap.timestamp, debug: snap.debug }, { source: sourceOf(snap) });
      });
    }).catch(function () {
      // Nothing trustworthy to send: KIVO's request runs out and it says so.
      return null;
    });
  }

  // A scroll snapshot: KIVO asks again and again while the user scrolls;
  // every answer carries all turns seen since the first request (a
  // virtualised thread mounts only a few at a time, and they may come and
  // go between two requests).
  function sendDomBatch() {
    var info = R.pageInfo(document, location);
    startScrollSnap();
    readScrollSnap();
    var messages = scrollSnap.messages.map(function (m) { return JSON.parse(JSON.stringify(m)); });
    var metrics = R.scrollMetrics(document);
    return resolveImages(messages, 0, info.conversationId)
      .then(function () { return rasterize(messages); })
      .then(function () {
        var images = U.splitImagesForPost(messages);
        var source = { url: info.url, title: info.title, project: info.project };
        return sendImages(images, source).then(function () {
          var payload = {
            messages: messages,
            scrollTop: metrics.scrollTop,
            scrollHeight: metrics.scrollHeight,
            clientHeight: metrics.clientHeight
          };
          if (metrics.reversed) {
            payload.scrollTopRaw = metrics.scrollTopRaw;
            payload.reversed = true;
          }
          return post('dom_messages', payload, { source: source });
        });
      });
  }

  // -------------------------------------------------------------- realtime --

  function conversationKey() {
    var info = R.classifyUrl(location);
    if (info.conversationId) return info.conversationId;
    return info.isTemporaryChat ? 'temporary' : 'new';
  }

  function readRealtime() {
    realtime.lastReadAt = Date.now();
    var key = conversationKey();
    if (key !== realtime.key) {
      var sameChat = realtime.key === 'new' || realtime.key === 'temporary';
      if (!sameChat || key === 'new') realtime.messages = [];
      realtime.key = key;
    }
    realtime.messages = merge(realtime.messages, beyondApi(R.readMessages(document), realtime.known));
    // Where the reader can tell that an answer is being written, its end
    // brings the API's finished version (exact Markdown, thinking, files).
    if (R.isStreaming) {
      var streaming = R.isStreaming(document);
      if (realtime.streaming && !streaming) seedRealtimeFromApi();
      realtime.streaming = streaming;
    }
  }

  function realtimeMessages() {
    if (!realtime.active) return R.readMessages(document);
    readRealtime();
    return realtime.messages.map(function (m) { return JSON.parse(JSON.stringify(m)); });
  }

  function startScrollSnap() {
    var key = conversationKey();
    if (!scrollSnap.active || scrollSnap.key !== key) {
      scrollSnap.messages = [];
      scrollSnap.key = key;
    }
    scrollSnap.active = true;
    scrollSnap.until = Date.now() + TIMING.scrollSnapIdleMs;
    watchPage();
  }

  function readScrollSnap() {
    if (conversationKey() !== scrollSnap.key) {
      scrollSnap.messages = [];
      scrollSnap.key = conversationKey();
    }
    scrollSnap.messages = merge(scrollSnap.messages, R.readMessages(document));
  }

  function stopScrollSnap() {
    scrollSnap.active = false;
    scrollSnap.messages = [];
    unwatchPageIfIdle();
  }

  // One read of the page for whichever capture runs, at most every
  // captureReadMs while the page scrolls or changes.
  function readCaptures() {
    lastCaptureAt = Date.now();
    try {
      if (realtime.active) readRealtime();
      if (scrollSnap.active) readScrollSnap();
    } catch (e) {
      // The page is re-rendering; the next change reads it again.
    }
  }

  function onPageChange() {
    if (!realtime.active && !scrollSnap.active) return;
    if (captureTimer) return;
    var wait = Math.max(0, TIMING.captureReadMs - (Date.now() - lastCaptureAt));
    captureTimer = setTimeout(function () {
      captureTimer = null;
      readCaptures();
    }, wait);
  }

  function onMutations() {
    onPageChange();
  }

  var watching = false;

  function watchPage() {
    if (watching) return;
    watching = true;
    if (!observer) observer = new MutationObserver(onMutations);
    observer.observe(document.body || document.documentElement, { childList: true, subtree: true, characterData: true });
    // Scrolling a virtualised thread mounts and drops turns; the scroll
    // itself is the earliest sign (capture: scroll events do not bubble).
    document.addEventListener('scroll', onPageChange, true);
  }

  function unwatchPageIfIdle() {
    if (!watching || realtime.active || scrollSnap.active) return;
    watching = false;
    if (observer) observer.disconnect();
    document.removeEventListener('scroll', onPageChange, true);
  }

  function startRealtime() {
    realtime.active = true;
    realtime.key = conversationKey();
    realtime.messages = [];
    realtime.known = null;
    readRealtime();
    watchPage();
    send({ type: 'realtime', active: true });
    if (widget) widget.setLocalRealtime(true);
    // The page may not render the older part of a long conversation: seed
    // the buffer from the API once.
    seedRealtimeFromApi();
  }

  function seedRealtimeFromApi() {
    var info = R.pageInfo(document, location);
    var key = realtime.key;
    API.messagesFromApi(info).then(function (api) {
      if (api.messages && realtime.active && realtime.key === key) {
        realtime.known = api.messages;
        realtime.messages = merge(api.messages, beyondApi(realtime.messages, api.messages));
      }
    });
  }

  function stopRealtime() {
    realtime.active = false;
    unwatchPageIfIdle();
    send({ type: 'realtime', active: false });
    if (widget) widget.setLocalRealtime(false);
  }

  // -------------------------------------------------------------- commands --

  function runCommand(cmd) {
    var name = String(cmd && cmd.command || '').trim();
    switch (name) {
      case 'capture_snapshot': return sendSnapshot('full');
      case 'capture_snapshot_quick': return sendSnapshot('quick');
      case 'get_realtime_buffer': return sendSnapshot(realtime.active ? 'realtime' : 'quick');
      case 'start_realtime_capture': startRealtime(); return Promise.resolve();
      case 'stop_realtime_capture': stopRealtime(); return Promise.resolve();
      case 'get_dom_messages': return sendDomBatch();
      default: return Promise.resolve();
    }
  }

  // ---------------------------------------------------------------- widget --

  // Save: announce "pending" when collecting takes a while, so KIVO shows its
  // waiting window; images go before the snapshot that refers to them.
  function onSave() {
    if (saving) return;
    saving = true;
    if (widget) widget.setWorking('save', true);
    var pending = null;
    var timer = setTimeout(function () {
      pending = post('widget_save_pending', {}, { launch: true });
    }, TIMING.pendingAfterMs);
    collectSnapshot('full').then(function (res) {
      clearTimeout(timer);
      var snap = res.snapshot;
      return Promise.resolve(pending)
        .then(function () { return sendImages(res.images, sourceOf(snap)); })
        .then(function () { return post('widget_save_open', { snapshot: snap }, { launch: true, source: sourceOf(snap) }); })
        .then(reportUnreached);
    }, function (e) {
      clearTimeout(timer);
      // KIVO may already show its waiting window: tell it at once why no snapshot comes.
      var reason = String((e && e.message) || e || 'unknown error').slice(0, 300);
      return Promise.resolve(pending)
        .then(function () { return post('widget_save_open', { error: reason }, { launch: true }); })
        .then(reportUnreached);
    }).catch(function () {
      clearTimeout(timer);
    }).then(function () {
      saving = false;
      if (widget) widget.setWorking('save', false);
    });
  }

  // A press that could not reach KIVO (nor start it) says so in the widget.
  function reportUnreached(resp) {
    if (resp && resp.ok === false && (resp.error === 'not_running' || resp.error === 'unreachable') && widget) {
      widget.showNotice('not_running');
    }
    return resp;
  }

  function onWidgetAction(name) {
    if (name === 'save') { onSave(); return; }
    // KIVO answers with a scroll snapshot window: start collecting now, so
    // that nothing scrolled past before its first request is lost.
    if (name === 'scroll_snap') startScrollSnap();
    var event = WIDGET_EVENTS[name];
    if (event) post(event, {}, { launch: true }).then(reportUnreached);
  }

  function mountWidget() {
    chrome.storage.local.get('widgetPosition', function (items) {
      void chrome.runtime.lastError;
      if (widget || !alive()) return;
      widget = KIVO_WIDGET.create({
        onAction: onWidgetAction,
        position: items && items.widgetPosition,
        onMoved: function (p) { chrome.storage.local.set({ widgetPosition: p }); }
      });
      widget.attach();
      send({ type: 'hello', page: pageSource() }).then(function (resp) {
        if (document.hasFocus()) send({ type: 'focus' });
        if (!resp || !widget) return;
        if (resp.widgetState) widget.update(resp.widgetState);
        if (resp.online !== undefined) widget.setOnline(resp.online);
      });
    });
  }

  // ------------------------------------------------------------- lifecycle --

  chrome.runtime.onMessage.addListener(function (msg, sender, sendResponse) {
    if (!msg || typeof msg.type !== 'string') return undefined;
    switch (msg.type) {
      case 'command':
        sendResponse({ ok: true });
        runCommand(msg.command);
        return undefined;
      case 'widget_state':
        if (widget) widget.update(msg.state);
        if (widget && msg.online !== undefined) widget.setOnline(msg.online);
        return undefined;
      case 'bridge_status':
        if (widget) widget.setOnline(msg.online);
        return undefined;
      case 'ping':
        // The worker restarted or KIVO reconnected: prove the page is alive,
        // then report its real state.
        sendResponse({ ok: true, page: pageSource(), realtime: realtime.active });
        post('status', { pageState: 'content_ping_ok', url: location.href, details: pageState().details })
          .then(function () { postStatus(true); });
        return undefined;
      default:
        return undefined;
    }
  });

  var interval = null;

  function shutdown() {
    stopped = true;
    if (interval) clearInterval(interval);
    if (observer) observer.disconnect();
    document.removeEventListener('scroll', onPageChange, true);
    if (widget) { widget.destroy(); widget = null; }
  }

  window.addEventListener('pagehide', function () { send({ type: 'leaving' }); });
  // Back from the back/forward cache: the worker may have let the tab go.
  window.addEventListener('pageshow', function (ev) {
    if (ev.persisted) send({ type: 'hello', page: pageSource() });
  });
  window.addEventListener('popstate', function () { setTimeout(tick, 0); });
  window.addEventListener('focus', function () { send({ type: 'focus' }); });
  document.addEventListener('visibilitychange', function () {
    if (document.visibilityState === 'visible') send({ type: 'focus' });
  });

  mountWidget();
  postStatus(true);
  interval = setInterval(tick, TIMING.tickMs);
})();
