// The stage and the product card: the layout profile per window aspect, the blocks' boxes and
// the name's fitting. Screenshots of each profile, and of the idle screen and a product card at
// 1280 x 800, are kept as the tests' artefacts.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { startConnector } from '../support/connector.mjs';
import { deviceCaseWindow, launchBrowser, openDevicePage, screenshot, text, until, visible, waitFor } from '../support/browser.mjs';

let connector;
let browser;
let picture;

before(async () => {
  connector = await startConnector();
  browser = await launchBrowser();
  picture = Buffer.from(await (await fetch(`${connector.url}/static/icons/icon-512.png`)).arrayBuffer());
});

after(async () => {
  await browser?.close();
  await connector?.stop();
});

const cheese = {
  ok: true, barcode: '4607001234567', name: 'Сыр «Российский» 45%, весовой', unit: 'кг',
  retail_price: 849.9, second_price: 799, stock: 3, photo_url: '/api/store-gateway/v1/images/cheese.png',
};

async function showCard(device, product = cheese) {
  await waitFor(device.page, () => !document.getElementById('main-screen').hidden);
  await device.page.evaluate((code) => window.ScanlumeNativeScan(code), product.barcode || '1');
  await waitFor(device.page, () => !document.getElementById('product-card').hidden);
}

const geometry = (page) => page.evaluate(() => {
  const stage = document.getElementById('stage');
  const block = (selector) => {
    const node = document.querySelector(selector);
    return node && { left: node.style.left, top: node.style.top, width: node.style.width, height: node.style.height };
  };
  return {
    profile: stage.dataset.profile,
    width: stage.style.width,
    height: stage.style.height,
    transform: stage.style.transform,
    photo: block('.card-photo'),
    name: block('.card-name'),
    main: block('.card-main-price'),
  };
});

// `openPage`: a window of a table's cases (deviceCaseWindow), else a window of its own.
function open(options, openPage = (...args) => openDevicePage(browser, ...args)) {
  return openPage(connector, {
    deviceToken: 'token-1',
    product: (barcode) => ({ body: barcode === 'long' ? { ...cheese, name: options.longName } : cheese }),
    media: { '/api/store-gateway/v1/images/': () => ({ status: 200, contentType: 'image/png', body: picture }) },
    ...options,
  });
}

describe('stage', () => {
  it('picks the layout profile nearest the window and sizes the stage for it', async (t) => {
    const openPage = await deviceCaseWindow(browser, t);
    const cases = [
      { viewport: { width: 1024, height: 768 }, profile: 'classic', size: ['1024px', '768px'], name: { left: '48%', top: '3%', width: '48%', height: '24%' } },
      { viewport: { width: 1280, height: 800 }, profile: 'wide', size: ['1280px', '800px'], name: { left: '36%', top: '3%', width: '61%', height: '21%' } },
      { viewport: { width: 720, height: 1280 }, profile: 'portrait', size: ['720px', '1280px'], name: { left: '7%', top: '34%', width: '86%', height: '15%' } },
      { viewport: { width: 1920, height: 1080 }, profile: 'wide', size: ['1280px', '720px'], name: { left: '36%', top: '3%', width: '61%', height: '21%' }, scale: 'scale(1.5)' },
    ];
    for (const c of cases) {
      const label = `${c.viewport.width}x${c.viewport.height}`;
      const device = await open({ viewport: c.viewport }, openPage);
      try {
        await showCard(device);
        const shape = await geometry(device.page);
        assert.equal(shape.profile, c.profile, label);
        assert.deepEqual([shape.width, shape.height], c.size, label);
        assert.equal(shape.transform, c.scale || 'scale(1)', label);
        assert.deepEqual(shape.name, c.name, label);
        assert.equal(await text(device.page, '.main-price'), '849,90 ₽', label);
        assert.equal(await text(device.page, '.second-price'), '799,00 ₽', label);
        await screenshot(device.page, `stage-${c.profile}-${label}`);
      } finally {
        await device.close();
      }
    }
  });

  it('draws the product again for a turned window', async () => {
    const device = await open({ viewport: { width: 1280, height: 800 } });
    try {
      await showCard(device);
      await device.page.setViewportSize({ width: 720, height: 1280 });
      await waitFor(device.page, () => document.getElementById('stage').dataset.profile === 'portrait');
      const shape = await geometry(device.page);
      assert.deepEqual(shape.main, { left: '7%', top: '52%', width: '86%', height: '15%' });
      assert.equal(await text(device.page, '.main-price'), '849,90 ₽');
    } finally {
      await device.close();
    }
  });

  it('keeps the idle screen and a product card at 1280 x 800 as pictures', async () => {
    const device = await open({
      viewport: { width: 1280, height: 800 },
      settings: { store_name: 'Гастроном «У дома»', subtitle: 'Проверьте цену товара', idle_subtitle_text: 'Цены обновляются каждый день', show_idle_subtitle: true },
    });
    try {
      await waitFor(device.page, () => !document.getElementById('main-screen').hidden);
      assert.equal(await text(device.page, '.idle-title'), 'Поднесите штрихкод к сканеру');
      assert.equal(await text(device.page, '.idle-subtitle'), 'Цены обновляются каждый день');
      assert.equal(await text(device.page, '.barcode-label'), 'SCAN BARCODE');
      await screenshot(device.page, 'idle-1280x800');
      await showCard(device);
      await waitFor(device.page, () => document.querySelector('.card-photo img').complete);
      await screenshot(device.page, 'product-1280x800');
    } finally {
      await device.close();
    }
  });
});

