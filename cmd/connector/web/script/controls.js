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
