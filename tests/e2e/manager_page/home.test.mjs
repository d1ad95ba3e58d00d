// The manager page's shell and home section against a stand-in desktop manager: the session on
// every call, theme, section memory, the status panels, the terminal table with its redraw
// rule, renaming, delivery pairing, the product update and the background refresh's hold-backs.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, nextTick, screenshot, text, until, visible, waitFor } from '../support/browser.mjs';
import { keepToasts, managerCaseWindow, openManagerPage, started, toastTexts, withManagerPage } from '../support/manager_browser.mjs';
import { managerVersion, sessionToken, statusReply } from '../support/manager_mock.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const withPage = (options, body) => withManagerPage(browser, options, body);

// Fleet records as the fleet view serves them.
const fleetDevice = (fields) => ({ device_type: 'android_cc600', app_version: '3.4.1', ip: '192.168.1.31', online: true, online_age_sec: 300, ...fields });

describe('shell', () => {
  it('sends the session header on every call, the theme store included, under a strict policy', async () => {
    await withPage({}, async ({ mock, page, errors }) => {
      await started(page);
      await page.click('#themeSwitch');
      await mock.waitForRequest((r) => r.path === '/api/ui/theme');
      for (const name of ['source', 'prepare', 'settings', 'home']) await page.click(`.nav-button[data-section="${name}"]`);
      // Whether or not the page's own check (5 s after its start) is under way, one press asks.
      const kept = await keepToasts(page);
      await page.click('#versionButton');
      await mock.waitForRequest((r) => r.path === '/api/manager-update/check' && r.query.manual === '1');
      const current = 'Установлена актуальная версия Manager';
      await waitFor(page, (t) => window.__toastsShown.some((toast) => toast.text === t), current, 'the check\'s message');
      assert.deepEqual((await kept.shown()).filter((t) => t.text === current), [{ text: current, kind: 'info' }]);
      assert.ok(mock.requests.length >= 6);
      assert.deepEqual(mock.requests.filter((r) => r.session !== sessionToken).map((r) => r.path), []);
      assert.deepEqual(mock.calls('POST', '/api/ui/theme').map((r) => r.body), [{ theme: 'dark' }]);
      assert.deepEqual(errors, []);
    });
  });

  it('reads again quietly while the core restarts, and shows a write that meets the restart at once', async () => {
    // The desktop manager's proxy while the core is away.
    const away = { status: 502, json: { ok: false, error: `Рабочее ядро Manager v${managerVersion} недоступно: Get "http://127.0.0.1:9098/api/status": нет соединения с 127.0.0.1:9098` } };
    let restarting = 3;
    const routes = {
      'GET /api/status': () => (restarting-- > 0 ? away : { json: statusReply() }),
      // Another 502 of the same read is the answer itself.
      'GET /api/data-hub/status': { status: 502, json: { ok: false, error: 'data_hub_unavailable' } },
      'GET /api/settings/backup': { json: { ok: true, backup: {}, last_backup_at: 0 } },
      'POST /api/settings/backup': away,
    };
    await withPage({ routes }, async ({ mock, page, errors }) => {
      await started(page);
      await waitFor(page, () => document.getElementById('centralLabel').textContent !== '' &&
        document.getElementById('centralLabel').textContent !== 'Ошибка получения состояния', undefined, 'the status read');
      assert.equal(mock.calls('GET', '/api/status').length, 4);
      assert.ok(!(await toastTexts(page)).some((t) => t.startsWith('Рабочее ядро')), (await toastTexts(page)).join('; '));

      // Another 502, and a write that meets the restart, are answers: each is shown once asked,
      // and neither is asked again, as a read that meets the restart would be (for up to 20 s
      // before its failure shows).
      const kept = await keepToasts(page);
      const shown = (wanted) => waitFor(page, (t) => window.__toastsShown.some((toast) => toast.kind === 'bad' && toast.text === t),
        wanted, `the failure shown: ${wanted}`);
      // The delivery panel's read at start-up is the only one before the section's.
      await mock.waitForRequest((r) => r.path === '/api/data-hub/status');
      assert.equal(mock.calls('GET', '/api/data-hub/status').length, 1);
      await page.click('.nav-button[data-section="settings"]');
      await shown('data_hub_unavailable');
      assert.equal(mock.calls('GET', '/api/data-hub/status').length, 2);
      await page.click('#backupSave');
      await shown(away.json.error);
      assert.equal(mock.calls('POST', '/api/settings/backup').length, 1);
      assert.deepEqual((await kept.shown()).filter((t) => t.kind === 'bad').map((t) => t.text), ['data_hub_unavailable', away.json.error]);
      assert.equal(mock.calls('GET', '/api/data-hub/status').length, 2);
      assert.deepEqual(errors, []);
    });
  });

  it('follows the system colour scheme until the switch is used, and takes a served theme first', async () => {
    await withPage({ colorScheme: 'dark' }, async ({ page }) => {
      const theme = () => page.evaluate(() => document.documentElement.dataset.theme);
      await started(page);
      assert.equal(await theme(), 'dark');
      await page.emulateMedia({ colorScheme: 'light' });
      await waitFor(page, () => document.documentElement.dataset.theme === 'light');
      await page.click('#themeSwitch');
      assert.equal(await theme(), 'dark');
      assert.equal(await page.getAttribute('#themeSwitch', 'aria-pressed'), 'true');
      await page.emulateMedia({ colorScheme: 'dark' });
      await page.emulateMedia({ colorScheme: 'light' });
      assert.equal(await theme(), 'dark');
      await page.reload();
      await started(page);
      assert.equal(await theme(), 'dark');
      assert.equal(await page.evaluate(() => localStorage.getItem('sl_manager_theme')), 'dark');
    });
    await withPage({ theme: 'light', colorScheme: 'dark', storage: { sl_manager_theme: 'dark' } }, async ({ page }) => {
      await started(page);
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
      assert.equal(await page.evaluate(() => localStorage.getItem('sl_manager_theme')), 'light');
    });
  });

  it('keeps the open section over a reload, and a new window starts at home', async () => {
    await withPage({}, async ({ mock, page, context }) => {
      await started(page);
      await page.click('#settingsNav');
      assert.equal(await visible(page, '#page-settings'), true);
      await page.reload();
      await started(page);
      assert.equal(await visible(page, '#page-settings'), true);
      assert.equal(await visible(page, '#page-home'), false);
      assert.equal(await page.getAttribute('#settingsNav', 'class'), 'nav-button active');

      const other = await openManagerPage(browser, mock, {});
      try {
        await started(other.page);
        assert.equal(await visible(other.page, '#page-home'), true);
      } finally {
        await other.close();
      }
      await page.evaluate(() => sessionStorage.setItem('corvel-manager.current-section.v1', 'elsewhere'));
      await page.reload();
      await started(page);
      assert.equal(await visible(page, '#page-home'), true);
      assert.ok(context);
    });
  });

  it('turns every kind of failure into one text', async () => {
    const cases = [
      { reply: { status: 502, json: { ok: false, error: 'центральный сервер недоступен' } }, shown: 'Ошибка: центральный сервер недоступен' },
      { reply: { status: 400, json: { detail: 'device_id_and_name_required' } }, shown: 'Ошибка: device_id_and_name_required' },
      { reply: { status: 409, json: { detail: { message: 'занято', code: 'busy' } } }, shown: 'Ошибка: занято' },
      { reply: { status: 409, json: { detail: { code: 'busy' } } }, shown: 'Ошибка: busy' },
      { reply: { status: 503, json: {} }, shown: 'Ошибка: HTTP 503' },
      { reply: { status: 200, json: { ok: false, error: 'device_rename_failed' } }, shown: 'Ошибка: device_rename_failed' },
      { reply: { status: 200, raw: '<html>proxy</html>' }, shown: 'Ошибка: Некорректный ответ HTTP 200' },
      { reply: { drop: true }, shown: 'Ошибка: Локальный Manager API временно недоступен. Повторите действие через несколько секунд' },
    ];
    const routes = { 'GET /api/fleet/status': { json: { ok: true, devices: [fleetDevice({ device_id: 'cc600-1', name: 'Касса 1' })] } } };
    await withPage({ routes }, async ({ mock, page }) => {
      await started(page);
      for (const { reply, shown } of cases) {
        mock.set('POST /api/device/rename-network', reply);
        await page.click('#terminalRows .rename-button');
        await page.fill('#renameInput', 'Касса у входа');
        await page.click('#renameSave');
        await waitFor(page, () => !document.getElementById('renameNotice').hidden);
        assert.equal(await text(page, '#renameNotice'), shown);
        await page.keyboard.press('Escape');
      }
    });
  });

  it('ends the start-up when the configuration cannot be read, showing why, and still refreshes', async () => {
    const routes = { 'GET /api/config': { status: 404, json: { ok: false, error: 'route not built yet' } } };
    await withPage({ routes }, async ({ mock, page, errors }) => {
      await waitFor(page, () => document.querySelectorAll('#toasts .toast').length > 0);
      assert.deepEqual(await toastTexts(page), ['Не удалось прочитать настройки Manager: route not built yet']);
      assert.equal(mock.calls('GET', '/api/fleet/status').length, 0);
      await page.clock.runFor(30000);
      await mock.waitForRequest((r) => r.path === '/api/fleet/status');
      assert.deepEqual(errors, []);
    });
  });
});

