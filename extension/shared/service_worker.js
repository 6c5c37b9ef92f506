/*
 * Service worker: the only part of the extension that talks to KIVO. It keeps
 * the list of open chat tabs, polls KIVO for commands while one is open,
 * hands each command to the right tab, forwards the tabs' events, and tells
 * KIVO when the last chat tab has closed.
 */
importScripts('edition.js', 'capture_utils.js', 'bridge_core.js');

(function () {
  'use strict';

  var B = self.KIVO_BRIDGE_CORE;
  var HOSTS = self.KIVO_EDITION.urlPatterns;
  var LEAVING_GRACE_MS = 5000;
  var REALTIME_COMMANDS = { get_realtime_buffer: true, stop_realtime_capture: true };

  var bridge = B.createBridge({
    fetch: function (url, init) { return fetch(url, init); },
    nativeRequest: function (msg) {
      return new Promise(function (resolve, reject) {
        try {
          chrome.runtime.sendNativeMessage(bridge.config.nativeHostName, msg, function (resp) {
            var err = chrome.runtime.lastError;
            if (err) reject(new Error(err.message));
            else resolve(resp);
          });
        } catch (e) {
          reject(e);
        }
      });
    }
  });

  // tabId -> { page: {url,title,project}, seenAt, focusedAt, pressedAt, realtime, leavingAt }
  var tabs = new Map();
  var polling = false;
  var restored = restore();

  function now() { return Date.now(); }

  function persist() {
    if (!chrome.storage || !chrome.storage.session) return;
    var list = [];
    tabs.forEach(function (t, id) { list.push([id, t]); });
    chrome.storage.session.set({ tabs: list, bridge: bridge.saved() }, function () { void chrome.runtime.lastError; });
  }

  // A restarted worker picks up the tabs it knew and checks they still exist.
  function restore() {
    if (!chrome.storage || !chrome.storage.session) return Promise.resolve();
    return new Promise(function (resolve) {
      chrome.storage.session.get(['tabs', 'bridge'], function (items) {
        void chrome.runtime.lastError;
        if (items && items.bridge) bridge.restore(items.bridge);
        var list = items && Array.isArray(items.tabs) ? items.tabs : [];
        list.forEach(function (entry) { if (!tabs.has(entry[0])) tabs.set(entry[0], entry[1]); });
        resolve();
        tabs.forEach(function (t, id) { pingTab(id); });
        if (tabs.size) startPolling();
      });
    });
  }

  function pingTab(tabId) {
    chrome.tabs.sendMessage(tabId, { type: 'ping' }, function () {
      if (chrome.runtime.lastError) forgetTab(tabId, 'tab_unreachable');
    });
  }

  function tabEntry(tabId) {
    var t = tabs.get(tabId);
    if (!t) {
      t = { page: {}, openedAt: now(), seenAt: now(), focusedAt: 0, pressedAt: 0, realtime: false, leavingAt: 0 };
      tabs.set(tabId, t);
    }
    return t;
  }

  function touchTab(tabId, page) {
    if (typeof tabId !== 'number') return null;
    var t = tabEntry(tabId);
    t.seenAt = now();
    t.leavingAt = 0;
    if (page && typeof page === 'object') t.page = { url: page.url || '', title: page.title || '', project: page.project || null };
    return t;
  }

  function forgetTab(tabId, reason) {
    var t = tabs.get(tabId);
    if (!t) return;
    tabs.delete(tabId);
    persist();
    if (tabs.size === 0) {
      var page = t.page || {};
      bridge.postEvent('tab_closed', page, { pageState: 'tab_closed', url: page.url || '', tabId: tabId, reason: reason });
    }
  }

  // Commands go to the tab the user pressed or focused last (else the newest
  // one); realtime commands to the tab that runs the capture.
  function targetTab(command) {
    var best = null;
    var bestKey = null;
    tabs.forEach(function (t, id) {
      if (t.leavingAt) return;
      var key = [REALTIME_COMMANDS[command] && t.realtime ? 1 : 0, Math.max(t.pressedAt, t.focusedAt), t.openedAt || 0];
      if (!bestKey || key[0] > bestKey[0] || (key[0] === bestKey[0] && (key[1] > bestKey[1] || (key[1] === bestKey[1] && key[2] >= bestKey[2])))) {
        bestKey = key;
        best = id;
      }
    });
    return best;
  }

  function dispatch(cmd) {
    var name = String(cmd.command || '').trim();
    var tabId = targetTab(name);
    if (tabId === null) return Promise.resolve();
    return new Promise(function (resolve) {
      chrome.tabs.sendMessage(tabId, { type: 'command', command: cmd }, function () {
        if (chrome.runtime.lastError) forgetTab(tabId, 'tab_unreachable');
        resolve();
      });
    });
  }

  function sleep(ms) {
    return new Promise(function (resolve) { setTimeout(resolve, ms); });
  }

  // Polls while a chat tab is open. The platform-info call is an extension
  // API call, which keeps the worker from being suspended between polls.
  function startPolling() {
    if (polling) return;
    polling = true;
    (function loop() {
      if (!tabs.size) { polling = false; return; }
      chrome.runtime.getPlatformInfo(function () { void chrome.runtime.lastError; });
      bridge.pollCommand().then(function (r) {
        if (r.ok && r.command) return dispatch(r.command).then(function () { return 0; });
        return bridge.nextPollDelay();
      }).catch(function () {
        return bridge.nextPollDelay();
      }).then(function (delay) {
        // Short naps: a reconnect made by an event post is picked up at once,
        // and pollCommand itself skips while the back-off runs.
        return sleep(Math.min(delay, 1000));
      }).then(loop);
    })();
  }

  function broadcast(msg) {
    tabs.forEach(function (t, id) {
      chrome.tabs.sendMessage(id, msg, function () { void chrome.runtime.lastError; });
    });
  }

  bridge.onWidgetState(function (ws) {
    persist();
    broadcast({ type: 'widget_state', state: ws, online: bridge.online });
  });

  bridge.onOnline(function (online) {
    broadcast({ type: 'bridge_status', online: online });
    // KIVO came (back): let it hear from every tab at once.
    if (online) tabs.forEach(function (t, id) { pingTab(id); });
  });

  function postImages(images, source) {
    var list = Array.isArray(images) ? images : [];
    var results = [];
    return list.reduce(function (p, img) {
      return p.then(function () {
        return bridge.postImage(img && img.key, img && img.data_uri, source).then(function (r) { results.push(r); });
      });
    }, Promise.resolve()).then(function () { return { ok: true, results: results }; });
  }

  // A picture the page may not fetch itself (another origin, no CORS), for
  // a chat tab: only addresses the manifest's host permissions cover, never
  // KIVO's own loopback address.
  var IMAGE_TIMEOUT_MS = 8000;
  var IMAGE_HOSTS = (chrome.runtime.getManifest().host_permissions || []).filter(function (h) {
    return /^https:/.test(h);
  });

  function fetchImage(url) {
    var U = self.KIVO_CAPTURE_UTILS;
    if (!/^https:/i.test(String(url || '')) || !U.hostPermitted(url, IMAGE_HOSTS)) {
      return Promise.resolve({ ok: false, error: 'not_permitted' });
    }
    return U.withTimeout(fetch(url, { credentials: 'include' }), IMAGE_TIMEOUT_MS)
      .then(function (r) { return r.ok ? r.arrayBuffer() : null; })
      .then(function (buf) {
        var uri = U.imageDataUri(buf, url);
        return uri ? { ok: true, data_uri: uri } : { ok: false, error: 'not_an_image' };
      })
      .catch(function (e) { return { ok: false, error: String(e && e.message || e) }; });
  }

  function handle(msg, sender) {
    var tabId = sender.tab && typeof sender.tab.id === 'number' ? sender.tab.id : null;
    switch (msg.type) {
      case 'hello': {
        touchTab(tabId, msg.page);
        persist();
        startPolling();
        return bridge.ensureConnection({}).then(function () {
          return { ok: true, tabId: tabId, online: bridge.online, widgetState: bridge.widgetState };
        });
      }
      case 'page':
        touchTab(tabId, msg.page);
        persist();
        return Promise.resolve({ ok: true });
      case 'focus': {
        var tf = touchTab(tabId);
        if (tf) tf.focusedAt = now();
        return Promise.resolve({ ok: true });
      }
      case 'realtime': {
        var tr = touchTab(tabId);
        if (tr) tr.realtime = !!msg.active;
        persist();
        return Promise.resolve({ ok: true });
      }
      case 'leaving': {
        var tl = tabs.get(tabId);
        if (tl) {
          tl.leavingAt = now();
          setTimeout(function () {
            var again = tabs.get(tabId);
            if (again && again.leavingAt && now() - again.leavingAt >= LEAVING_GRACE_MS - 50) forgetTab(tabId, 'page_left');
          }, LEAVING_GRACE_MS);
        }
        return Promise.resolve({ ok: true });
      }
      case 'post': {
        var event = String(msg.event || '');
        var t = touchTab(tabId, msg.source);
        if (t && event.indexOf('widget_') === 0) t.pressedAt = now();
        var payload = msg.payload && typeof msg.payload === 'object' ? msg.payload : {};
        if (event === 'conversation_id_confirmed') payload.tab_id = tabId;
        startPolling();
        return bridge.postEvent(event, msg.source, payload, { launch: !!msg.launch });
      }
      case 'images':
        return postImages(msg.images, msg.source);
      case 'fetch_image':
        return tabId === null ? Promise.resolve({ ok: false, error: 'not_a_tab' }) : fetchImage(msg.url);
      default:
        return null;
    }
  }

  chrome.runtime.onMessage.addListener(function (msg, sender, sendResponse) {
    if (!msg || typeof msg.type !== 'string') return false;
    var p = restored.then(function () { return handle(msg, sender); });
    p.then(function (r) { sendResponse(r || { ok: false, error: 'unknown_message' }); }, function (e) {
      sendResponse({ ok: false, error: String(e && e.message || e) });
    });
    return true;
  });

  chrome.tabs.onRemoved.addListener(function (tabId) {
    restored.then(function () { forgetTab(tabId, 'tab_removed'); });
  });

  // Tabs opened before the extension was installed or reloaded get the
  // content scripts without a page reload.
  chrome.runtime.onInstalled.addListener(function () {
    var files = chrome.runtime.getManifest().content_scripts[0].js;
    chrome.tabs.query({ url: HOSTS }, function (found) {
      void chrome.runtime.lastError;
      (found || []).forEach(function (tab) {
        chrome.scripting.executeScript({ target: { tabId: tab.id }, files: files }, function () { void chrome.runtime.lastError; });
      });
    });
  });
})();