describe('product card', () => {
  const layoutWith = (elements) => ({
    version: 1,
    profiles: { only: { label: 'test', target_aspect: 1.6, elements } },
  });

  it('keeps every block inside the stage and fits a long name', async (t) => {
    const openPage = await deviceCaseWindow(browser, t);
    const longName = 'Очень длинное название товара '.repeat(12).trim();
    const cases = [
      {
        name: 'a block at x 95 with w 20 is narrowed to 4 per cent',
        layout: layoutWith({ name: { x: 95, y: 10, w: 20, h: 20 }, main_price: { x: 10, y: 40, w: 50, h: 20 } }),
        barcode: '1',
        check: async (page) => {
          const shape = await geometry(page);
          assert.deepEqual(shape.name, { left: '95%', top: '10%', width: '4%', height: '20%' });
        },
      },
      {
        name: 'blocks without a box, out of range or hidden',
        layout: { ...layoutWith({ name: { x: -5, y: 99 }, main_price: { x: 10, y: 40, w: 50, h: 20, visible: false } }), safe_margin_pct: 20 },
        barcode: '1',
        check: async (page) => {
          const shape = await geometry(page);
          assert.deepEqual(shape.name, { left: '8%', top: '96%', width: '10%', height: '4%' });
          assert.equal(shape.main, null);
        },
      },
      {
        name: 'a long name shrinks 2 px at a time down to its minimum, then is cut to its lines',
        layout: layoutWith({ name: { x: 10, y: 10, w: 30, h: 12, font_px: 41, min_font_px: 20, max_lines: 2 } }),
        barcode: 'long',
        check: async (page) => {
          const style = await page.evaluate(() => {
            const node = document.querySelector('.card-name-text');
            return { size: node.style.fontSize, lines: node.style.webkitLineClamp };
          });
          assert.deepEqual(style, { size: '20px', lines: '2' });
        },
      },
      {
        name: 'a short name keeps its size',
        layout: layoutWith({ name: { x: 10, y: 10, w: 60, h: 30, font_px: 41, min_font_px: 20 } }),
        barcode: '1',
        check: async (page) => {
          assert.equal(await page.evaluate(() => document.querySelector('.card-name-text').style.fontSize), '41px');
        },
      },
    ];
    for (const c of cases) {
      const device = await open({ viewport: { width: 1280, height: 800 }, settings: { cc600_product_layout: c.layout }, longName }, openPage);
      try {
        await showCard(device, { ...cheese, barcode: c.barcode });
        await c.check(device.page);
      } finally {
        await device.close();
      }
    }
  });

  it('follows the card settings', async (t) => {
    const openPage = await deviceCaseWindow(browser, t);
    const cases = [
      {
        name: 'switches off',
        settings: { show_second_price: false, show_unit: false, show_product_photo: false, show_retail_caption: false },
        product: cheese,
        expect: { photo: false, second: false, unit: false, caption: false, main: '849,90 ₽' },
      },
      {
        name: 'captions, currency and stock text',
        settings: { retail_price_caption: 'Розница', currency_symbol: 'руб.', stock_caption: 'На складе' },
        product: { ...cheese, second_price: '', stock_text: '5 кг' },
        expect: { photo: true, second: 'Не установлена', unit: 'Ед. изм.: кг', caption: 'Розница', main: '849,90 руб.', stock: 'На складе: 5 кг' },
      },
    ];
    for (const c of cases) {
      const device = await open({ viewport: { width: 1280, height: 800 }, settings: c.settings, product: () => ({ body: c.product }) }, openPage);
      try {
        await showCard(device, c.product);
        const page = device.page;
        assert.equal(await visible(page, '.card-photo'), c.expect.photo, c.name);
        assert.equal(await text(page, '.main-price'), c.expect.main, c.name);
        assert.equal((await text(page, '.second-price')) ?? false, c.expect.second, c.name);
        assert.equal((await text(page, '.card-unit')) ?? false, c.expect.unit, c.name);
        assert.equal((await text(page, '.card-main-price .price-caption')) ?? false, c.expect.caption, c.name);
        assert.equal((await text(page, '.card-stock')) ?? undefined, c.expect.stock, c.name);
      } finally {
        await device.close();
      }
    }
  });
});

