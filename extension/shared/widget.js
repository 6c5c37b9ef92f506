/*
 * The in-page widget: five small buttons in a draggable pill. It lives in a
 * shadow root so the page's styles and ours never meet, and it builds its
 * DOM with createElement only (the page may enforce Trusted Types).
 */
(function (root) {
  'use strict';

  var S = root.KIVO_SELECTORS.SELECTORS;
  // The edition's colour marks the pressed buttons and the "connected" dot.
  var GLYPH = root.KIVO_EDITION.glyphColor; // "#rrggbb"

  function tint(hex, alpha) {
    var n = parseInt(hex.slice(1), 16);
    return 'rgba(' + (n >> 16 & 255) + ',' + (n >> 8 & 255) + ',' + (n & 255) + ',' + alpha + ')';
  }

  var TEXTS = {
    en: {
      save: 'Save conversation',
      scroll_snap: 'Scroll & Snap: collect while you scroll up',
      realtime: 'Realtime capture',
      realtime_on: 'Realtime capture is running',
      settings: 'KIVO settings',
      pin_on: 'KIVO windows stay on top (click to release)',
      pin_off: 'KIVO windows do not stay on top (click to pin)',
      online: 'Connected to KIVO',
      offline: 'KIVO is not running: a button press starts it',
      move: 'Drag to move',
      busy_window_open: 'KIVO has a window open. Finish it first, then press again.',
      busy_handling_previous_press: 'KIVO is still handling the previous press. Try again in a moment.',
      not_running: 'KIVO could not be reached or started. Start KIVO, then press again.'
    },
    ja: {
      save: '会話を保存',
      scroll_snap: 'スクロール＆スナップ：上へスクロールしながら収集',
      realtime: 'リアルタイム保存',
      realtime_on: 'リアルタイム保存を実行中',
      settings: 'KIVO の設定',
      pin_on: 'KIVO のウィンドウを最前面に表示中（クリックで解除）',
      pin_off: 'KIVO のウィンドウを最前面に表示しない（クリックで固定）',
      online: 'KIVO に接続中',
      offline: 'KIVO は起動していません（ボタンを押すと起動します）',
      move: 'ドラッグで移動',
      busy_window_open: 'KIVO のウィンドウが開いています。先に閉じてから、もう一度押してください。',
      busy_handling_previous_press: 'KIVO は前の操作を処理中です。少し待ってから、もう一度押してください。',
      not_running: 'KIVO に接続できず、起動もできませんでした。KIVO を起動してから、もう一度押してください。'
    }
  };

  // 24x24 stroke icons.
  var ICONS = {
    save: ['M5 3h11l3 3v15H5z', 'M8 3v6h8V3', 'M8 21v-7h8v7'],
    scroll_snap: ['M12 4v12', 'M7 9l5-5 5 5', 'M5 20h14'],
    realtime: ['M12 12m-3 0a3 3 0 1 0 6 0a3 3 0 1 0-6 0', 'M5.6 5.6a9 9 0 0 0 0 12.8', 'M18.4 5.6a9 9 0 0 1 0 12.8'],
    settings: ['M12 9a3 3 0 1 0 0 6a3 3 0 1 0 0-6', 'M19 12h2M3 12h2M12 3v2M12 19v2M17 7l1.4-1.4M5.6 18.4L7 17M17 17l1.4 1.4M5.6 5.6L7 7'],
    pin: ['M9 4h6l-1 6 3 3H7l3-3z', 'M12 13v7']
  };

  var ACTIONS = ['save', 'scroll_snap', 'realtime', 'settings', 'pin'];

  var CSS = [
    ':host { all: initial; }',
    '.kivo { position: fixed; z-index: 2147483000; display: flex; flex-direction: column; align-items: center; gap: 4px;',
    '  padding: 4px; border-radius: 14px; font: 12px/1 system-ui, "Segoe UI", "Yu Gothic UI", sans-serif;',
    '  background: rgba(255,255,255,.92); color: #202123; border: 1px solid rgba(0,0,0,.12);',
    '  box-shadow: 0 2px 10px rgba(0,0,0,.12); opacity: .55; transition: opacity .15s; user-select: none; }',
    '.kivo:hover, .kivo:focus-within, .kivo.busy { opacity: 1; }',
    '.kivo.dark { background: rgba(44,44,46,.94); color: #f2f2f7; border-color: rgba(255,255,255,.14); }',
    '.grip { width: 28px; height: 10px; cursor: grab; display: flex; align-items: center; justify-content: center; gap: 4px; }',
    '.grip:active { cursor: grabbing; }',
    '.dot { width: 6px; height: 6px; border-radius: 50%; background: #9a9a9a; }',
    '.dot.on { background: ' + GLYPH + '; }',
    '.lang { font-size: 8px; letter-spacing: .04em; opacity: .7; }',
    'button { all: unset; box-sizing: border-box; width: 30px; height: 30px; border-radius: 9px; display: flex;',
    '  align-items: center; justify-content: center; cursor: pointer; color: inherit; }',
    'button:hover { background: ' + tint(GLYPH, '.14') + '; }',
    'button:focus-visible { outline: 2px solid ' + GLYPH + '; }',
    'button[aria-pressed="true"] { background: ' + GLYPH + '; color: #fff; }',
    'button[hidden] { display: none; }',
    'button.working { animation: kivo-pulse 1s ease-in-out infinite; }',
    '@keyframes kivo-pulse { 50% { opacity: .35; } }',
    '.notice { position: absolute; right: calc(100% + 8px); top: 8px; width: 220px; padding: 8px 10px; border-radius: 10px;',
    '  font: 12px/1.4 system-ui, sans-serif; background: #202123; color: #fff; box-shadow: 0 2px 10px rgba(0,0,0,.2); }',
    '.notice[hidden] { display: none; }',
    'svg { width: 18px; height: 18px; fill: none; stroke: currentColor; stroke-width: 1.8; stroke-linecap: round; stroke-linejoin: round; }'
  ].join('\n');

  var SVG_NS = 'http://www.w3.org/2000/svg';

  function icon(name) {
    var svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('aria-hidden', 'true');
    ICONS[name].forEach(function (d) {
      var path = document.createElementNS(SVG_NS, 'path');
      path.setAttribute('d', d);
      svg.appendChild(path);
    });
    return svg;
  }

  function pageIsDark() {
    var cl = document.documentElement.classList;
    if (cl.contains(S.darkThemeClass)) return true;
    if (cl.contains(S.lightThemeClass)) return false;
    return !!(window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches);
  }

  function create(options) {
    var opts = options || {};
    var onAction = opts.onAction || function () {};
    var state = { lang: 'ja', capabilities: {}, realtime: false, localRealtime: false, topmost: null, online: null };

    var host = document.createElement('div');
    host.setAttribute('data-kivo-widget', '');
    var shadow = host.attachShadow({ mode: 'open' });
    var style = document.createElement('style');
    style.textContent = CSS;
    shadow.appendChild(style);

    var box = document.createElement('div');
    box.className = 'kivo';
    box.setAttribute('role', 'toolbar');
    box.setAttribute('aria-orientation', 'vertical');
    shadow.appendChild(box);

    var grip = document.createElement('div');
    grip.className = 'grip';
    var dot = document.createElement('span');
    dot.className = 'dot';
    var lang = document.createElement('span');
    lang.className = 'lang';
    grip.appendChild(dot);
    grip.appendChild(lang);
    box.appendChild(grip);

    // Short messages from KIVO ("busy") or about reaching it, shown beside the buttons.
    var notice = document.createElement('div');
    notice.className = 'notice';
    notice.setAttribute('role', 'status');
    notice.hidden = true;
    box.appendChild(notice);
    var noticeTimer = null;
    var lastNoticeSeq = null;
    function showNotice(kind) {
      var t = TEXTS[state.lang] || TEXTS.en;
      var text = t[kind];
      if (!text) return;
      notice.textContent = text;
      notice.setAttribute('data-kind', kind);
      notice.hidden = false;
      if (noticeTimer) clearTimeout(noticeTimer);
      noticeTimer = setTimeout(function () { notice.hidden = true; }, 6000);
    }

    var buttons = {};
    ACTIONS.forEach(function (name) {
      var b = document.createElement('button');
      b.type = 'button';
      b.setAttribute('data-action', name);
      b.appendChild(icon(name));
      b.addEventListener('click', function (ev) {
        ev.preventDefault();
        ev.stopPropagation();
        if (moved) return;
        onAction(name);
      });
      buttons[name] = b;
      box.appendChild(b);
    });

    // Position: remembered per browser profile, clamped into the viewport.
    var pos = opts.position && typeof opts.position.x === 'number' ? opts.position : null;
    function place() {
      var w = box.offsetWidth || 40;
      var h = box.offsetHeight || 200;
      var x = pos ? pos.x : window.innerWidth - w - 16;
      var y = pos ? pos.y : window.innerHeight - h - 120;
      x = Math.max(4, Math.min(x, window.innerWidth - w - 4));
      y = Math.max(4, Math.min(y, window.innerHeight - h - 4));
      box.style.left = x + 'px';
      box.style.top = y + 'px';
    }

    var drag = null;
    var moved = false;
    grip.addEventListener('pointerdown', function (ev) {
      drag = { dx: ev.clientX - box.offsetLeft, dy: ev.clientY - box.offsetTop };
      moved = false;
      grip.setPointerCapture(ev.pointerId);
      ev.preventDefault();
    });
    grip.addEventListener('pointermove', function (ev) {
      if (!drag) return;
      moved = true;
      pos = { x: ev.clientX - drag.dx, y: ev.clientY - drag.dy };
      place();
    });
    grip.addEventListener('pointerup', function (ev) {
      if (!drag) return;
      drag = null;
      try { grip.releasePointerCapture(ev.pointerId); } catch (e) { /* already released */ }
      if (moved && opts.onMoved) opts.onMoved({ x: box.offsetLeft, y: box.offsetTop });
      setTimeout(function () { moved = false; }, 0);
    });
    window.addEventListener('resize', place);

    function applyTheme() {
      box.classList.toggle('dark', pageIsDark());
    }
    var themeObserver = new MutationObserver(applyTheme);
    themeObserver.observe(document.documentElement, { attributes: true, attributeFilter: ['class', 'style'] });

    function render() {
      var t = TEXTS[state.lang] || TEXTS.en;
      host.setAttribute('lang', state.lang);
      lang.textContent = state.lang.toUpperCase();
      var caps = state.capabilities || {};
      buttons.realtime.hidden = caps.realtime === false;
      buttons.pin.hidden = caps.toggle_topmost === false;
      buttons.scroll_snap.hidden = caps.scroll_snap === false;
      buttons.settings.hidden = caps.settings === false;
      var rt = !!(state.realtime || state.localRealtime);
      buttons.realtime.setAttribute('aria-pressed', rt ? 'true' : 'false');
      buttons.pin.setAttribute('aria-pressed', state.topmost ? 'true' : 'false');
      var labels = {
        save: t.save,
        scroll_snap: t.scroll_snap,
        realtime: rt ? t.realtime_on : t.realtime,
        settings: t.settings,
        pin: state.topmost ? t.pin_on : t.pin_off
      };
      ACTIONS.forEach(function (name) {
        buttons[name].setAttribute('aria-label', labels[name]);
        buttons[name].title = labels[name];
      });
      dot.classList.toggle('on', state.online === true);
      grip.title = (state.online === true ? t.online : state.online === false ? t.offline : '') + (state.online === null ? '' : ' — ') + t.move;
      box.setAttribute('data-online', state.online === null ? 'unknown' : String(state.online));
    }

    applyTheme();
    render();

    return {
      host: host,
      attach: function () {
        if (!host.isConnected) (document.body || document.documentElement).appendChild(host);
        place();
      },
      isAttached: function () { return host.isConnected; },
      // Values come from the receiver's widget state; anything missing keeps
      // its previous value.
      update: function (ws) {
        if (!ws || typeof ws !== 'object') return;
        if (typeof ws.lang === 'string' && ws.lang.trim()) {
          var l = ws.lang.trim().toLowerCase();
          state.lang = TEXTS[l] ? l : 'en';
        }
        if (ws.capabilities && typeof ws.capabilities === 'object') state.capabilities = ws.capabilities;
        if ('realtime_state' in ws) state.realtime = !!ws.realtime_state && ws.realtime_state !== 'off' && ws.realtime_state !== 'stopped';
        if ('dialog_topmost' in ws) state.topmost = !!ws.dialog_topmost;
        render();
        // A notice is shown once, when its sequence number is new.
        var n = ws.notice;
        if (n && typeof n === 'object' && n.seq !== lastNoticeSeq) {
          lastNoticeSeq = n.seq;
          if (n.kind === 'busy') showNotice('busy_' + String(n.reason || 'window_open'));
        }
      },
      showNotice: showNotice,
      setOnline: function (v) { state.online = v === null || v === undefined ? null : !!v; render(); },
      setLocalRealtime: function (v) { state.localRealtime = !!v; render(); },
      setWorking: function (name, v) {
        if (!buttons[name]) return;
        buttons[name].classList.toggle('working', !!v);
        box.classList.toggle('busy', !!v);
      },
      destroy: function () {
        if (noticeTimer) clearTimeout(noticeTimer);
        themeObserver.disconnect();
        window.removeEventListener('resize', place);
        host.remove();
      }
    };
  }

  var api = { create: create, TEXTS: TEXTS, ACTIONS: ACTIONS };
  root.KIVO_WIDGET = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);
