// The device page's shell against the real connector: activation, token hand-over, scanning,
// the product lookup's answers and the admin codes.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { startConnector } from '../support/connector.mjs';
import { deviceCaseWindow, launchBrowser, openDevicePage, text, until, visible, waitFor } from '../support/browser.mjs';

let connector;
let browser;

before(async () => {
  connector = await startConnector();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await connector?.stop();
});

const mainShown = (page) => waitFor(page, () => !document.getElementById('main-screen').hidden, undefined, 'main screen');
const authShown = (page) => waitFor(page, () => !document.getElementById('auth-screen').hidden, undefined, 'auth screen');

async function scan(page, code) {
  await page.keyboard.type(code);
  await page.keyboard.press('Enter');
}

const milk = {
  ok: true, barcode: '4600000000017', name: 'Молоко 3,2% 1 л', unit: 'шт', retail_price: 250.5,
  second_price: null, stock: 12, photo_url: '', source: 'manager_data_hub',
};

describe('activation', () => {
  it('shows the auth screen while no token is known', async () => {
    const device = await openDevicePage(browser, connector);
    try {
      assert.equal(await visible(device.page, '#auth-screen'), true);
      assert.equal(await visible(device.page, '#main-screen'), false);
      assert.equal(await text(device.page, '#auth-status'), 'Ожидание локального bootstrap от Manager…');
      assert.equal(await text(device.page, '.auth-title'), 'Требуется активация');
      assert.deepEqual(device.errors, []);
    } finally {
      await device.close();
    }
  });

  it('exchanges a natively scanned bootstrap code for the token and starts', async () => {
    const { token, bootstrapCode } = await connector.activate('cc600-boot-1');
    const device = await openDevicePage(browser, connector, { deviceId: 'cc600-boot-1' });
    const { page } = device;
    try {
      await page.evaluate((code) => window.ScanlumeNativeScan(`SLACT: ${code} `), bootstrapCode);
      await waitFor(page, () => document.getElementById('auth-status').textContent.startsWith('Устройство активировано'));
      const stored = await page.evaluate(() => ({
        keys: ['sl_device_token', 'scanlume_device_token', 'device_token', 'sl_token'].map((k) => localStorage.getItem(k)),
        cookie: document.cookie,
      }));
      assert.deepEqual(stored.keys, [token, token, token, token]);
      assert.equal(stored.cookie, `sl_device_token=${encodeURIComponent(token)}`);

      const reloaded = page.waitForEvent('load');
      await page.clock.runFor(500);
      await reloaded;
      await mainShown(page);
      assert.equal(await text(page, '#status'), 'Готов к сканированию');

      const devices = await connector.devices();
      const record = devices.devices.find((d) => d.device_id === 'cc600-boot-1');
      assert.ok(record.client_bootstrap_at > 0);
    } finally {
      await device.close();
    }
  });

  it('reports a failed exchange and accepts another code', async (t) => {
    const openPage = await deviceCaseWindow(browser, t);
    const { bootstrapCode } = await connector.activate('cc600-boot-2');
    const cases = [
      { name: 'unknown device id', deviceId: 'cc600-other', status: 'Ошибка автоматической активации: bootstrap_expired_or_mismatch' },
      { name: 'no device id from the Client', deviceId: undefined, status: 'Ошибка автоматической активации: не удалось определить ID устройства' },
    ];
    for (const c of cases) {
      const device = await openPage(connector, { deviceId: c.deviceId, deviceToken: c.deviceId ? '' : undefined });
      try {
        await device.page.evaluate((code) => window.ScanlumeNativeScan(`SLACT:${code}`), bootstrapCode);
        await waitFor(device.page, () => document.getElementById('auth-status').textContent.startsWith('Ошибка'));
        assert.equal(await text(device.page, '#auth-status'), c.status, c.name);
        assert.equal(await device.page.evaluate(() => localStorage.getItem('sl_device_token')), null, c.name);
      } finally {
        await device.close();
      }
    }
    // The code was not spent by the refused attempts: the right device still gets its token.
    const device = await openPage(connector, { deviceId: 'cc600-boot-2' });
    try {
      await device.page.evaluate((code) => window.ScanlumeNativeScan(`SLACT:${code}`), bootstrapCode);
      await waitFor(device.page, () => !!localStorage.getItem('sl_device_token'));
    } finally {
      await device.close();
    }
  });

  it('takes the token from the Client app', async (test) => {
    const openPage = await deviceCaseWindow(browser, test);
    const ways = [
      { name: 'bridge at start', deviceToken: 'token-from-bridge', handOver: null },
      { name: 'ScanlumeTokenReady', handOver: (t) => window.ScanlumeTokenReady(` ${t} `) },
      { name: 'scanlume-token-ready event', handOver: (t) => window.dispatchEvent(new CustomEvent('scanlume-token-ready', { detail: { token: t } })) },
    ];
    for (const way of ways) {
      const device = await openPage(connector, { deviceToken: way.deviceToken, deviceId: 'x' });
      try {
        if (way.handOver) {
          await authShown(device.page);
          await device.page.evaluate(way.handOver, 'token-handed-over');
        }
        await mainShown(device.page);
        const expected = way.deviceToken || 'token-handed-over';
        assert.equal(await device.page.evaluate(() => localStorage.getItem('sl_device_token')), expected, way.name);
      } finally {
        await device.close();
      }
    }
  });
});

