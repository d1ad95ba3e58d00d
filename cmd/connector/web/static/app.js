/* The device page of the CC600 terminals: what a customer sees. It waits for a scan, shows the
   product with its prices and speaks the price, and between scans plays the store's idle media.
   Its whole look comes from the public settings, polled every 10 seconds.

   Plain script for the terminals' Android 8 web view: no modules, no optional chaining, no
   build step. Every text that comes from the server or the store's systems is inserted as text
   (textContent), never as markup: the page's origin holds the device token. */
(function () {
  'use strict';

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

  // ------------------------------------------------------------------------------------------
  // Device token

  var deviceToken = '';

  function storeToken(token) {
    deviceToken = token;
    storageSet('localStorage', TOKEN_KEY, token);
  }

  function forgetToken() {
    deviceToken = '';
    TOKEN_KEYS.forEach(function (key) {
      storageRemove('localStorage', key);
    });
    document.cookie = 'sl_device_token=; Path=/; SameSite=Lax; Max-Age=0';
  }

  // ------------------------------------------------------------------------------------------
  // Server calls

  // One call: its status and its reply (an empty object when the body is no JSON object).
  function call(method, path, body, withToken) {
    var headers = {};
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    if (withToken && deviceToken) headers.Authorization = 'Bearer ' + deviceToken;
    return fetch(path, {
      method: method,
      headers: headers,
      cache: 'no-store',
      body: body === undefined ? undefined : JSON.stringify(body)
    }).then(function (response) {
      return response.json().then(null, function () {
        return {};
      }).then(function (data) {
        return { status: response.status, data: isPlainObject(data) ? data : {} };
      });
    });
  }

  function requestError(message, status) {
    var error = new Error(message);
    error.status = status;
    return error;
  }

  // The reply of a call that succeeded; a status outside 200..299 is an error whose message is
  // the reply's detail, else "request_error".
  function api(method, path, body, withToken) {
    return call(method, path, body, withToken !== false).then(function (reply) {
      if (reply.status < 200 || reply.status > 299) {
        throw requestError(textOf(reply.data.detail) || 'request_error', reply.status);
      }
      return reply.data;
    });
  }

  // Media diagnostics for the connector's client log; a report that cannot be sent is dropped.
  function clientLog(event, details) {
    api('POST', '/api/client-log', { kind: 'video', event: event, details: details, at: Date.now() })
      .then(noop, noop);
  }

  // ------------------------------------------------------------------------------------------
  // Settings

  var settings = initialSettings();

  function initialSettings() {
    var base = { idle_title_text: DEFAULT_IDLE_TITLE, idle_subtitle_text: '', show_idle_subtitle: false };
    var stored = null;
    try {
      stored = JSON.parse(storageGet('localStorage', SETTINGS_KEY));
    } catch (e) {
      stored = null;
    }
    if (isPlainObject(stored)) {
      Object.keys(stored).forEach(function (key) {
        base[key] = stored[key];
      });
    }
    return base;
  }

  function fontPx(s, key) {
    return positive(s[key]) || FONT_DEFAULTS[key];
  }

  function cssColor(value, fallback) {
    var text = textOf(value).trim();
    var supported = window.CSS && typeof CSS.supports === 'function' && CSS.supports('color', text);
    return text && supported ? text : fallback;
  }

  function applyColors(s) {
    var root = document.documentElement.style;
    var accent = cssColor(s.accent_color, '#23c55e');
    root.setProperty('--primary-color', cssColor(s.primary_color, '#2f80ed'));
    root.setProperty('--accent-color', accent);
    root.setProperty('--main-price-color',
      HEX_COLOR.test(textOf(s.main_price_color)) ? textOf(s.main_price_color) : accent);
    root.setProperty('--second-price-color',
      HEX_COLOR.test(textOf(s.second_price_color)) ? textOf(s.second_price_color) : '#ffffff');
  }

  function applyFonts(s) {
    stage.style.setProperty('--store-name-font', fontPx(s, 'store_name_font_px') + 'px');
    stage.style.setProperty('--subtitle-font', fontPx(s, 'subtitle_font_px') + 'px');
    stage.style.setProperty('--idle-title-font', fontPx(s, 'idle_title_font_px') + 'px');
    stage.style.setProperty('--idle-subtitle-font', fontPx(s, 'idle_subtitle_font_px') + 'px');
    stage.style.setProperty('--meta-font', fontPx(s, 'meta_font_px') + 'px');
  }

  function setLogoShown(shown) {
    logo.hidden = !shown;
    header.classList.toggle('with-logo', shown);
  }

  logo.addEventListener('error', function () {
    setLogoShown(false);
  });

  function applyHeader(s) {
    storeName.textContent = textOf(s.store_name) || 'Мой магазин';
    storeName.hidden = s.show_store_name === false;
    var sub = isUnset(s.subtitle) ? 'Проверьте цену товара' : String(s.subtitle);
    subtitle.textContent = sub;
    subtitle.hidden = s.show_subtitle === false || sub.trim() === '';
    var logoURL = textOf(s.logo_url).trim();
    if (logoURL && s.show_logo !== false) {
      if (logo.getAttribute('src') !== logoURL) logo.src = logoURL;
      setLogoShown(true);
    } else {
      logo.removeAttribute('src');
      setLogoShown(false);
    }
  }

  function applyLook(s, withColors) {
    if (withColors) applyColors(s);
    applyFonts(s);
    var background = textOf(s.background_url).trim();
    stage.style.backgroundImage = background ? cssURL(background) : '';
    applyHeader(s);
  }

  function kioskOn(s) {
    return s.kiosk_mode === true;
  }

  function applyFooter(s) {
    footer.hidden = s.show_footer_status === false ||
      (kioskOn(s) && s.kiosk_show_status_footer !== true);
  }

  function applyKiosk(s) {
    document.body.classList.toggle('kiosk', kioskOn(s));
    applyFooter(s);
    if (kioskOn(s) && s.kiosk_disable_back === true) holdHistory();
  }

  // The three fingerprints of a settings load: what is drawn, what the idle player plays, and
  // what the idle screen shows.
  function fingerprintsOf(s) {
    var render = {};
    Object.keys(s).forEach(function (key) {
      if (key !== 'idle_video_schedule_server_time' && key !== 'idle_video_schedule_next_change_at') {
        render[key] = s[key];
      }
    });
    return {
      render: stableJSON(render),
      video: stableJSON({
        playlist: buildPlaylist(s),
        idle_timeout_sec: isUnset(s.idle_timeout_sec) ? 20 : s.idle_timeout_sec,
        sound: s.idle_video_sound === true
      }),
      idle: stableJSON({
        idle_title_text: s.idle_title_text,
        idle_subtitle_text: s.idle_subtitle_text,
        show_idle_subtitle: s.show_idle_subtitle !== false,
        show_barcode_image: s.show_barcode_image !== false,
        show_footer_status: s.show_footer_status !== false,
        barcode_image_url: s.barcode_image_url
      })
    };
  }

  var fingerprints = null;

  function fetchSettings() {
    return api('GET', '/api/public-settings').then(function (data) {
      return isPlainObject(data.settings) ? data.settings : {};
    });
  }

  // Takes newly loaded settings; reports what changed for the poll.
  function takeSettings(next, before) {
    storageSet('localStorage', SETTINGS_KEY, JSON.stringify(next));
    var prints = fingerprintsOf(next);
    var old = fingerprints;
    settings = next;
    fingerprints = prints;
    var result = {
      changed: false,
      idleScreenChanged: false,
      videoChanged: false,
      mediaStopped: false,
      mediaMoved: false,
      videoWasPlaying: before.videoPlaying,
      idleMediaHeld: player.held()
    };
    var videoChanged = !old || old.video !== prints.video;
    if (videoChanged) player.resetFailures();
    if (old && old.render === prints.render && !videoChanged && old.idle === prints.idle) return result;

    result.changed = true;
    result.idleScreenChanged = !old || old.idle !== prints.idle;
    result.videoChanged = videoChanged;
    applyLook(next, true);
    var media = player.updateForSettings(before, videoChanged);
    result.mediaStopped = media.stopped;
    result.mediaMoved = media.moved;
    applyKiosk(next);
    scaleStage();
    result.idleMediaHeld = player.held();
    return result;
  }

  var pollRunning = false;

  function pollSettings() {
    if (pollRunning || pageReplaced) return;
    pollRunning = true;
    var wasIdle = contentState === 'idle';
    var before = player.snapshot();
    fetchSettings().then(function (next) {
      pollRunning = false;
      var result = takeSettings(next, before);
      var redraw = result.mediaStopped || result.idleScreenChanged ||
        (result.videoChanged && !result.videoWasPlaying);
      if (wasIdle && mainVisible && !result.idleMediaHeld && !result.mediaMoved && redraw) {
        resetScreen();
      }
    }, function () {
      // A failed poll changes nothing: the page keeps its current settings.
      pollRunning = false;
    });
  }

  // ------------------------------------------------------------------------------------------
  // Stage: a fixed logical canvas sized for the window's aspect and scaled to fit it

  // A layout row: x, y, w, h in per cent of the stage, then the element's own options.
  function box(area, extra) {
    var row = { x: area[0], y: area[1], w: area[2], h: area[3], visible: true, align: 'center' };
    Object.keys(extra).forEach(function (key) {
      row[key] = extra[key];
    });
    return row;
  }

  // Rows as in the layout table: [x, y, w, h, sizes...]; the name's sizes are font, lines and
  // minimum font, the prices' font and caption font, unit's and stock's font.
  function profile(label, aspect, rows) {
    return {
      label: label,
      target_aspect: aspect,
      elements: {
        photo: box(rows.photo, { fit: 'contain' }),
        name: box(rows.name, { font_px: rows.name[4], max_lines: rows.name[5], min_font_px: rows.name[6], auto_fit: true }),
        main_price: box(rows.main_price, { font_px: rows.main_price[4], caption_font_px: rows.main_price[5] }),
        second_price: box(rows.second_price, { font_px: rows.second_price[4], caption_font_px: rows.second_price[5] }),
        unit: box(rows.unit, { align: 'left', font_px: rows.unit[4] }),
        stock: box(rows.stock, { align: 'right', font_px: rows.stock[4] })
      }
    };
  }

  var DEFAULT_LAYOUT = {
    version: 1,
    mode: 'adaptive',
    safe_margin_pct: 1.5,
    profiles: {
      wide: profile('16:9 / 16:10', 16 / 9, {
        photo: [2, 6, 31, 78], name: [36, 3, 61, 21, 38, 3, 18], main_price: [36, 29, 61, 25, 72, 48],
        second_price: [36, 57, 61, 17, 42, 32], unit: [36, 82, 28, 10, 24], stock: [67, 82, 30, 10, 24]
      }),
      classic: profile('4:3 / 5:4', 4 / 3, {
        photo: [4, 4, 40, 48], name: [48, 3, 48, 24, 34, 4, 16], main_price: [48, 31, 48, 23, 64, 42],
        second_price: [5, 58, 90, 16, 38, 30], unit: [5, 82, 42, 10, 22], stock: [53, 82, 42, 10, 22]
      }),
      portrait: profile('Вертикальный', 9 / 16, {
        photo: [15, 2, 70, 29], name: [7, 34, 86, 15, 32, 4, 15], main_price: [7, 52, 86, 15, 58, 38],
        second_price: [7, 70, 86, 11, 34, 27], unit: [7, 85, 40, 8, 20], stock: [53, 85, 40, 8, 20]
      })
    }
  };

  function productLayout(s) {
    var layout = s.cc600_product_layout;
    return isPlainObject(layout) && isPlainObject(layout.profiles) ? layout : DEFAULT_LAYOUT;
  }

  // A target aspect as a number, or as a text such as "16/9" or "16:9".
  function aspectOf(value) {
    var n = numberOf(value);
    if (isFinite(n)) return n;
    var parts = textOf(value).split(/[/:]/);
    return parts.length === 2 ? Number(parts[0]) / Number(parts[1]) : NaN;
  }

  // The profile whose target aspect is nearest the window's (by the logarithm; ties keep the
  // first).
  function chooseProfile(layout, ratio) {
    var best = null;
    var bestDistance = Infinity;
    Object.keys(layout.profiles).forEach(function (name) {
      var profile = layout.profiles[name];
      var target = isPlainObject(profile) ? aspectOf(profile.target_aspect) : NaN;
      if (!(target > 0)) return;
      var distance = Math.abs(Math.log(Math.max(ratio, 0.1)) - Math.log(target));
      if (distance < bestDistance) {
        best = name;
        bestDistance = distance;
      }
    });
    if (best === null) return chooseProfile(DEFAULT_LAYOUT, ratio);
    return { name: best, profile: layout.profiles[best], layout: layout };
  }

  function stageSize(profileName, ratio) {
    if (profileName === 'portrait') return { width: 720, height: Math.max(720, Math.round(720 / ratio)) };
    if (profileName === 'classic') return { width: Math.max(720, Math.round(768 * ratio)), height: 768 };
    return { width: 1280, height: Math.max(640, Math.round(1280 / ratio)) };
  }

  var currentProfile = null;

  function scaleStage() {
    var windowWidth = window.innerWidth || 1280;
    var windowHeight = window.innerHeight || 720;
    var ratio = Math.max(windowWidth / windowHeight, 0.1);
    currentProfile = chooseProfile(productLayout(settings), ratio);
    var size = stageSize(currentProfile.name, ratio);
    var scale = Math.min(windowWidth / size.width, windowHeight / size.height);
    stage.style.width = size.width + 'px';
    stage.style.height = size.height + 'px';
    stage.style.left = ((windowWidth - size.width * scale) / 2) + 'px';
    stage.style.top = ((windowHeight - size.height * scale) / 2) + 'px';
    stage.style.transform = 'scale(' + scale + ')';
    stage.dataset.profile = currentProfile.name;
    if (currentProduct) renderProduct(currentProduct);
  }

  window.addEventListener('resize', scaleStage);
  window.addEventListener('orientationchange', function () {
    setTimeout(scaleStage, 120);
  });

  // ------------------------------------------------------------------------------------------
  // Content area: idle screen, messages, product card

  var contentState = 'idle';
  var currentProduct = null;
  var resultTimer = 0;

  function setStatus(text) {
    statusLine.textContent = text;
  }

  function clearResult() {
    clearTimeout(resultTimer);
    resultTimer = 0;
    currentProduct = null;
    productCard.hidden = true;
    productCard.textContent = '';
    stage.classList.remove('showing-product');
  }

  function resultSeconds(s) {
    return positive(s.result_timeout_sec) || DEFAULT_RESULT_SEC;
  }

  function returnToIdleAfter(ms) {
    clearTimeout(resultTimer);
    resultTimer = setTimeout(resetScreen, ms);
  }

  function showMessage(state, title, detail) {
    clearResult();
    contentState = state;
    content.textContent = '';
    content.appendChild(element('div', 'message-title', title));
    if (detail) content.appendChild(element('div', 'message-detail', detail));
  }

  var BARCODE_BARS = [3, 1, 2, 1, 4, 1, 1, 2, 3, 1, 2, 2, 1, 3, 1, 1, 4, 2, 1, 2, 3, 1, 1, 2, 2, 1, 3];

  function barcodePicture(url) {
    if (url) {
      var picture = element('img', 'barcode-picture');
      picture.alt = '';
      picture.src = url;
      return picture;
    }
    var drawing = element('div', 'barcode-drawing');
    var bars = element('div', 'barcode-bars');
    BARCODE_BARS.forEach(function (width, i) {
      var bar = element('span');
      bar.style.width = (width * 2.5) + 'px';
      bar.style.marginRight = (i % 3 === 0 ? 4 : 2.5) + 'px';
      bars.appendChild(bar);
    });
    drawing.appendChild(bars);
    drawing.appendChild(element('div', 'barcode-label', 'SCAN BARCODE'));
    return drawing;
  }

  // The idle screen: title, subtitle and barcode picture, then the idle media timer.
  function resetScreen() {
    clearResult();
    contentState = 'idle';
    content.textContent = '';
    var s = settings;
    var title = 'idle_title_text' in s ? textOf(s.idle_title_text) : DEFAULT_IDLE_TITLE;
    if (title.trim()) content.appendChild(element('div', 'idle-title', title));
    var sub = textOf(s.idle_subtitle_text);
    if (s.show_idle_subtitle === true && sub.trim()) content.appendChild(element('div', 'idle-subtitle', sub));
    if (s.show_barcode_image !== false) content.appendChild(barcodePicture(textOf(s.barcode_image_url).trim()));
    setStatus('Готов к сканированию');
    applyFooter(s);
    player.startIdleTimer();
    focusScan();
  }

  function formatPrice(value, s) {
    var n = numberOf(value);
    if (!isFinite(n)) n = 0;
    var number = n.toLocaleString('ru-RU', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
    return number + ' ' + (textOf(s.currency_symbol) || '₽');
  }

  // A block's box in per cent of the stage, kept inside the safe margin.
  function blockBox(row, layout) {
    var safeMargin = numberOf(layout.safe_margin_pct);
    var safe = clamp(isFinite(safeMargin) ? safeMargin : 1.5, 0, 8);
    var x = clamp(isFinite(numberOf(row.x)) ? numberOf(row.x) : 0, safe, 96);
    var y = clamp(isFinite(numberOf(row.y)) ? numberOf(row.y) : 0, safe, 96);
    var w = clamp(positive(row.w) || 10, 4, Math.max(4, 100 - safe - x));
    var h = clamp(positive(row.h) || 10, 4, Math.max(4, 100 - safe - y));
    var align = ['left', 'center', 'right'].indexOf(row.align) >= 0 ? row.align : 'center';
    return { x: x, y: y, w: w, h: h, align: align };
  }

  function addBlock(row, layout, className) {
    var area = blockBox(row, layout);
    var block = element('div', 'card-block ' + className + ' align-' + area.align);
    block.style.left = area.x + '%';
    block.style.top = area.y + '%';
    block.style.width = area.w + '%';
    block.style.height = area.h + '%';
    productCard.appendChild(block);
    return block;
  }

  function rowOf(profile, name) {
    var elements = isPlainObject(profile.elements) ? profile.elements : {};
    var row = elements[name];
    return isPlainObject(row) && row.visible !== false ? row : null;
  }

  function fitName(block, text, row, s) {
    var start = Math.max(8, positive(row.font_px) || positive(s.product_name_font_px) || 38);
    var maxLines = clamp(Math.floor(positive(row.max_lines)) || 3, 1, 8);
    var size = start;
    text.style.fontSize = size + 'px';
    if (row.auto_fit !== false) {
      var minimum = clamp(positive(row.min_font_px) || 16, 8, start);
      while (size > minimum &&
             (text.scrollHeight > block.clientHeight || text.scrollWidth > block.clientWidth)) {
        size = Math.max(minimum, size - 2);
        text.style.fontSize = size + 'px';
      }
    }
    text.style.webkitLineClamp = String(maxLines);
    text.style.lineClamp = String(maxLines);
  }

  function addPrice(block, caption, captionPx, price, pricePx, priceClass) {
    if (caption !== null) {
      var captionLine = element('div', 'price-caption', caption);
      captionLine.style.fontSize = captionPx + 'px';
      block.appendChild(captionLine);
    }
    var priceLine = element('div', priceClass, price);
    priceLine.style.fontSize = pricePx + 'px';
    block.appendChild(priceLine);
  }

  // Draws the card of a product reply on the stage; no voice, no timer.
  function renderProduct(product) {
    var s = settings;
    var chosen = currentProfile || chooseProfile(productLayout(s), 16 / 9);
    var layout = chosen.layout;
    var profile = chosen.profile;
    productCard.textContent = '';
    productCard.hidden = false;
    stage.classList.add('showing-product');

    var row = rowOf(profile, 'photo');
    var photoURL = textOf(product.photo_url).trim();
    if (row && photoURL && s.show_product_photo !== false) {
      var photo = addBlock(row, layout, 'card-photo' + (row.fit === 'cover' ? ' fit-cover' : ''));
      var image = element('img');
      image.alt = '';
      image.src = photoURL;
      photo.appendChild(image);
    }

    row = rowOf(profile, 'name');
    if (row) {
      var nameBlock = addBlock(row, layout, 'card-name');
      var nameText = element('div', 'card-name-text', textOf(product.name));
      nameBlock.appendChild(nameText);
      fitName(nameBlock, nameText, row, s);
    }

    row = rowOf(profile, 'main_price');
    if (row) {
      var mainPx = positive(row.font_px) || positive(s.main_price_font_px) || 72;
      addPrice(addBlock(row, layout, 'card-main-price'),
        s.show_retail_caption === false ? null : (textOf(s.retail_price_caption) || 'Цена'),
        positive(row.caption_font_px) || positive(s.main_price_caption_font_px) || Math.round(mainPx * 0.8),
        formatPrice(product.retail_price, s), mainPx, 'main-price');
    }

    row = rowOf(profile, 'second_price');
    if (row && s.show_second_price !== false) {
      var secondPx = positive(row.font_px) || positive(s.second_price_font_px) || 42;
      addPrice(addBlock(row, layout, 'card-second-price'),
        s.show_second_caption === false ? null : (textOf(s.second_price_caption) || 'Оптовая цена'),
        positive(row.caption_font_px) || positive(s.second_price_caption_font_px) || Math.round(secondPx * 0.8),
        isUnset(product.second_price) ? 'Не установлена' : formatPrice(product.second_price, s),
        secondPx, 'second-price');
    }

    row = rowOf(profile, 'unit');
    if (row && s.show_unit !== false) {
      var unit = addBlock(row, layout, 'card-meta card-unit');
      unit.textContent = 'Ед. изм.: ' + textOf(product.unit);
      unit.style.fontSize = (positive(row.font_px) || fontPx(s, 'meta_font_px')) + 'px';
    }

    row = rowOf(profile, 'stock');
    if (row && !isUnset(product.stock_text) && s.show_stock !== false) {
      var stock = addBlock(row, layout, 'card-meta card-stock');
      var caption = s.show_stock_caption === false ? '' : (textOf(s.stock_caption) || 'Остаток') + ': ';
      stock.textContent = caption + textOf(product.stock_text);
      stock.style.fontSize = (positive(row.font_px) || fontPx(s, 'meta_font_px')) + 'px';
    }
  }

  function showProduct(product) {
    player.stop();
    clearResult();
    contentState = 'product';
    content.textContent = '';
    currentProduct = product;
    renderProduct(product);
    setStatus('Товар найден');
    speakProduct(product);
    returnToIdleAfter(resultSeconds(settings) * 1000);
  }

  function showNotFound(code) {
    player.stop();
    if (settings.speak_not_found === true) speak('', 'Товар не найден');
    showMessage('not_found', 'Товар не найден', code);
    setStatus('Товар не найден');
    returnToIdleAfter(resultSeconds(settings) * 1000);
  }

  // ------------------------------------------------------------------------------------------
  // Voice

  // The price in words. Rounded to kopecks first, so 1.999 is "2 рублей", never
  // "1 рублей 100 копеек".
  function priceWords(price) {
    var n = numberOf(price);
    var kopecksTotal = Math.round((isFinite(n) ? n : 0) * 100);
    var roubles = Math.trunc(kopecksTotal / 100);
    var kopecks = Math.abs(kopecksTotal % 100);
    return {
      text: (kopecksTotal / 100).toFixed(2),
      words: kopecks > 0 ? roubles + ' рублей ' + kopecks + ' копеек' : roubles + ' рублей'
    };
  }

  function cancelSpeech() {
    var tts = window.AndroidTTS;
    if (tts && typeof tts.cancel === 'function') quietly(function () { return tts.cancel(); });
    if (window.speechSynthesis) quietly(function () { return window.speechSynthesis.cancel(); });
  }

  // Says the text: through the Client app's voice when it offers one, else the browser's.
  function speak(priceText, fallbackText) {
    var tts = window.AndroidTTS;
    if (tts && typeof tts.speakPrice === 'function') {
      var mode = (textOf(settings.cc600_price_voice_mode) || 'wav').toLowerCase();
      if (typeof tts.cancel === 'function') quietly(function () { return tts.cancel(); });
      quietly(function () { return tts.speakPrice(priceText, fallbackText, mode); });
      return;
    }
    if (!window.speechSynthesis || typeof window.SpeechSynthesisUtterance !== 'function') return;
    quietly(function () {
      window.speechSynthesis.cancel();
      var utterance = new window.SpeechSynthesisUtterance(fallbackText);
      utterance.lang = 'ru-RU';
      utterance.rate = 0.95;
      utterance.pitch = 1;
      window.speechSynthesis.speak(utterance);
    });
  }

  function speakProduct(product) {
    if (settings.speak_price !== true) return;
    var price = priceWords(product.retail_price);
    var template = isUnset(settings.speak_template) ? 'Цена {price}' : String(settings.speak_template);
    var text = replaceAll(replaceAll(template, '{price}', price.words), '{name}', textOf(product.name));
    speak(price.text, text);
  }

  // ------------------------------------------------------------------------------------------
  // Idle media player
  //
  // The terminals' web view is unreliable with video: it can stop short of the end without an
  // "ended" event, keep a decoder parked on the last frame, or refuse to start a second element
  // while the first holds the decoder. So every clip plays in a fresh element from a fresh URL,
  // the next clip loads hidden before the current one ends, a watchdog moves on shortly before
  // the end, a captured last frame covers each change, and failures back off.

  var VIDEO_START_TIMEOUT_MS = 8000;
  var PLAY_FALLBACK_MS = 1200;
  var MUTED_RETRY_MS = 80;
  var RETIRE_MS = 60;
  var PREPARE_AFTER_START_MS = 250;
  var HANDOFF_DELAY_MS = 20;
  var IMAGE_ERROR_SKIP_MS = 300;
  var BACKOFF_MS = [1000, 2500, 5000];
  var COOLDOWN_MS = 60000;
  var HAVE_CURRENT_DATA = 2;

  // Two URLs with the same identity are the same media: the decoded path, resolved against the
  // page's origin.
  function mediaIdentity(url) {
    var text = textOf(url);
    try {
      var path = new URL(text, window.location.origin).pathname;
      try {
        path = decodeURIComponent(path);
      } catch (e) {
        noop();
      }
      return path.replace(/\\/g, '/');
    } catch (e) {
      return text.split('#')[0].split('?')[0].replace(/\\/g, '/');
    }
  }

  function buildPlaylist(s) {
    var items = Array.isArray(s.cc600_ad_playlist) ? s.cc600_ad_playlist : [];
    var seen = {};
    var playlist = [];
    items.forEach(function (item, i) {
      if (!isPlainObject(item) || item.enabled === false) return;
      var url = textOf(item.url).trim();
      if (!url) return;
      var identity = mediaIdentity(url);
      if (seen[identity]) return;
      seen[identity] = true;
      var type = textOf(item.type).toLowerCase() === 'video' ? 'video' : 'image';
      var duration = 0;
      if (type === 'image') {
        var seconds = numberOf(item.duration_sec);
        duration = isFinite(seconds) && seconds !== 0 ? clamp(seconds, 1, 3600) : 10;
      }
      playlist.push({ id: textOf(item.id) || 'item-' + i, type: type, url: url, duration_sec: duration });
    });
    return playlist;
  }

  function idleTimeoutMs(s) {
    var seconds = numberOf(s.idle_timeout_sec);
    if (isUnset(s.idle_timeout_sec) || !isFinite(seconds) || seconds === 0) return 20000;
    return Math.max(0, seconds) * 1000;
  }

  function createIdlePlayer() {
    var picture = byId('idle-image');
    var playlist = [];
    var index = 0;
    var active = false;
    var activeVideo = byId('idle-video');
    var standby = null; // { video, index, identity }
    var change = null; // { video, token, details, keepFrame, timers }
    var changeToken = 0;
    var latch = null; // identity of the video playing visibly
    var videoLayerShown = false;
    var failures = 0;
    var retryBlockedUntil = 0;
    var cycleSerial = 0;
    var videoList = [];
    var idleTimer = 0;
    var pictureTimer = 0;
    var pictureShown = false;
    var pictureIdentity = '';
    var poster = null;
    var timers = [];

    function later(run, ms) {
      var id = setTimeout(function () {
        timers = timers.filter(function (t) { return t !== id; });
        run();
      }, ms);
      timers.push(id);
      return id;
    }

    function clearTimers() {
      timers.forEach(clearTimeout);
      timers = [];
    }

    function settingsNow() {
      return settings;
    }

    function updateLayers() {
      stage.classList.toggle('video-on', videoLayerShown);
      stage.classList.toggle('media-on', videoLayerShown || pictureShown);
    }

    function showVideoLayer() {
      videoLayerShown = true;
      updateLayers();
    }

    function hideVideoLayer() {
      videoLayerShown = false;
      updateLayers();
    }

    function report(event, details) {
      clientLog(event, details);
    }

    function soundOn() {
      return settingsNow().idle_video_sound === true;
    }

    function applySound(video) {
      var audible = soundOn() && video.dataset.role !== 'standby';
      video.muted = !audible;
      video.defaultMuted = !audible;
      video.volume = audible ? 1.0 : 0;
    }

    // The media URL with a fresh "sl_cycle", so no clip ever reuses a cached, ended element.
    function freshURL(url) {
      var value = Date.now() + '_' + (++cycleSerial);
      try {
        var parsed = new URL(url, window.location.href);
        parsed.searchParams.set('sl_cycle', value);
        if (parsed.origin === window.location.origin) return parsed.pathname + parsed.search + parsed.hash;
        return parsed.href;
      } catch (e) {
        var hashAt = url.indexOf('#');
        var base = hashAt < 0 ? url : url.slice(0, hashAt);
        var hash = hashAt < 0 ? '' : url.slice(hashAt);
        return base + (base.indexOf('?') < 0 ? '?' : '&') + 'sl_cycle=' + encodeURIComponent(value) + hash;
      }
    }

    function videoDetails(video) {
      return {
        src: video.dataset.identity || '',
        currentTime: video.currentTime || 0,
        duration: isFinite(video.duration) ? video.duration : 0
      };
    }

    function bindVideo(video) {
      video.addEventListener('playing', function () { onPlaying(video); });
      video.addEventListener('pause', function () {
        if (video === activeVideo && video.hidden) hideVideoLayer();
      });
      video.addEventListener('ended', function () {
        if (video !== activeVideo || video.dataset.destroyed) return;
        report('ended', videoDetails(video));
        if (!change) advance('ended');
      });
      video.addEventListener('error', function () {
        if (video.dataset.destroyed) return;
        var error = video.error;
        report('error', {
          role: video.dataset.role || '',
          code: error ? error.code : 0,
          message: error ? textOf(error.message) : '',
          src: video.dataset.identity || ''
        });
        if (video === activeVideo && !change) advance('active_error');
      });
      video.addEventListener('timeupdate', function () {
        if (video === activeVideo) guardNearEnd();
      });
    }

    function createVideo(url, role) {
      var video = document.createElement('video');
      video.className = 'idle-video';
      video.dataset.role = role;
      video.dataset.identity = mediaIdentity(url);
      video.preload = 'auto';
      video.playsInline = true;
      video.setAttribute('playsinline', '');
      video.setAttribute('webkit-playsinline', '');
      video.loop = false;
      video.controls = false;
      video.disablePictureInPicture = true;
      applySound(video);
      bindVideo(video);
      stage.insertBefore(video, stage.firstChild);
      video.src = freshURL(url);
      video.load();
      return video;
    }

    // Frees the decoder: pause, drop the source, detach.
    function destroyVideo(video) {
      if (!video || video.dataset.destroyed) return;
      video.dataset.destroyed = '1';
      quietly(function () { return video.pause(); });
      video.removeAttribute('src');
      quietly(function () { return video.load(); });
      if (video.parentNode) video.parentNode.removeChild(video);
    }

    // Plays; resolves to the refusal, or null when playback was accepted.
    function tryPlay(video) {
      var started;
      try {
        started = video.play();
      } catch (e) {
        return Promise.resolve(e);
      }
      if (!started || typeof started.then !== 'function') return Promise.resolve(null);
      return started.then(function () { return null; }, function (e) { return e || new Error('play_failed'); });
    }

    // ---- poster: the last frame, covering the change from one element to the next

    function capturePoster() {
      var video = activeVideo;
      if (!video || !video.videoWidth || !video.videoHeight) return;
      if (!poster) {
        poster = element('canvas', 'idle-poster');
        poster.hidden = true;
        stage.appendChild(poster);
      }
      var width = stage.clientWidth || 1280;
      var height = stage.clientHeight || 720;
      poster.width = width;
      poster.height = height;
      var context = poster.getContext('2d');
      if (!context) return;
      var scale = Math.max(width / video.videoWidth, height / video.videoHeight);
      var drawWidth = video.videoWidth * scale;
      var drawHeight = video.videoHeight * scale;
      context.fillStyle = '#000000';
      context.fillRect(0, 0, width, height);
      try {
        context.drawImage(video, (width - drawWidth) / 2, (height - drawHeight) / 2, drawWidth, drawHeight);
      } catch (e) {
        return;
      }
      poster.hidden = false;
    }

    function hidePoster() {
      if (poster) poster.hidden = true;
    }

    // ---- pictures

    function stopPicture() {
      clearTimeout(pictureTimer);
      pictureTimer = 0;
      picture.hidden = true;
      pictureShown = false;
      updateLayers();
    }

    picture.addEventListener('error', function () {
      if (!pictureShown) return;
      report('image_error', { src: pictureIdentity });
      stopPicture();
      pictureTimer = setTimeout(function () { advance('image_error'); }, IMAGE_ERROR_SKIP_MS);
    });

    function showPicture(item) {
      stopVideo();
      clearTimeout(pictureTimer);
      var identity = mediaIdentity(item.url);
      if (pictureIdentity !== identity || !picture.getAttribute('src')) {
        pictureIdentity = identity;
        picture.src = item.url;
      }
      picture.hidden = false;
      pictureShown = true;
      updateLayers();
      pictureTimer = setTimeout(function () {
        stopPicture();
        advance('image_complete');
      }, item.duration_sec * 1000);
    }

    // ---- video changes

    function endChange() {
      if (change) change.timers.forEach(clearTimeout);
      change = null;
    }

    function changeLater(run, ms) {
      var id = setTimeout(run, ms);
      if (change) change.timers.push(id);
    }

    function beginTransition(position, reason, keepFrame) {
      if (!videoList.length) return false;
      if (position < 0 || position >= videoList.length) position = 0;
      if (change) return true;
      if (keepFrame) capturePoster();
      var url = videoList[position];
      var identity = mediaIdentity(url);
      var video;
      var prepared = false;
      if (standby && standby.index === index && standby.identity === identity) {
        video = standby.video;
        prepared = true;
        standby = null;
      } else {
        if (standby) destroyVideo(standby.video);
        standby = null;
        video = createVideo(url, 'loading');
      }
      var token = ++changeToken;
      var details = { reason: reason, index: index, src: identity };
      change = { video: video, token: token, details: details, keepFrame: keepFrame, timers: [] };
      video.dataset.role = 'loading';
      video.classList.remove('active');
      applySound(video);

      var failed = false;
      function fail(error) {
        if (failed || !change || change.token !== token) return;
        failed = true;
        hardFailure(video, details, keepFrame, error);
      }
      changeLater(function () { fail(new Error('video_start_timeout')); }, VIDEO_START_TIMEOUT_MS);
      report('deck_swap_start', { reason: reason, index: index, src: identity, prepared: prepared });

      var attempted = false;
      function attempt() {
        if (attempted || !change || change.token !== token) return;
        attempted = true;
        tryPlay(video).then(function (refusal) {
          if (!refusal || !change || change.token !== token) return;
          // A web view may refuse sound without a gesture: try once more, muted.
          changeLater(function () {
            if (!change || change.token !== token) return;
            video.muted = true;
            video.defaultMuted = true;
            video.volume = 0;
            tryPlay(video).then(function (second) {
              if (second) fail(second);
            });
          }, MUTED_RETRY_MS);
        });
      }
      if (video.readyState >= HAVE_CURRENT_DATA) {
        attempt();
      } else {
        video.addEventListener('loadeddata', attempt);
        video.addEventListener('canplay', attempt);
        changeLater(attempt, PLAY_FALLBACK_MS);
      }
      return true;
    }

    function finishTransition(video) {
      var details = change.details;
      endChange();
      applySound(video);
      var previous = activeVideo;
      if (previous && previous !== video) {
        previous.removeAttribute('id');
        previous.hidden = true;
        previous.classList.remove('active');
        quietly(function () { return previous.pause(); });
        setTimeout(function () { destroyVideo(previous); }, RETIRE_MS);
      }
      video.dataset.role = 'active';
      video.id = 'idle-video';
      video.hidden = false;
      video.classList.add('active');
      activeVideo = video;
      if (standby && standby.video === video) standby = null;
      failures = 0;
      showVideoLayer();
      latch = video.dataset.identity;
      hidePoster();
      report('deck_swap_ok', details);
      later(prepareNext, PREPARE_AFTER_START_MS);
    }

    function hardFailure(video, details, keepFrame, error) {
      endChange();
      destroyVideo(video);
      var failure = { reason: details.reason, index: details.index, error: textOf(error && error.message) || 'play_failed', src: details.src };
      report('deck_swap_failed', failure);
      if (!keepFrame) hideVideoLayer();
      backOff(failure, keepFrame);
    }

    function backOff(failure, keepFrame) {
      failures += 1;
      var wait = failures <= BACKOFF_MS.length ? BACKOFF_MS[failures - 1] : COOLDOWN_MS;
      if (failures > BACKOFF_MS.length) {
        latch = null;
        hideVideoLayer();
        hidePoster();
        var cooldown = { failures: failures, retry_after_ms: COOLDOWN_MS };
        Object.keys(failure).forEach(function (key) { cooldown[key] = failure[key]; });
        report('video_retry_cooldown', cooldown);
      }
      retryBlockedUntil = Date.now() + wait;
      later(function () {
        if (Date.now() < retryBlockedUntil) return;
        if (failures > BACKOFF_MS.length) failures = 0;
        if (active && videoList.length) beginTransition(0, 'retry_after_failure', keepFrame);
      }, wait);
    }

    function onPlaying(video) {
      if (video.dataset.destroyed) return;
      if (change && change.video === video) finishTransition(video);
      if (video !== activeVideo) return;
      showVideoLayer();
      latch = video.dataset.identity;
      hidePoster();
      prepareNext();
      report('playing', videoDetails(video));
    }

    // The next playlist item, when it is a video, loads hidden and muted beside the active one.
    function prepareNext() {
      if (!active || !latch || change || !playlist.length) return;
      var nextIndex = (index + 1) % playlist.length;
      var next = playlist[nextIndex];
      if (!next || next.type !== 'video') return;
      var identity = mediaIdentity(next.url);
      if (standby && standby.identity === identity) {
        standby.index = nextIndex;
        return;
      }
      if (standby) destroyVideo(standby.video);
      standby = { video: createVideo(next.url, 'standby'), index: nextIndex, identity: identity };
      report('playlist_video_prepared', { playlist_index: nextIndex, src: identity });
    }

    function guardNearEnd() {
      var video = activeVideo;
      if (!latch || !video || !videoLayerShown || video.hidden) return;
      var duration = video.duration;
      if (!isFinite(duration) || duration <= 0) return;
      var remaining = duration - video.currentTime;
      if (remaining > 0 && remaining <= 1.0) capturePoster();
      if (remaining > 0 && remaining <= 4.0) prepareNext();
      if (remaining <= 0.45 && !change) advance('near_end_watchdog');
    }

    setInterval(guardNearEnd, 100);

    function advance(reason) {
      if (!active || !playlist.length) return;
      var current = playlist[index];
      var nextIndex = (index + 1) % playlist.length;
      var next = playlist[nextIndex];
      if (current && current.type === 'video' && next.type === 'video' && latch) {
        capturePoster();
        index = nextIndex;
        videoList = [next.url];
        var identity = mediaIdentity(next.url);
        if (standby && standby.identity !== identity) {
          destroyVideo(standby.video);
          standby = null;
        }
        if (activeVideo) {
          destroyVideo(activeVideo);
          activeVideo = null;
        }
        var ready = !!standby && standby.video.readyState >= HAVE_CURRENT_DATA;
        report('playlist_video_handoff', {
          reason: reason || 'playlist_video_next',
          playlist_index: index,
          prepared: !!standby,
          src: identity
        });
        if (ready) {
          beginTransition(0, reason, true);
        } else {
          later(function () { beginTransition(0, reason, true); }, HANDOFF_DELAY_MS);
        }
        return;
      }
      index = nextIndex;
      playItem(index);
    }

    function playItem(position) {
      var item = playlist[position];
      if (!item) return;
      if (item.type === 'image') {
        showPicture(item);
        return;
      }
      stopPicture();
      videoList = [item.url];
      stopVideo();
      beginTransition(0, 'idle_start', false);
    }

    function stopVideo() {
      changeToken++;
      clearTimers();
      var pending = change ? change.video : null;
      endChange();
      if (standby) destroyVideo(standby.video);
      standby = null;
      if (pending && pending !== activeVideo) destroyVideo(pending);
      latch = null;
      hideVideoLayer();
      hidePoster();
      if (activeVideo) {
        quietly(function () { return activeVideo.pause(); });
        activeVideo.hidden = true;
      }
    }

    function stop() {
      clearTimeout(idleTimer);
      idleTimer = 0;
      active = false;
      stopPicture();
      stopVideo();
    }

    // No media at all: the decoder and the picture are freed too.
    function clearAll() {
      stop();
      playlist = [];
      index = 0;
      if (activeVideo) {
        activeVideo.removeAttribute('src');
        quietly(function () { return activeVideo.load(); });
      }
      picture.removeAttribute('src');
      pictureIdentity = '';
    }

    function startIdleTimer() {
      clearTimeout(idleTimer);
      active = false;
      playlist = buildPlaylist(settingsNow());
      stopPicture();
      stopVideo();
      var timeout = idleTimeoutMs(settingsNow());
      if (!playlist.length || timeout === 0) return;
      idleTimer = setTimeout(function () {
        playlist = buildPlaylist(settingsNow());
        if (!playlist.length) {
          clearAll();
          return;
        }
        if (index < 0 || index >= playlist.length) index = 0;
        active = true;
        playItem(index);
      }, timeout);
    }

    function held() {
      return !!latch || pictureShown;
    }

    function snapshot() {
      var playing = !!activeVideo && videoLayerShown && !activeVideo.paused;
      return {
        videoPlaying: !!latch || playing,
        pictureShown: pictureShown,
        videoIdentity: latch || (activeVideo ? activeVideo.dataset.identity || '' : ''),
        pictureIdentity: pictureIdentity,
        wasActive: active
      };
    }

    // A settings load: keep what is on screen when the new playlist still holds it.
    function updateForSettings(before, videoChanged) {
      var list = buildPlaylist(settingsNow());
      if (!list.length) {
        clearAll();
        return { stopped: true, moved: false };
      }
      playlist = list;
      var onScreen = before.pictureShown || before.videoPlaying;
      if (onScreen) {
        var identity = before.pictureShown ? before.pictureIdentity : before.videoIdentity;
        var position = -1;
        list.forEach(function (item, i) {
          if (position < 0 && mediaIdentity(item.url) === identity) position = i;
        });
        active = true;
        if (position < 0) {
          index = 0;
          playItem(0);
          return { stopped: false, moved: true };
        }
        index = position;
        var item = list[position];
        if (item.type !== (before.pictureShown ? 'image' : 'video')) {
          playItem(position);
          return { stopped: false, moved: true };
        }
        if (item.type === 'video') {
          videoList = [item.url];
          if (videoChanged && activeVideo) applySound(activeVideo);
        }
        return { stopped: false, moved: false };
      }
      index = Math.min(index, list.length - 1);
      active = false;
      stopPicture();
      stopVideo();
      return { stopped: before.wasActive, moved: false };
    }

    bindVideo(activeVideo);

    return {
      startIdleTimer: startIdleTimer,
      stop: stop,
      held: held,
      snapshot: snapshot,
      updateForSettings: updateForSettings,
      resetFailures: function () { failures = 0; }
    };
  }

  var player = createIdlePlayer();

  // ------------------------------------------------------------------------------------------
  // Screens

  var mainVisible = false;

  function setAuthStatus(text) {
    authStatus.textContent = text;
  }

  function showAuth(status) {
    player.stop();
    clearResult();
    mainVisible = false;
    mainScreen.hidden = true;
    authScreen.hidden = false;
    if (status) setAuthStatus(status);
  }

  function showMain() {
    var wasVisible = mainVisible;
    authScreen.hidden = true;
    mainScreen.hidden = false;
    mainVisible = true;
    scaleStage();
    if (!wasVisible) resetScreen();
    requestWakeLock();
    lockOrientation();
    focusScan();
  }

  function reloadPage() {
    window.location.reload();
  }

  // ------------------------------------------------------------------------------------------
  // Scanning

  function dialogOpen() {
    return !pinDialog.hidden || !adminMenu.hidden;
  }

  function focusScan() {
    if (!mainVisible || dialogOpen()) return;
    try {
      scanInput.focus({ preventScroll: true });
    } catch (e) {
      scanInput.focus();
    }
  }

  function handleScan(raw) {
    var code = textOf(raw).trim();
    if (!code) return Promise.resolve();
    if (code.indexOf('#ADMIN#') === 0) {
      return adminLogin(code.slice(7).trim()).then(function (ok) {
        if (ok) openMenu();
      });
    }
    if (code.indexOf('#LOGOUT#') === 0) {
      return adminLogin(code.slice(8).trim()).then(function (ok) {
        if (!ok) return undefined;
        openMenu();
        return changeDevice();
      });
    }
    if (code.indexOf('#RELOAD#') === 0) {
      reloadPage();
      return Promise.resolve();
    }
    return lookUp(code);
  }

  function lookUp(code) {
    player.stop();
    showMessage('searching', 'Ищем товар...', code);
    setStatus('Поиск товара');
    return api('GET', '/api/product/' + encodeURIComponent(code)).then(function (reply) {
      if (reply.ok === true) {
        showProduct(reply);
      } else {
        showNotFound(code);
      }
    }, function (error) {
      if (error.status === 401) {
        forgetToken();
        showAuth('Ожидание локального bootstrap от Manager…');
        return;
      }
      showMessage('error', 'Ошибка связи', error.message);
      setStatus('Ошибка связи');
      returnToIdleAfter(ERROR_SCREEN_MS);
    });
  }

  var keyBuffer = '';
  var keyBufferTimer = 0;

  scanInput.addEventListener('keydown', function (event) {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    var code = scanInput.value.trim() || keyBuffer;
    scanInput.value = '';
    keyBuffer = '';
    handleScan(code);
  });

  // Keys meant for the scan input that arrive elsewhere; the PIN field keeps its own.
  function typedElsewhere(event) {
    if (document.activeElement === scanInput) return false;
    var target = event.target;
    return !(target && (target.tagName === 'INPUT' || target.tagName === 'TEXTAREA'));
  }

  document.addEventListener('keydown', function (event) {
    if (guardKioskKey(event) || !typedElsewhere(event)) return;
    if (event.key === 'Enter') {
      var code = keyBuffer.trim();
      keyBuffer = '';
      if (code) handleScan(code);
      return;
    }
    if (event.key && event.key.length === 1 && !event.ctrlKey && !event.metaKey && !event.altKey) {
      keyBuffer += event.key;
      clearTimeout(keyBufferTimer);
      keyBufferTimer = setTimeout(function () { keyBuffer = ''; }, KEY_BUFFER_MS);
    }
  });

  setInterval(focusScan, SCAN_FOCUS_MS);
  document.addEventListener('click', function () {
    setTimeout(focusScan, 50);
  });

  // ------------------------------------------------------------------------------------------
  // Activation: a bootstrap code from the Manager, or the token from the Client app

  var exchanging = false;

  function storeExchangedToken(token) {
    deviceToken = token;
    TOKEN_KEYS.forEach(function (key) {
      storageSet('localStorage', key, token);
    });
    document.cookie = 'sl_device_token=' + encodeURIComponent(token) +
      '; Path=/; SameSite=Lax; Max-Age=31536000';
  }

  function bootstrapStatus(text) {
    setAuthStatus(text);
    setStatus(text);
  }

  function exchangeBootstrap(scanned) {
    if (exchanging) return Promise.resolve();
    exchanging = true;
    bootstrapStatus('Получен bootstrap от Manager. Выполняется активация…');
    var deviceId = bridgeText('AndroidDevice', 'getDeviceId');
    var exchange = deviceId ? call('POST', '/api/device/bootstrap/exchange', {
      bootstrap_code: scanned.slice('SLACT:'.length).trim(),
      device_id: deviceId
    }, false) : Promise.reject(new Error('не удалось определить ID устройства'));
    return exchange.then(function (reply) {
      var token = textOf(reply.data.token).trim();
      if (reply.status < 200 || reply.status > 299 || reply.data.ok !== true || !token) {
        throw new Error(textOf(reply.data.detail) || textOf(reply.data.error) || 'HTTP ' + reply.status);
      }
      storeExchangedToken(token);
      bootstrapStatus('Устройство активировано. Запуск сканлюма…');
      setTimeout(reloadPage, 500);
    }).then(null, function (error) {
      exchanging = false;
      bootstrapStatus('Ошибка автоматической активации: ' + textOf(error && error.message));
    });
  }

  function nativeScan(code) {
    var text = textOf(code).trim();
    if (text.indexOf('SLACT:') === 0) return exchangeBootstrap(text);
    return handleScan(text);
  }

  function tokenReady(value) {
    var token = textOf(value).trim();
    if (!token) return;
    var same = token === storageGet('localStorage', TOKEN_KEY);
    storeToken(token);
    if (mainVisible && same) {
      focusScan();
      return;
    }
    showMain();
  }

  window.ScanlumeNativeScan = nativeScan;
  window.handleNativeScan = nativeScan;
  window.ScanlumeTokenReady = tokenReady;
  window.addEventListener('scanlume-token-ready', function (event) {
    tokenReady(event && event.detail ? event.detail.token : '');
  });

  // ------------------------------------------------------------------------------------------
  // Admin access

  var taps = 0;
  var lastTap = 0;

  tapZone.addEventListener('click', function () {
    var now = Date.now();
    taps = now - lastTap <= ADMIN_TAP_GAP_MS ? taps + 1 : 1;
    lastTap = now;
    if (taps >= ADMIN_TAPS) {
      taps = 0;
      openPinDialog();
    }
  });

  function openPinDialog() {
    pinInput.value = '';
    pinError.textContent = '';
    pinDialog.hidden = false;
    pinInput.focus();
  }

  function closePinDialog() {
    pinDialog.hidden = true;
    focusScan();
  }

  function adminLogin(pin) {
    return api('POST', '/api/admin/login', { pin: pin }, false).then(function (reply) {
      storageSet('sessionStorage', ADMIN_TOKEN_KEY, textOf(reply.token));
      return true;
    }, function () {
      pinError.textContent = 'Неверный PIN';
      return false;
    });
  }

  function submitPin() {
    adminLogin(pinInput.value).then(function (ok) {
      if (!ok) return;
      pinDialog.hidden = true;
      openMenu();
    });
  }

  byId('pin-submit').addEventListener('click', submitPin);
  byId('pin-cancel').addEventListener('click', closePinDialog);
  pinInput.addEventListener('keydown', function (event) {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    submitPin();
  });

  function openMenu() {
    adminMenu.hidden = false;
  }

  function closeMenu() {
    adminMenu.hidden = true;
    focusScan();
  }

  function changeDevice() {
    return api('POST', '/api/device/logout').then(noop, noop).then(function () {
      forgetToken();
      reloadPage();
    });
  }

  function requestFullScreen() {
    var root = document.documentElement;
    var request = root.requestFullscreen || root.webkitRequestFullscreen;
    if (typeof request === 'function') quietly(function () { return request.call(root); });
  }

  var installPrompt = null;

  window.addEventListener('beforeinstallprompt', function (event) {
    event.preventDefault();
    installPrompt = event;
    installButton.hidden = false;
  });

  byId('menu-fullscreen').addEventListener('click', function () {
    requestFullScreen();
    setTimeout(focusScan, 200);
  });
  installButton.addEventListener('click', function () {
    var prompt = installPrompt;
    installPrompt = null;
    installButton.hidden = true;
    if (prompt && typeof prompt.prompt === 'function') quietly(function () { return prompt.prompt(); });
  });
  byId('menu-settings').addEventListener('click', function () {
    quietly(function () { return window.open('/admin', '_blank'); });
  });
  byId('menu-reload').addEventListener('click', reloadPage);
  byId('menu-change-device').addEventListener('click', changeDevice);
  byId('menu-exit').addEventListener('click', function () {
    cancelSpeech();
    releaseWakeLock();
    player.stop();
    pageReplaced = true;
    replacePage('Сканлюм закрыт',
      ['Откройте страницу /kiosk или /sl заново. В kiosk-браузере используйте системный выход по PIN.']);
    quietly(function () { return window.close(); });
  });
  byId('menu-close').addEventListener('click', closeMenu);

  // ------------------------------------------------------------------------------------------
  // Kiosk

  var wakeLock = null;

  function requestWakeLock() {
    if (!kioskOn(settings) || settings.kiosk_keep_screen_on !== true) return;
    if (!navigator.wakeLock || typeof navigator.wakeLock.request !== 'function') return;
    quietly(function () {
      return navigator.wakeLock.request('screen').then(function (lock) {
        wakeLock = lock;
      });
    });
  }

  function releaseWakeLock() {
    var lock = wakeLock;
    wakeLock = null;
    if (lock && typeof lock.release === 'function') quietly(function () { return lock.release(); });
  }

  function lockOrientation() {
    if (!kioskOn(settings) || settings.kiosk_lock_orientation !== true) return;
    var orientation = window.screen && window.screen.orientation;
    if (orientation && typeof orientation.lock === 'function') {
      quietly(function () { return orientation.lock('portrait'); });
    }
  }

  var historyHeld = false;

  function holdHistory() {
    if (historyHeld) return;
    historyHeld = true;
    quietly(function () { window.history.pushState({ scanlume: true }, '', window.location.href); });
  }

  function guardKioskKey(event) {
    if (!kioskOn(settings)) return false;
    var key = event.key || '';
    var guarded = key === 'F5' || key === 'F11' || key === 'Escape' ||
      ((event.ctrlKey || event.metaKey || event.altKey) && /^[rlwnt]$/i.test(key)) ||
      (event.altKey && (key === 'ArrowLeft' || key === 'ArrowRight'));
    if (!guarded) return false;
    event.preventDefault();
    event.stopPropagation();
    focusScan();
    return true;
  }

  function installKioskGuards() {
    window.addEventListener('popstate', function () {
      if (!kioskOn(settings) || settings.kiosk_disable_back !== true) return;
      quietly(function () { window.history.pushState({ scanlume: true }, '', window.location.href); });
      if (mainVisible) resetScreen();
      focusScan();
    });
    document.addEventListener('contextmenu', function (event) {
      if (kioskOn(settings) && settings.kiosk_block_context_menu === true) event.preventDefault();
    });
    document.addEventListener('selectstart', function (event) {
      var target = event.target;
      if (!(target && target.tagName === 'INPUT')) event.preventDefault();
    });
    document.addEventListener('visibilitychange', function () {
      if (document.visibilityState === 'visible' && mainVisible) requestWakeLock();
    });
  }

  // ------------------------------------------------------------------------------------------
  // Start

  function start() {
    var before = player.snapshot();
    return fetchSettings().then(function (next) {
      takeSettings(next, before);
    }, function () {
      // Offline at start: the stored settings, with the default colours.
      applyLook(settings, false);
      applyKiosk(settings);
    }).then(function () {
      installKioskGuards();
      try {
        var token = textOf(storageGet('localStorage', TOKEN_KEY)).trim();
        if (!token) {
          token = bridgeText('AndroidDevice', 'getDeviceToken');
          if (token) storeToken(token);
        }
        deviceToken = token;
        if (token) {
          showMain();
        } else {
          showAuth('Ожидание локального bootstrap от Manager…');
        }
      } catch (error) {
        pageReplaced = true;
        replacePage('Ошибка интерфейса', [], textOf(error && error.message));
        return;
      }
      setInterval(pollSettings, SETTINGS_POLL_MS);
    });
  }

  start();
})();
