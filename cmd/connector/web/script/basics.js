  // ------------------------------------------------------------------------------------------
  // Constants

  var SETTINGS_KEY = 'sl_public_settings_v1';
  var TOKEN_KEY = 'sl_device_token';
  var TOKEN_KEYS = ['sl_device_token', 'scanlume_device_token', 'device_token', 'sl_token'];
  var ADMIN_TOKEN_KEY = 'sl_admin_token';
  var DEFAULT_IDLE_TITLE = 'Поднесите штрихкод к сканеру';
  var SETTINGS_POLL_MS = 10000;
  var SCAN_FOCUS_MS = 700;
  var KEY_BUFFER_MS = 300;
  var ADMIN_TAPS = 5;
  var ADMIN_TAP_GAP_MS = 1200;
  var ERROR_SCREEN_MS = 5000;
  var DEFAULT_RESULT_SEC = 12;
  var HEX_COLOR = /^#[0-9a-f]{6}$/i;

  var FONT_DEFAULTS = {
    store_name_font_px: 34,
    subtitle_font_px: 22,
    idle_title_font_px: 54,
    idle_subtitle_font_px: 28,
    product_name_font_px: 38,
    main_price_font_px: 72,
    second_price_font_px: 42,
    meta_font_px: 24
  };

  // ------------------------------------------------------------------------------------------
  // Small helpers

  function byId(id) {
    return document.getElementById(id);
  }

  function element(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = text;
    return node;
  }

  function noop() {}

  // Absent, null and the empty text count as unset.
  function isUnset(value) {
    return value === undefined || value === null || value === '';
  }

  function textOf(value) {
    return isUnset(value) ? '' : String(value);
  }

  function isPlainObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  function numberOf(value) {
    if (typeof value === 'number') return value;
    if (typeof value === 'string' && value.trim() !== '') return Number(value);
    return NaN;
  }

  // The value when it is a number above 0, else 0.
  function positive(value) {
    var n = numberOf(value);
    return isFinite(n) && n > 0 ? n : 0;
  }

  function clamp(value, low, high) {
    return Math.min(Math.max(value, low), high);
  }

  function replaceAll(text, search, replacement) {
    return text.split(search).join(replacement);
  }

  // JSON with object keys sorted at every level, so equal settings give equal texts.
  function stableJSON(value) {
    if (Array.isArray(value)) return '[' + value.map(stableJSON).join(',') + ']';
    if (isPlainObject(value)) {
      return '{' + Object.keys(value).sort().map(function (key) {
        return JSON.stringify(key) + ':' + stableJSON(value[key]);
      }).join(',') + '}';
    }
    return JSON.stringify(value === undefined ? null : value);
  }

  // A URL inside a CSS url(""): quotes, backslashes and line breaks escaped, so a setting can
  // never end the string and add declarations of its own.
  function cssURL(url) {
    return 'url("' + String(url).replace(/["\\\n\r\f]/g, function (c) {
      return '\\' + c.charCodeAt(0).toString(16) + ' ';
    }) + '")';
  }

  // Storage can be switched off or full in a web view: never let that stop the page.
  function storageGet(area, key) {
    try {
      return window[area].getItem(key);
    } catch (e) {
      return null;
    }
  }

  function storageSet(area, key, value) {
    try {
      window[area].setItem(key, value);
    } catch (e) {
      noop();
    }
  }

  function storageRemove(area, key) {
    try {
      window[area].removeItem(key);
    } catch (e) {
      noop();
    }
  }

  // A text from a function of the Client app's script bridge; '' when it has none.
  function bridgeText(bridgeName, method) {
    var bridge = window[bridgeName];
    if (!bridge || typeof bridge[method] !== 'function') return '';
    try {
      return textOf(bridge[method]()).trim();
    } catch (e) {
      return '';
    }
  }

  // Browser features that are missing or refused on plain-http LAN origins (play, wake lock,
  // orientation lock, full screen): a refusal is routine, never a fault of the page.
  function quietly(run) {
    try {
      var result = run();
      if (result && typeof result.then === 'function') return result.then(null, noop);
    } catch (e) {
      noop();
    }
    return Promise.resolve();
  }

  // ------------------------------------------------------------------------------------------
  // Screens that replace the whole page

  function stopAllMedia() {
    var videos = document.querySelectorAll('video');
    for (var i = 0; i < videos.length; i++) {
      try {
        videos[i].pause();
        videos[i].removeAttribute('src');
        videos[i].load();
      } catch (e) {
        noop();
      }
    }
  }

  function replacePage(title, paragraphs, detail) {
    stopAllMedia();
    var card = element('div', 'page-replacement-card');
    card.appendChild(element('h1', '', title));
    if (detail !== undefined) card.appendChild(element('p', 'detail', detail));
    paragraphs.forEach(function (text) {
      card.appendChild(element('p', '', text));
    });
    var screen = element('div', 'page-replacement');
    screen.appendChild(card);
    document.body.textContent = '';
    document.body.appendChild(screen);
  }

  var pageReplaced = false;

  function showFatal(message) {
    if (pageReplaced) return;
    pageReplaced = true;
    replacePage('Ошибка загрузки сканлюма',
      ['Обновите страницу или откройте /sl. Если ошибка повторяется — пришлите текст с экрана.'],
      message);
  }

  window.addEventListener('error', function (event) {
    var message = (event.error && event.error.message) || event.message;
    showFatal(textOf(message) || 'script_error');
  });
  window.addEventListener('unhandledrejection', function (event) {
    var reason = event.reason;
    var message = reason && typeof reason === 'object' ? reason.message : reason;
    showFatal(textOf(message) || 'promise_error');
  });

  // ------------------------------------------------------------------------------------------
  // Page elements

  var scanInput = byId('scan-input');
  var authScreen = byId('auth-screen');
  var authStatus = byId('auth-status');
  var mainScreen = byId('main-screen');
  var stage = byId('stage');
  var tapZone = byId('tap-zone');
  var header = stage.querySelector('.stage-header');
  var logo = byId('logo');
  var storeName = byId('store-name');
  var subtitle = byId('subtitle');
  var content = byId('content');
  var productCard = byId('product-card');
  var footer = byId('footer');
  var statusLine = byId('status');
  var pinDialog = byId('pin-dialog');
  var pinInput = byId('pin-input');
  var pinError = byId('pin-error');
  var adminMenu = byId('admin-menu');
  var installButton = byId('menu-install');
