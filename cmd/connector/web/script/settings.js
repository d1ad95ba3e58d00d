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