describe('status panels', () => {
  it('chooses the local address a terminal on the store network can reach', async () => {
    const urls = ['http://127.0.0.1:8096', 'http://169.254.1.5:8096', 'http://10.0.0.7:8096', 'http://192.168.1.20:8096'];
    const cases = [
      { central: 'https://central.example', urls, shown: 'http://192.168.1.20:8096' },
      { central: 'http://10.0.0.1:9000', urls, shown: 'http://10.0.0.7:8096' },
      { central: 'https://central.example', urls: ['http://172.20.0.4:8096', 'http://store-pc:8096'], shown: 'http://172.20.0.4:8096' },
      { central: 'https://central.example', urls: ['http://127.0.0.1:8096', 'http://localhost:8096', 'not a url'], shown: 'http://127.0.0.1:8096' },
      { central: 'https://central.example', urls: [], shown: '—' },
    ];
    await withPage({}, async ({ mock, page }) => {
      for (const { central, urls: list, shown } of cases) {
        mock.set('GET /api/status', { json: statusReply({ connector: { central_url: central, local_urls: list } }) });
        await page.reload();
        await started(page);
        assert.equal(await text(page, '#localAddress'), shown, `${central} ${list}`);
      }
    });
  });

  it('shows the central service notice for the state and reason, never for yellow', async () => {
    const cases = [
      { state: 'yellow', reason: 'deleted_on_server', notice: null },
      { state: 'green', reason: 'deleted_on_server', notice: 'Подключение удалено на центральном сервере: нужен новый код подключения Connector.' },
      { state: 'red', reason: 'disabled_by_admin', notice: 'Прайс-сервис отключён администратором на центральном сервере.' },
      { state: 'red', reason: '', notice: 'Нет рабочего соединения с центральным сервером.' },
      { state: 'green', reason: '', notice: null },
    ];
    await withPage({}, async ({ mock, page }) => {
      for (const { state, reason, notice } of cases) {
        mock.set('GET /api/status', { json: statusReply({ connector: { state, connection_reason: reason } }) });
        await page.reload();
        await started(page);
        assert.equal(await visible(page, '#centralNotice') ? await text(page, '#centralNotice') : null, notice, `${state} ${reason}`);
        const dot = await page.getAttribute('#centralDot', 'class');
        assert.ok(dot.includes(state), dot);
      }
    });
  });

  it('reads the catalog, service and remote access from the status', async () => {
    const hub = (source, catalog) => ({ data_hub: { source, catalog, server_catalog: { state: 'idle' } } });
    const cases = [
      { status: statusReply(hub({ adapter: 'store_gateway', status: 'configured' }, { ready: true, product_count: 12345 })), catalog: 'Готов · 12\u00a0345 товаров' },
      { status: statusReply(hub({ adapter: 'store_gateway', status: 'configured' }, { ready: false })), catalog: 'Ожидает синхронизации' },
      { status: statusReply({ connector: { local_source_credentials_configured: true }, ...hub({ adapter: 'store_gateway', status: 'disconnected' }, {}) }), catalog: 'Legacy настроен' },
      { status: statusReply(hub({}, {})), catalog: 'Не настроен' },
    ];
    await withPage({}, async ({ mock, page }) => {
      for (const { status, catalog } of cases) {
        mock.set('GET /api/status', { json: status });
        await page.reload();
        await started(page);
        assert.equal((await text(page, '#catalogText')).replace(/\u202f/g, '\u00a0'), catalog);
      }
      mock.set('GET /api/status', { json: statusReply({ service: 'не работает', relay: { state: { connected: true, sessions: 2, rss_bytes: 52428800, heap_alloc_bytes: 0 } } }) });
      await page.reload();
      await started(page);
      assert.equal(await text(page, '#serviceText'), 'не работает');
      assert.equal(await text(page, '#relayText'), 'активен · RSS 50 МБ · сессий: 2');
      mock.set('GET /api/status', { status: 500, json: { ok: false, error: 'config.json: нет доступа' } });
      await page.clock.runFor(30000);
      await waitFor(page, () => document.getElementById('centralLabel').textContent === 'Ошибка получения состояния');
      assert.ok((await toastTexts(page)).includes('config.json: нет доступа'));
    });
  });

  it('asks for ADB detection once when ADB is not ready, then reads the status again', async () => {
    const routes = { 'GET /api/status': { json: statusReply({ adb_ok: false }) } };
    await withPage({ routes }, async ({ mock, page }) => {
      await started(page);
      await mock.waitForRequest((r) => r.path === '/api/adb/detect');
      await page.clock.runFor(400);
      await mock.waitForRequest(() => mock.calls('GET', '/api/status').length >= 2);
      // Two background refreshes, each reading the status and the fleet.
      for (let refreshes = 0; refreshes < 2; refreshes++) {
        await nextTick(page, () => mock.calls('GET', '/api/fleet/status').length, 30000);
      }
      assert.equal(mock.calls('POST', '/api/adb/detect').length, 1);
    });
  });
});