describe('idle screen', () => {
  const idleScreen = (page) => page.evaluate(() => {
    const shown = (selector) => {
      const node = document.querySelector(selector);
      return node && !node.hidden ? node.textContent : null;
    };
    const picture = document.querySelector('.barcode-picture');
    const style = getComputedStyle(document.documentElement);
    return {
      title: shown('.idle-title'),
      subtitle: shown('.idle-subtitle'),
      drawing: !!document.querySelector('.barcode-drawing'),
      picture: picture ? new URL(picture.src).pathname : null,
      store: shown('#store-name'),
      header: shown('#subtitle'),
      footer: !document.getElementById('footer').hidden,
      logo: !document.getElementById('logo').hidden,
      mainPrice: style.getPropertyValue('--main-price-color').trim(),
      secondPrice: style.getPropertyValue('--second-price-color').trim(),
    };
  });

  it('draws what the settings ask for', async (t) => {
    const openPage = await deviceCaseWindow(browser, t);
    const base = {
      title: 'Поднесите штрихкод к сканеру', subtitle: null, drawing: true, picture: null, store: 'Мой магазин',
      header: 'Проверьте цену товара', footer: true, logo: false, mainPrice: '#23c55e', secondPrice: '#ffffff',
    };
    const cases = [
      { name: 'defaults', settings: {}, expect: {} },
      { name: 'an empty idle title is left out', settings: { idle_title_text: '' }, expect: { title: null } },
      { name: 'the subtitle needs its switch', settings: { idle_subtitle_text: 'Акции недели' }, expect: {} },
      {
        name: 'texts and switches',
        settings: { idle_title_text: 'Сканируйте здесь', idle_subtitle_text: 'Акции недели', show_idle_subtitle: true, show_barcode_image: false, show_footer_status: false, store_name: 'Лавка', subtitle: '  ', show_store_name: true },
        expect: { title: 'Сканируйте здесь', subtitle: 'Акции недели', drawing: false, footer: false, store: 'Лавка', header: null },
      },
      { name: 'a barcode picture of the store', settings: { barcode_image_url: '/media/code.png' }, expect: { drawing: false, picture: '/media/code.png' } },
      { name: 'a logo that fails to load hides again', settings: { logo_url: '/media/missing-logo.png', show_store_name: false }, expect: { store: null } },
      { name: 'price colours only as #rrggbb', settings: { accent_color: '#112233', main_price_color: 'red', second_price_color: '#AbCdEf' }, expect: { mainPrice: '#112233', secondPrice: '#AbCdEf' } },
    ];
    for (const c of cases) {
      const device = await openPage(connector, {
        deviceToken: 'token-1', settings: c.settings,
        media: { '/media/code.png': () => ({ status: 200, contentType: 'image/png', body: picture }), '/media/missing-logo.png': () => ({ status: 404, body: '' }) },
      });
      try {
        await waitFor(device.page, () => !document.getElementById('main-screen').hidden);
        if (c.settings.logo_url) await waitFor(device.page, () => document.getElementById('logo').hidden);
        assert.deepEqual(await idleScreen(device.page), { ...base, ...c.expect }, c.name);
      } finally {
        await device.close();
      }
    }
  });

  it('redraws the idle screen only when a settings poll changed what it shows', async () => {
    const device = await openDevicePage(browser, connector, { deviceToken: 'token-1', settings: { idle_title_text: 'Первый' } });
    const { page } = device;
    try {
      await waitFor(page, () => !document.getElementById('main-screen').hidden);
      const poll = async (settings, status = 200) => {
        await page.unroute('**/api/public-settings');
        let served = false;
        await page.route('**/api/public-settings', (route) => {
          served = true;
          return route.fulfill({ status, json: status === 200 ? { ok: true, settings } : { detail: 'config_unavailable' } });
        });
        await page.clock.runFor(10000);
        await until(() => served);
        // A taken reply is stored first; a failed one leaves nothing to wait for.
        if (status === 200) {
          await waitFor(page, (json) => localStorage.getItem('sl_public_settings_v1') === json, JSON.stringify(settings));
        } else {
          await new Promise((resolve) => setTimeout(resolve, 200));
        }
      };
      const mark = () => page.evaluate(() => { document.querySelector('.idle-title').dataset.mark = '1'; });
      const marked = () => page.evaluate(() => document.querySelector('.idle-title')?.dataset.mark === '1');

      await mark();
      await poll({ idle_title_text: 'Первый' });
      assert.equal(await marked(), true, 'the same settings');
      await poll({ idle_title_text: 'Первый', idle_video_schedule_server_time: '2025-03-03T09:00:10+03:00' });
      assert.equal(await marked(), true, 'only the schedule clock moved');
      await poll({}, 500);
      assert.equal(await marked(), true, 'a failed poll');
      await poll({ idle_title_text: 'Второй' });
      await waitFor(page, () => document.querySelector('.idle-title')?.textContent === 'Второй');
      assert.equal(await marked(), false);
    } finally {
      await device.close();
    }
  });
});