describe('scanning', () => {
  it('shows the product card, speaks the price through the Client and returns to idle', async () => {
    const device = await openDevicePage(browser, connector, {
      deviceToken: 'token-1', deviceId: 'cc600-1', tts: true,
      settings: { speak_price: true },
      product: () => ({ body: milk }),
    });
    const { page } = device;
    try {
      await mainShown(page);
      await scan(page, '4600000000017');
      await waitFor(page, () => !document.getElementById('product-card').hidden);
      assert.deepEqual(device.state.productRequests, [{ barcode: '4600000000017', authorization: 'Bearer token-1' }]);
      assert.equal(await text(page, '.main-price'), '250,50 ₽');
      assert.equal(await text(page, '.card-main-price .price-caption'), 'Цена');
      assert.equal(await text(page, '.second-price'), 'Не установлена');
      assert.equal(await text(page, '.card-second-price .price-caption'), 'Оптовая цена');
      assert.equal(await text(page, '.card-unit'), 'Ед. изм.: шт');
      assert.equal(await text(page, '.card-name-text'), 'Молоко 3,2% 1 л');
      assert.equal(await visible(page, '.card-stock'), false, 'the product route sends no stock_text');
      assert.equal(await text(page, '#status'), 'Товар найден');
      const calls = await page.evaluate(() => window.__bridgeCalls.filter((c) => c.name !== 'getDeviceToken' && c.name !== 'getDeviceId'));
      assert.deepEqual(calls, [
        { name: 'cancel', args: [] },
        { name: 'speakPrice', args: ['250.50', 'Цена 250 рублей 50 копеек', 'wav'] },
      ]);

      await page.clock.runFor(11900);
      assert.equal(await visible(page, '#product-card'), true);
      await page.clock.runFor(100);
      assert.equal(await visible(page, '#product-card'), false);
      assert.equal(await text(page, '#status'), 'Готов к сканированию');
      assert.equal(await text(page, '.idle-title'), 'Поднесите штрихкод к сканеру');
    } finally {
      await device.close();
    }
  });

  it('speaks through the browser when the Client offers no voice, kopecks rounded first', async () => {
    const cases = [
      { price: 250.5, template: undefined, spoken: 'Цена 250 рублей 50 копеек' },
      { price: 250, template: undefined, spoken: 'Цена 250 рублей' },
      { price: 1.999, template: undefined, spoken: 'Цена 2 рублей' },
      { price: '89.90', template: '{name}: {price}. {name}', spoken: 'Сыр: 89 рублей 90 копеек. Сыр' },
    ];
    let current = cases[0];
    const device = await openDevicePage(browser, connector, {
      deviceToken: 'token-1',
      product: () => ({ body: { ...milk, name: 'Сыр', retail_price: current.price } }),
    });
    const { page } = device;
    try {
      await mainShown(page);
      for (const c of cases) {
        current = c;
        device.setSettings({ speak_price: true, ...(c.template ? { speak_template: c.template } : {}) });
        await page.evaluate(() => { window.__spoken.length = 0; });
        await page.clock.runFor(10000);
        await until(() => device.state.settingsRequests > 0);
        await waitFor(page, () => true);
        await scan(page, '111');
        await waitFor(page, () => window.__spoken.length > 0);
        assert.deepEqual(await page.evaluate(() => window.__spoken), [{ text: c.spoken, lang: 'ru-RU', rate: 0.95, pitch: 1 }], String(c.price));
      }
    } finally {
      await device.close();
    }
  });

  it('answers the lookup\'s other outcomes', async () => {
    const cases = [
      { name: 'not found', reply: { body: { ok: false, error: 'not_found' } }, title: 'Товар не найден', detail: '2000000000015', status: 'Товар не найден', back: 12000 },
      { name: 'source down', reply: { status: 503, body: { ok: false, detail: '1C недоступна' } }, title: 'Ошибка связи', detail: '1C недоступна', status: 'Ошибка связи', back: 5000 },
      { name: 'no JSON', reply: { status: 502, body: 'gateway' }, title: 'Ошибка связи', detail: 'request_error', status: 'Ошибка связи', back: 5000 },
    ];
    let current = cases[0];
    const device = await openDevicePage(browser, connector, {
      deviceToken: 'token-1', settings: { result_timeout_sec: 0 }, product: () => current.reply,
    });
    const { page } = device;
    try {
      await mainShown(page);
      for (const c of cases) {
        current = c;
        await scan(page, '2000000000015');
        await waitFor(page, (t) => document.querySelector('.message-title')?.textContent === t, c.title);
        assert.equal(await text(page, '.message-detail'), c.detail, c.name);
        assert.equal(await text(page, '#status'), c.status, c.name);
        await page.clock.runFor(c.back - 100);
        assert.equal(await text(page, '.message-title'), c.title, c.name);
        await page.clock.runFor(100);
        assert.equal(await text(page, '#status'), 'Готов к сканированию', c.name);
      }
    } finally {
      await device.close();
    }
  });

  it('returns to the auth screen when the connector no longer knows the token', async () => {
    const device = await openDevicePage(browser, connector, {
      deviceToken: '', storage: { sl_device_token: 'revoked' },
      product: () => ({ status: 401, body: { detail: 'device_not_authorized' } }),
    });
    const { page } = device;
    try {
      await mainShown(page);
      await scan(page, '4600000000017');
      await authShown(page);
      assert.equal(await page.evaluate(() => localStorage.getItem('sl_device_token')), null);
    } finally {
      await device.close();
    }
  });

  it('inserts texts from the store\'s systems as text only', async () => {
    const hostile = '<img src=x onerror="window.__owned=1">Сок';
    const device = await openDevicePage(browser, connector, {
      deviceToken: 'token-1',
      settings: { store_name: '<b>Лавка</b>', currency_symbol: '<i>₽</i>', background_url: 'x.png"), url("y.png' },
      product: (barcode) => (barcode === 'x' ? { body: { ...milk, name: hostile, unit: '<u>кг</u>' } } : { status: 503, body: { detail: '<script>window.__owned=2</script>' } }),
    });
    const { page } = device;
    try {
      await mainShown(page);
      await scan(page, 'x');
      await waitFor(page, () => !document.getElementById('product-card').hidden);
      assert.equal(await text(page, '.card-name-text'), hostile);
      assert.equal(await text(page, '.card-unit'), 'Ед. изм.: <u>кг</u>');
      assert.equal(await text(page, '.main-price'), '250,50 <i>₽</i>');
      assert.equal(await text(page, '#store-name'), '<b>Лавка</b>');
      await scan(page, 'y');
      await waitFor(page, () => document.querySelector('.message-title')?.textContent === 'Ошибка связи');
      assert.equal(await text(page, '.message-detail'), '<script>window.__owned=2</script>');
      const markup = await page.evaluate(() => ({
        owned: window.__owned,
        injected: document.querySelectorAll('#stage img:not(#logo):not(#idle-image), #stage b, #stage i, #stage u, #stage script').length,
        background: document.getElementById('stage').style.backgroundImage,
      }));
      assert.equal(markup.owned, undefined);
      assert.equal(markup.injected, 0);
      // One url() whose text is the whole setting: the quote could not end it.
      assert.match(markup.background, /^url\("x\.png\\"\), url\(\\"y\.png"\)$/);
    } finally {
      await device.close();
    }
  });
});