describe('terminal table', () => {
  it('sorts online terminals by online time, then the others by name, with their states', async () => {
    const devices = [
      fleetDevice({ device_id: 'd-off-b', name: 'Яблоко', online: false, age_sec: 7300, online_age_sec: 0 }),
      fleetDevice({ device_id: 'd-on-long', name: 'Касса 2', online_age_sec: 90000 }),
      fleetDevice({ device_id: 'd-off-a', name: 'Абрикос', online: false, age_sec: 30, device_type: 'mk500_wince', app_version: '' }),
      fleetDevice({ device_id: 'd-on-short', name: '', online_age_sec: 30, device_type: 'android' }),
      fleetDevice({ device_id: 'd-pending', name: 'Новый', pending: true, online_age_sec: 10 }),
      fleetDevice({ device_id: 'd-token', name: 'Без токена', online_age_sec: 3700, agent_version_code: 2950, agent_token_set: false, auth_state: 'token_rejected' }),
    ];
    const routes = { 'GET /api/fleet/status': { json: { ok: true, devices } } };
    await withPage({ routes }, async ({ page }) => {
      await started(page);
      await waitFor(page, () => document.querySelectorAll('#terminalRows tr').length === 6);
      const rows = await page.$$eval('#terminalRows tr', (trs) => trs.map((tr) => ({
        id: tr.dataset.deviceId,
        cells: Array.from(tr.children).map((td) => td.querySelector('.terminal-title, .badge')?.textContent ?? td.textContent),
        rename: !!tr.querySelector('.rename-button'),
      })));
      assert.deepEqual(rows, [
        { id: 'd-pending', cells: ['Новый', 'CC600 · 3.4.1', 'Найден в сети · сетевая проверка подтверждена', '192.168.1.31'], rename: false },
        { id: 'd-on-short', cells: ['d-on-short', 'Android · 3.4.1', 'В сети меньше минуты', '192.168.1.31'], rename: true },
        { id: 'd-token', cells: ['Без токена', 'CC600 · 3.4.1', 'Нужен токен Agent', '192.168.1.31'], rename: true },
        { id: 'd-on-long', cells: ['Касса 2', 'CC600 · 3.4.1', 'В сети 1 д. 1 ч.', '192.168.1.31'], rename: true },
        { id: 'd-off-a', cells: ['Абрикос', 'MK500', 'Нет ответа меньше минуты', '192.168.1.31'], rename: true },
        { id: 'd-off-b', cells: ['Яблоко', 'CC600 · 3.4.1', 'Нет ответа 2 ч. 1 мин.', '192.168.1.31'], rename: true },
      ]);
      assert.equal(await text(page, '#terminalSummary'), 'Терминалов: 6 · в сети: 4');
    });
  });

  it('empties the table when the fleet fails, fills it again, and redraws only when a minute changes', async () => {
    let online = 125;
    let failing = false;
    const routes = {
      'GET /api/fleet/status': () => (failing ? { status: 502, json: { ok: false, error: 'connector down' } }
        : { json: { ok: true, devices: [fleetDevice({ device_id: 'cc600-1', name: 'Касса 1', online_age_sec: online })] } }),
    };
    await withPage({ routes }, async ({ mock, page }) => {
      await started(page);
      await waitFor(page, () => document.querySelectorAll('#terminalRows tr').length === 1);
      const updates = () => page.evaluate(() => Number(document.getElementById('terminalSummary').dataset.updates));
      const refreshed = async () => {
        const before = await updates();
        await page.clock.runFor(30000);
        await waitFor(page, (n) => Number(document.getElementById('terminalSummary').dataset.updates) > n, before);
      };
      await page.evaluate(() => { document.querySelector('#terminalRows tr').dataset.marked = 'yes'; });
      online = 150;
      await refreshed();
      assert.equal(await page.evaluate(() => document.querySelector('#terminalRows tr').dataset.marked), 'yes');
      online = 185;
      await refreshed();
      await waitFor(page, () => !document.querySelector('#terminalRows tr').dataset.marked);
      assert.equal(await text(page, '#terminalRows .badge'), 'В сети 3 мин.');
      failing = true;
      await refreshed();
      await waitFor(page, () => document.querySelectorAll('#terminalRows tr').length === 0);
      assert.equal(await text(page, '#terminalSummary'), 'Терминалов нет');
      failing = false;
      await refreshed();
      await waitFor(page, () => document.querySelectorAll('#terminalRows tr').length === 1);
    });
  });

  it('shows the status devices until a fleet answer arrives, and the connector device error', async () => {
    let releaseFleet;
    const firstFleet = new Promise((resolve) => { releaseFleet = resolve; });
    const routes = {
      'GET /api/status': { json: statusReply({ connector: { devices: [fleetDevice({ device_id: 'from-status', name: 'Из статуса' })] } }) },
      'GET /api/fleet/status': async () => {
        await firstFleet;
        return { json: { ok: true, devices: [fleetDevice({ device_id: 'from-fleet', name: 'Из флота' })] } };
      },
    };
    await withPage({ routes }, async ({ mock, page }) => {
      await waitFor(page, () => document.querySelectorAll('#terminalRows tr').length === 1);
      assert.equal(await text(page, '#terminalRows .terminal-title'), 'Из статуса');
      releaseFleet();
      await waitFor(page, () => document.querySelector('#terminalRows .terminal-title')?.textContent === 'Из флота');
      mock.set('GET /api/status', { json: statusReply({ connector: { devices: [fleetDevice({ device_id: 'late', name: 'Поздний' })] } }) });
      mock.set('GET /api/fleet/status', { status: 502, json: { ok: false, error: 'нет' } });
      await page.clock.runFor(30000);
      await waitFor(page, () => document.querySelectorAll('#terminalRows tr').length === 0);
      mock.set('GET /api/status', { json: statusReply({ connector: { devices: null, devices_error: 'dial tcp 127.0.0.1:8096: connection refused' } }) });
      await page.clock.runFor(30000);
      await waitFor(page, () => !document.getElementById('devicesError').hidden);
      assert.equal(await text(page, '#devicesError'), 'dial tcp 127.0.0.1:8096: connection refused');
      // The fleet is read after the status, so its third call may still be on its way.
      await until(() => mock.calls('GET', '/api/fleet/status').length >= 3);
      assert.equal(await page.evaluate(() => document.querySelectorAll('#terminalRows tr').length), 0);
    });
  });

  it('shows names, errors and store texts from outside as text, never as markup', async () => {
    const hostile = '<img src=x onerror="window.__pwned=1">';
    const routes = {
      'GET /api/fleet/status': { json: { ok: true, devices: [fleetDevice({ device_id: 'evil', name: hostile, ip: '<b>ip</b>' })] } },
      'GET /api/status': { json: statusReply({ connector: { store_name: hostile, label: hostile, devices_error: hostile, devices: [] } }) },
      'GET /api/delivery/status': { json: { ok: true, active: true, store_name: hostile, hostname: hostile, error: hostile } },
      'POST /api/device/rename-network': { status: 502, json: { ok: false, error: hostile } },
    };
    await withPage({ routes }, async ({ page, errors }) => {
      await started(page);
      await waitFor(page, () => !document.getElementById('deliveryMessage').hidden);
      assert.equal(await text(page, '#terminalRows .terminal-title'), hostile);
      assert.equal(await text(page, '#storeName'), hostile);
      assert.equal(await text(page, '#centralLabel'), hostile);
      assert.equal(await text(page, '#deliveryStore'), hostile);
      assert.equal(await text(page, '#deliveryMessage'), `Последняя ошибка Corvel Delivery: ${hostile}`);
      await page.click('#terminalRows .rename-button');
      await page.click('#renameSave');
      await waitFor(page, () => !document.getElementById('renameNotice').hidden);
      assert.equal(await text(page, '#renameNotice'), `Ошибка: ${hostile}`);
      assert.equal(await page.evaluate(() => document.querySelectorAll('main img, .dialog img').length), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.deepEqual(errors, []);
    });
  });

  it('renames a terminal, refusing an empty name', async () => {
    let devices = [fleetDevice({ device_id: 'cc600-7', name: 'Касса 7' })];
    const routes = {
      'GET /api/fleet/status': () => ({ json: { ok: true, devices } }),
      'POST /api/device/rename-network': (request) => {
        devices = [fleetDevice({ device_id: 'cc600-7', name: request.body.name })];
        return { json: { ok: true, message: 'Название отправлено на сервер' } };
      },
    };
    await withPage({ routes }, async ({ mock, page }) => {
      await started(page);
      await page.click('#terminalRows .rename-button');
      assert.equal(await page.inputValue('#renameInput'), 'Касса 7');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'renameInput');
      await page.fill('#renameInput', '   ');
      await page.click('#renameSave');
      assert.equal(await text(page, '#renameNotice'), 'Введите название терминала.');
      await page.fill('#renameInput', 'Касса у окна');
      await page.press('#renameInput', 'Enter');
      await waitFor(page, () => document.getElementById('renameDialog').hidden);
      assert.deepEqual(mock.calls('POST', '/api/device/rename-network').map((r) => r.body),
        [{ device_id: 'cc600-7', device_type: 'android_cc600', name: 'Касса у окна' }]);
      await waitFor(page, () => document.querySelector('#terminalRows .terminal-title').textContent === 'Касса у окна');
      assert.ok((await toastTexts(page)).includes('Название отправлено на сервер'));
    });
  });
});

