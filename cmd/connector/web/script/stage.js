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