describe('admin codes', () => {
  it('opens the menu for the right PIN only', async () => {
    const device = await openDevicePage(browser, connector, { deviceToken: 'token-1', product: () => ({ body: milk }) });
    const { page } = device;
    try {
      await mainShown(page);
      await scan(page, '#ADMIN# 1111');
      await until(() => device.state.loginReplies.length === 1);
      assert.deepEqual(device.state.loginReplies, [403]);
      assert.equal(await visible(page, '#admin-menu'), false);
      assert.equal(await visible(page, '#pin-dialog'), false);

      await scan(page, '#ADMIN#5807');
      await waitFor(page, () => !document.getElementById('admin-menu').hidden);
      assert.equal(await page.evaluate(() => sessionStorage.getItem('sl_admin_token')), 'shop-keeper');
      assert.deepEqual(device.state.productRequests, [], 'admin codes are never looked up');
      await page.click('#menu-close');
      assert.equal(await visible(page, '#admin-menu'), false);
    } finally {
      await device.close();
    }
  });

  it('opens the PIN dialog after five quick taps', async () => {
    const device = await openDevicePage(browser, connector, { deviceToken: 'token-1' });
    const { page } = device;
    try {
      await mainShown(page);
      const tap = () => page.mouse.click(20, 20);
      // Four taps, a pause longer than 1.2 s, then five: only the last five count.
      for (let i = 0; i < 4; i++) await tap();
      await page.clock.runFor(1300);
      for (let i = 0; i < 4; i++) await tap();
      assert.equal(await visible(page, '#pin-dialog'), false);
      await tap();
      assert.equal(await visible(page, '#pin-dialog'), true);

      await page.fill('#pin-input', '0000');
      await page.press('#pin-input', 'Enter');
      await waitFor(page, () => document.getElementById('pin-error').textContent === 'Неверный PIN');
      assert.equal(await visible(page, '#admin-menu'), false);
      await page.fill('#pin-input', '5807');
      await page.click('#pin-submit');
      await waitFor(page, () => !document.getElementById('admin-menu').hidden);
      assert.equal(await visible(page, '#pin-dialog'), false);
    } finally {
      await device.close();
    }
  });

  it('logs the terminal out with #LOGOUT# and the right PIN', async () => {
    const { token } = await connector.activate('cc600-logout');
    const device = await openDevicePage(browser, connector, { deviceId: 'cc600-logout', storage: { sl_device_token: token } });
    const { page } = device;
    try {
      await mainShown(page);
      await scan(page, '#LOGOUT#0000');
      await until(() => device.state.loginReplies.length === 1);
      assert.ok((await connector.devices()).devices.some((d) => d.token === token));

      const reloaded = page.waitForEvent('load');
      await scan(page, '#LOGOUT#5807');
      await reloaded;
      await authShown(page);
      assert.equal(await page.evaluate(() => localStorage.getItem('sl_device_token')), null);
      assert.ok(!(await connector.devices()).devices.some((d) => d.token === token));
    } finally {
      await device.close();
    }
  });

  it('reloads the page with #RELOAD#', async () => {
    const device = await openDevicePage(browser, connector, { deviceToken: 'token-1' });
    const { page } = device;
    try {
      await mainShown(page);
      await page.evaluate(() => { window.__beforeReload = true; });
      const reloaded = page.waitForEvent('load');
      await scan(page, '#RELOAD#');
      await reloaded;
      await mainShown(page);
      assert.equal(await page.evaluate(() => window.__beforeReload), undefined);
    } finally {
      await device.close();
    }
  });

  it('looks a typed SLACT: code up as a product: only native scans activate', async () => {
    const device = await openDevicePage(browser, connector, { deviceToken: 'token-1', product: () => ({ body: { ok: false } }) });
    const { page } = device;
    try {
      await mainShown(page);
      await scan(page, 'SLACT:abc');
      await until(() => device.state.productRequests.length === 1);
      assert.equal(device.state.productRequests[0].barcode, 'SLACT:abc');
    } finally {
      await device.close();
    }
  });
});