describe('background refresh', () => {
  it('waits while the user edits or has just acted, and runs again afterwards', async () => {
    await withPage({ clock: 'paused' }, async ({ mock, page }) => {
      await started(page);
      const statusCalls = () => mock.calls('GET', '/api/status').length;
      const before = statusCalls();
      await page.click('#terminalSummary');
      await page.click('#versionButton');
      await page.keyboard.press('Escape');
      // Focus in a field holds the refresh back.
      await page.evaluate(() => {
        const field = document.createElement('input');
        field.id = 'probeField';
        document.getElementById('page-home').append(field);
        field.focus();
      });
      await page.clock.runFor(30000);
      await page.clock.runFor(30000);
      assert.equal(statusCalls(), before);
      // A key press 1 s before the tick holds it back too.
      await page.evaluate(() => document.activeElement.blur());
      await page.clock.runFor(29000);
      await page.keyboard.press('Shift');
      await page.clock.runFor(1000);
      assert.equal(statusCalls(), before);
      await page.clock.runFor(30000);
      await mock.waitForRequest(() => statusCalls() > before);
    });
  });
});

describe('delivery', () => {
  it('pairs with an eight-digit code only, keeping digits alone', async () => {
    let active = false;
    const routes = {
      'GET /api/delivery/status': () => ({ json: { ok: true, active, store_name: 'Магазин №5', server_url: 'https://delivery.corvel.example', hostname: 'KASSA-PC', last_seen_at: 1741000000 } }),
      'POST /api/delivery/activate': (request) => {
        if (request.body.code !== '12345678') return { status: 502, json: { ok: false, error: 'activation_code_expired' } };
        active = true;
        return { json: { ok: true, message: 'Corvel Delivery подключён', active: true } };
      },
      'POST /api/open-url': { json: { ok: true } },
      'GET /api/store-gateway/pairing': { json: { ok: true, clients: [{ label: '1С Розница', client_id: 'c1', revoked: false }], gateway_urls: [] } },
      'GET /api/source/provider': { json: { ok: true, source: { provider: 'onec', adapter: 'store_gateway', configuration: 'retail23', status: 'configured' } } },
      'GET /api/data-hub/status': { json: { ok: true, data_hub: { catalog: { last_delta_sync_at: '2025-03-03T08:30:00+03:00' } } } },
    };
    await withPage({ routes }, async ({ mock, page }) => {
      await started(page);
      await waitFor(page, () => document.getElementById('deliveryBadge').textContent === 'не активен');
      await page.click('#connectModuleButton');
      await page.click('#pairingCode');
      await page.keyboard.type('12a34-567');
      assert.equal(await page.inputValue('#pairingCode'), '1234567');
      await page.click('#pairingConnect');
      assert.deepEqual(await toastTexts(page), ['Для доставки нужен 8-значный код Corvel Manager']);
      assert.equal(mock.calls('POST', '/api/delivery/activate').length, 0);

      await page.fill('#pairingCode', '12345679');
      await page.click('#pairingConnect');
      await waitFor(page, () => !document.getElementById('pairingNotice').hidden);
      assert.equal(await text(page, '#pairingNotice'), 'Ошибка подключения: activation_code_expired');

      await page.click('#pairingGetCode');
      await mock.waitForRequest((r) => r.path === '/api/open-url');
      assert.deepEqual(mock.calls('POST', '/api/open-url')[0].body, { url: 'https://delivery.corvel.example/corvel-manager/delivery-activation' });

      await page.fill('#pairingCode', '12345678');
      await page.click('#pairingConnect');
      await waitFor(page, () => document.getElementById('pairingDialog').hidden);
      await waitFor(page, () => document.getElementById('deliveryBadge').textContent === 'активен');
      assert.equal(await page.inputValue('#pairingCode'), '');
      assert.equal(await text(page, '#deliveryStore'), 'Магазин №5');
      assert.equal(await text(page, '#deliverySource'), 'подключён · Розница 2.3');
      assert.equal(await text(page, '#deliveryMessage'), 'Связь с Corvel Delivery работает. Источник данных подключён через шлюз Manager, последняя синхронизация каталога: 03.03.2025, 08:30:00.');
      await page.click('#connectModuleButton');
      assert.ok((await toastTexts(page)).includes('Все доступные модули уже подключены'));
      assert.equal(await visible(page, '#pairingDialog'), false);
    });
  });

  // Without a configured address the page takes the one the manager uses, which its delivery
  // status names; the page has none of its own.
  it('builds the code page from the configured delivery address, else the manager\'s', async () => {
    const managers = 'https://delivery.store.example/api/';
    const cases = [
      { configured: 'https://d.example/base/', page: 'https://d.example/base/corvel-manager/delivery-activation' },
      { configured: 'http://d.example:8080/', page: 'http://d.example:8080/corvel-manager/delivery-activation' },
      { configured: 'not a url', page: 'https://delivery.store.example/api/corvel-manager/delivery-activation' },
      { configured: '', page: 'https://delivery.store.example/api/corvel-manager/delivery-activation' },
    ];
    const routes = {
      'POST /api/open-url': { json: { ok: true } },
      'GET /api/delivery/status': { json: { ok: true, active: false, server_url: managers } },
    };
    await withPage({ routes }, async ({ mock, page }) => {
      for (const { configured, page: expected } of cases) {
        mock.set('GET /api/config', { json: { ok: true, adb_path: 'adb', corvel_delivery_url: configured } });
        await page.reload();
        await started(page);
        const before = mock.calls('POST', '/api/open-url').length;
        await page.click('#connectModuleButton');
        await page.click('#pairingGetCode');
        await mock.waitForRequest(() => mock.calls('POST', '/api/open-url').length > before);
        assert.equal(mock.calls('POST', '/api/open-url').at(-1).body.url, expected);
      }
    });
  });

  it('unpairs after confirmation and reads the state again', async () => {
    let active = true;
    const routes = {
      'GET /api/delivery/status': () => ({ json: { ok: true, active, store_name: 'Магазин', last_seen_at: 1741000000 } }),
      'POST /api/delivery/disconnect': () => { active = false; return { json: { ok: true, active: false } }; },
    };
    await withPage({ routes }, async ({ mock, page, dialogs }) => {
      await started(page);
      await waitFor(page, () => !document.getElementById('deliveryDisconnect').hidden);
      assert.equal(await text(page, '#deliveryMessage'), 'Связь с Corvel Delivery работает. Ожидается подключение учётной системы к шлюзу Manager.');
      await page.click('#deliveryDisconnect');
      await waitFor(page, () => document.getElementById('deliveryBadge').textContent === 'не активен');
      assert.equal(dialogs.length, 1);
      assert.equal(mock.calls('POST', '/api/delivery/disconnect').length, 1);
      assert.equal(await visible(page, '#deliveryUnpaired'), true);
    });
  });
});

describe('product update', () => {
  it('offers a newer version after the first check, installs it and follows its status', async () => {
    const phases = [
      { running: true, phase: 'downloading', message: 'Скачиваю обновление в фоне…' },
      { running: false, phase: 'installer_launched', message: 'Установщик запущен. Подтвердите запрос Windows и дождитесь завершения обновления.' },
    ];
    let polls = 0;
    const routes = {
      'GET /api/manager-update/check': { json: { ok: true, current_version: managerVersion, available: true, show_button: true, latest_version: '1.15.0' } },
      'POST /api/manager-update/install': { status: 202, json: { ok: true, message: 'Обновление скачивается и проверяется в фоне. Manager можно продолжать использовать.' } },
      'GET /api/manager-update/status': () => ({ json: { ok: true, update: phases[Math.min(polls++, phases.length - 1)] } }),
      'POST /api/manager-update/preference': { json: { ok: true } },
    };
    await withPage({ routes }, async ({ mock, page }) => {
      await started(page);
      assert.equal(await text(page, '#versionButton'), `v${managerVersion}`);
      await page.clock.runFor(5000);
      await waitFor(page, () => document.getElementById('versionButton').textContent === 'Скачать v1.15.0');
      await page.click('#versionButton');
      await waitFor(page, () => !document.getElementById('updateDialog').hidden);
      await page.click('#updateInstall');
      await mock.waitForRequest((r) => r.path === '/api/manager-update/install');
      await page.clock.runFor(300);
      await mock.waitForRequest((r) => r.path === '/api/manager-update/status');
      await waitFor(page, () => document.getElementById('updateNotice').textContent === 'Скачиваю обновление в фоне…');
      await page.clock.runFor(1000);
      await waitFor(page, () => document.querySelectorAll('#toasts .toast').length > 0);
      assert.deepEqual(await toastTexts(page), ['Установщик запущен. Подтвердите запрос Windows и дождитесь завершения обновления.']);

      await page.click('#updateLater');
      await waitFor(page, (want) => document.getElementById('versionButton').textContent === want, `v${managerVersion}`);
      assert.deepEqual(mock.calls('POST', '/api/manager-update/preference').map((r) => r.body), [{ action: 'later', version: '1.15.0' }]);
      assert.equal(await visible(page, '#updateDialog'), false);
    });
  });

  // A version set aside is offered only when asked: a press while the page's own check runs is
  // answered by a manual check of its own once that one ends.
  it('answers a press during the page\'s own check with a manual check after it', async () => {
    let answerOwnCheck;
    const ownCheckAnswered = new Promise((resolve) => { answerOwnCheck = resolve; });
    const offer = (manual) => ({ json: { ok: true, current_version: managerVersion, available: true, show_button: manual, latest_version: '1.15.0' } });
    const routes = {
      'GET /api/manager-update/check': async (r) => {
        if (r.query.manual === '1') return offer(true);
        await ownCheckAnswered;
        return offer(false);
      },
    };
    await withPage({ routes, clock: 'paused' }, async ({ mock, page }) => {
      await started(page);
      await page.clock.runFor(5000);
      await mock.waitForRequest((r) => r.path === '/api/manager-update/check' && r.query.manual === undefined);
      await page.click('#versionButton');
      answerOwnCheck();
      await mock.waitForRequest((r) => r.path === '/api/manager-update/check' && r.query.manual === '1');
      await waitFor(page, () => !document.getElementById('updateDialog').hidden, undefined, 'the update dialog');
      assert.equal(await text(page, '#updateText'), `Доступна новая версия Corvel Manager v1.15.0 (установлена v${managerVersion}).`);
      assert.equal(mock.calls('GET', '/api/manager-update/check').length, 2);
    });
  });

  // A double click, or a press while the manual check is under way, is that same check: one
  // request, one dialog, and an offer set aside with «Напомнить позже» stays closed.
  it('takes a press during a manual check as that same check', async () => {
    let answerCheck;
    const checkAnswered = new Promise((resolve) => { answerCheck = resolve; });
    const routes = {
      'GET /api/manager-update/check': async () => {
        await checkAnswered;
        return { json: { ok: true, current_version: managerVersion, available: true, show_button: true, latest_version: '1.15.0' } };
      },
      'POST /api/manager-update/preference': { json: { ok: true } },
    };
    await withPage({ routes, clock: 'paused' }, async ({ mock, page }) => {
      await started(page);
      // Counts the checks as the page asks for them, before any of them reaches the stand-in.
      await page.evaluate(() => {
        window.__updateChecks = 0;
        const send = window.fetch;
        window.fetch = (resource, ...rest) => {
          if (String(resource).startsWith('/api/manager-update/check')) window.__updateChecks += 1;
          return send(resource, ...rest);
        };
      });
      const kept = await keepToasts(page);
      await page.dblclick('#versionButton');
      await mock.waitForRequest((r) => r.path === '/api/manager-update/check' && r.query.manual === '1');
      await page.click('#versionButton');
      answerCheck();
      await waitFor(page, () => !document.getElementById('updateDialog').hidden, undefined, 'the update dialog');
      await page.click('#updateLater');
      await waitFor(page, (want) => document.getElementById('versionButton').textContent === want, `v${managerVersion}`);
      assert.equal(await page.evaluate(() => window.__updateChecks), 1);
      assert.equal(mock.calls('GET', '/api/manager-update/check').length, 1);
      assert.equal(await visible(page, '#updateDialog'), false);
      assert.deepEqual(await kept.shown(), [{ text: 'Напомним об обновлении через три дня', kind: 'info' }]);
    });
  });

  it('tells on a manual check that the version is current, or why the check failed', async () => {
    await withPage({}, async ({ mock, page }) => {
      await started(page);
      await page.click('#versionButton');
      await waitFor(page, () => document.querySelectorAll('#toasts .toast').length === 1);
      mock.set('GET /api/manager-update/check', { status: 502, json: { ok: false, error: 'delivery unreachable', current_version: managerVersion } });
      await page.click('#versionButton');
      await waitFor(page, () => document.querySelectorAll('#toasts .toast').length === 2);
      assert.deepEqual(await toastTexts(page), ['Установлена актуальная версия Manager', 'Не удалось проверить обновление: delivery unreachable']);
    });
  });
});