describe('kiosk and faults', () => {
  it('guards the kiosk without a routine refusal ever reaching the error screen', async () => {
    const device = await openDevicePage(browser, connector, {
      deviceToken: 'token-1',
      settings: {
        kiosk_mode: true, kiosk_keep_screen_on: true, kiosk_lock_orientation: true,
        kiosk_block_context_menu: true, kiosk_disable_back: true,
      },
      product: () => ({ body: milk }),
    });
    const { page } = device;
    try {
      await mainShown(page);
      // Wake lock and orientation lock are refused here (no user gesture, not full screen).
      const state = await page.evaluate(() => ({
        kiosk: document.body.classList.contains('kiosk'),
        footerHidden: document.getElementById('footer').hidden,
        backHeld: !!(history.state && history.state.scanlume),
      }));
      assert.deepEqual(state, { kiosk: true, footerHidden: true, backHeld: true });
      const swallowed = await page.evaluate(() => ['F5', 'F11', 'Escape', 'r', 'W'].map((key) => {
        const event = new KeyboardEvent('keydown', { key, ctrlKey: key.length === 1, bubbles: true, cancelable: true });
        document.body.dispatchEvent(event);
        return event.defaultPrevented;
      }));
      assert.deepEqual(swallowed, [true, true, true, true, true]);
      const menu = await page.evaluate(() => {
        const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
        document.getElementById('content').dispatchEvent(event);
        return event.defaultPrevented;
      });
      assert.equal(menu, true);

      // Back: the page stays, on its idle screen.
      await scan(page, '4600000000017');
      await waitFor(page, () => !document.getElementById('product-card').hidden);
      await page.evaluate(() => history.back());
      await waitFor(page, () => document.getElementById('product-card').hidden);
      assert.equal(await text(page, '#status'), 'Готов к сканированию');

      await scan(page, '#ADMIN#5807');
      await waitFor(page, () => !document.getElementById('admin-menu').hidden);
      await page.click('#menu-fullscreen');
      await page.clock.runFor(300);
      assert.equal(await page.evaluate(() => !!document.querySelector('.page-replacement')), false);
      assert.deepEqual(device.errors, []);
    } finally {
      await device.close();
    }
  });

  it('replaces the page on a real fault, showing its message as text', async () => {
    const device = await openDevicePage(browser, connector, { deviceToken: 'token-1' });
    const { page } = device;
    try {
      await mainShown(page);
      // An error thrown by an event handler reaches the page's error handler, as a fault would.
      await page.evaluate(() => {
        const target = document.createElement('div');
        target.addEventListener('fault', () => { throw new Error('<b>сбой</b>'); });
        target.dispatchEvent(new Event('fault'));
      });
      await waitFor(page, () => !!document.querySelector('.page-replacement'));
      assert.equal(await text(page, '.page-replacement h1'), 'Ошибка загрузки сканлюма');
      assert.equal(await text(page, '.page-replacement .detail'), '<b>сбой</b>');
      assert.equal(await page.evaluate(() => document.querySelectorAll('.page-replacement b').length), 0);
    } finally {
      await device.close();
    }
  });

  it('closes the page from the admin menu', async () => {
    const device = await openDevicePage(browser, connector, { deviceToken: 'token-1' });
    const { page } = device;
    try {
      await mainShown(page);
      await scan(page, '#ADMIN#5807');
      await waitFor(page, () => !document.getElementById('admin-menu').hidden);
      await page.click('#menu-exit');
      await waitFor(page, () => !!document.querySelector('.page-replacement'));
      assert.equal(await text(page, '.page-replacement h1'), 'Сканлюм закрыт');
    } finally {
      await device.close();
    }
  });
});