describe('pictures', () => {
  it('draws the home section in both themes', async (t) => {
    const load = await managerCaseWindow(browser, t);
    const routes = {
      'GET /api/status': { json: statusReply({
        relay: { state: { connected: true, sessions: 1, rss_bytes: 31457280, heap_alloc_bytes: 8388608 } },
        connector: { last_sync_at: 1740981000, last_sync_age_sec: 600 },
        data_hub: { source: { adapter: 'store_gateway', status: 'configured' }, catalog: { ready: true, product_count: 18420 } },
      }) },
      'GET /api/fleet/status': { json: { ok: true, devices: [
        fleetDevice({ device_id: 'cc600-a1', name: 'Касса 1', online_age_sec: 5400 }),
        fleetDevice({ device_id: 'mk500-b2', name: 'Зал, стойка', device_type: 'mk500', app_version: '2.1', online: false, age_sec: 7300 }),
        fleetDevice({ device_id: 'android-c3', name: '', pending: true, device_type: 'android' }),
      ] } },
      'GET /api/delivery/status': { json: { ok: true, active: true, store_name: 'Магазин у дома', server_url: 'https://delivery.corvel.example', hostname: 'KASSA-PC', last_seen_at: 1740981500 } },
    };
    for (const colorScheme of ['light', 'dark']) {
      await load({ routes, colorScheme }, async ({ page }) => {
        await started(page);
        await waitFor(page, () => document.getElementById('deliveryBadge').textContent === 'активен');
        await screenshot(page, `manager-home-${colorScheme}`);
      });
    }
  });
});
