// The manager page's device preparation section against a stand-in desktop manager: hardware
// reads only here, the device choice and profiles, the probe with stale answers dropped, the
// tools' readiness, components, the Android and MK500 jobs, app optimisation and diagnostics.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, screenshot, text, visible, waitFor } from '../support/browser.mjs';
import { managerCaseWindow, started, toastTexts, withManagerPage } from '../support/manager_browser.mjs';
import { managerVersion, statusReply } from '../support/manager_mock.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const withPage = (options, body) => withManagerPage(browser, options, body);
// A window for the cases of a table.
const caseWindow = (t, options) => managerCaseWindow(browser, t, options);

const cc600 = { serial: 'CC600SER1', state: 'device', model: 'CC600', device: 'cc600', product: 'cc600_ru', transport_id: '3' };
const tablet = { serial: 'TAB42', state: 'device', model: 'Tab_X', device: 'tabx', product: 'tabx_eea', transport_id: '4' };
const noWince = { json: { ok: true, wmdc_installed: true, connected: false, detail: 'WMDC/RAPI не проверен', device: null } };
const mk500Status = (fields = {}) => ({ json: { ok: true, wmdc_installed: true, connected: true, detail: '{"ok":true}', device: {
  ok: true, connected: true, device_id: 'MK500-7', device_name: 'Стойка у входа', app_version: '31.5', updater_version: '2.0',
  cerdisp_present: true, agent_autostart: true, agent_log_tail: 'heartbeat ok', ...fields } } });

const probe = (fields) => ({ json: { ok: true, probe: { serial: 'CC600SER1', device_name: '', prepared: false, versions: { agent: '', client: '', droidvnc: '' }, needs_update: ['agent', 'client', 'droidvnc'], warnings: [], up_to_date: false, mode: 'prepare', ...fields } } });

const components = {
  json: {
    ok: true, catalog_version: '2025.03.1', catalog_source: 'server', server_url: 'https://central.example',
    components: [
      { key: 'agent', label: 'Scanlume Agent', version: '3.4.1', available: true, size: 3145728, local_ok: true },
      { key: 'client', label: 'Scanlume Client', version: '3.4.2', available: true, size: 5242880 },
      { key: 'droidvnc', label: 'DroidVNC-NG', version: '2.1', available: false, size: 0 },
      { key: 'mk500_app', label: 'MK500 Scanlume', version: '31.6', available: true, size: 204800 },
      { key: 'manager_windows', label: 'Corvel Manager', version: '1.15', available: true, size: 1 },
    ],
  },
};

const prepareRoutes = (extra = {}) => ({
  'GET /api/devices': { json: { ok: true, devices: [cc600] } },
  'GET /api/wince/status': noWince,
  'GET /api/components': components,
  'GET /api/device/status': { json: { ok: true, device: { serial: 'CC600SER1', name: 'null' } } },
  'GET /api/device/probe-v2': probe({}),
  'POST /api/config': (request) => ({ json: { ok: true, adb_path: request.body.adb_path ?? '', server_url: request.body.server_url ?? '' } }),
  ...extra,
});

async function openPrepare(page) {
  await started(page);
  await page.click('.nav-button[data-section="prepare"]');
}

const hardwareCalls = (mock) => mock.requests.filter((r) => ['/api/devices', '/api/wince/status', '/api/device/probe-v2'].includes(r.path)).length;

describe('device choice', () => {
  it('scans hardware only on this section, chooses the one terminal by itself and probes it', async () => {
    await withPage({ routes: prepareRoutes() }, async ({ mock, page }) => {
      await started(page);
      for (const name of ['source', 'settings', 'home']) await page.click(`.nav-button[data-section="${name}"]`);
      await page.clock.runFor(30000);
      await mock.waitForRequest(() => mock.calls('GET', '/api/fleet/status').length >= 2);
      assert.equal(hardwareCalls(mock), 0);
      await page.click('.nav-button[data-section="prepare"]');
      await waitFor(page, () => document.getElementById('prepareStart').textContent === 'Подготовить устройство' && !document.getElementById('prepareStart').disabled);
      assert.equal(await page.inputValue('#deviceSelect'), 'CC600SER1');
      assert.deepEqual(mock.calls('GET', '/api/device/probe-v2').map((r) => r.query), [{ serial: 'CC600SER1', profile: 'cc600' }]);
      assert.equal(await page.inputValue('#deviceName'), 'CC600');
      assert.equal(await text(page, '#probeMessage'), 'Первичная подготовка. Найдено: компоненты не найдены.');
      assert.ok((await toastTexts(page)).includes('Найдено терминалов: 1'));
      // Shown again without leaving it, within 5 s: no second scan.
      await page.click('.nav-button[data-section="prepare"]');
      assert.equal(mock.calls('GET', '/api/devices').length, 1);
      // Leaving stops the scans; the background refresh only fills the choice again.
      await page.click('.nav-button[data-section="home"]');
      const before = hardwareCalls(mock);
      await page.clock.runFor(30000);
      await mock.waitForRequest(() => mock.calls('GET', '/api/fleet/status').length >= 3);
      assert.equal(hardwareCalls(mock), before);
    });
  });

  it('takes the cc600 profile for a CC600 whatever was chosen, and keeps the keyboard profile for others', async (t) => {
    const load = await caseWindow(t);
    const cases = [
      { device: cc600, profile: 'cc600' },
      { device: tablet, profile: 'android_keyboard' },
      { device: { ...tablet, model: 'X', product: 'x', device: 'x', transport_id: 'usb-cc600-2' }, profile: 'cc600' },
    ];
    for (const { device, profile } of cases) {
      const routes = prepareRoutes({ 'GET /api/devices': { json: { ok: true, devices: [device] } } });
      await load({ routes }, async ({ mock, page }) => {
        await openPrepare(page);
        await mock.waitForRequest((r) => r.path === '/api/device/probe-v2');
        await page.check('#profileCards input[value="android_keyboard"]');
        await mock.waitForRequest(() => mock.calls('GET', '/api/device/probe-v2').length === 2);
        assert.equal(await visible(page, '#keyboardNote'), true);
        await page.click('#findDevices');
        await mock.waitForRequest(() => mock.calls('GET', '/api/devices').length === 2);
        // The asked-for scan has ended, its list shown, before the choice is changed by hand.
        await waitFor(page, () => !document.getElementById('findDevices').classList.contains('busy'));
        // A fresh list with the same device does not change the choice; choosing it again does.
        await page.selectOption('#deviceSelect', '');
        await page.selectOption('#deviceSelect', device.serial);
        await mock.waitForRequest(() => mock.calls('GET', '/api/device/probe-v2').length === 3);
        assert.equal(mock.calls('GET', '/api/device/probe-v2')[2].query.profile, profile, device.model);
        assert.equal(await page.evaluate(() => document.querySelector('#profileCards .chosen').dataset.profile), profile);
      });
    }
  });

  it('sets the start button and message from the probe', async (t) => {
    const load = await caseWindow(t);
    const cases = [
      { reply: probe({ prepared: true, up_to_date: true, needs_update: [], versions: { agent: '3.4.1', client: '3.4.2', droidvnc: '2.1' }, device_name: 'Касса 3' }),
        button: 'Повторить подготовку', message: 'Устройство подготовлено: Agent 3.4.1, Client 3.4.2, DroidVNC 2.1. Bootstrap и авторизацию можно повторить без переустановки актуальных пакетов.', name: 'Касса 3' },
      { reply: probe({ prepared: true, needs_update: ['client', 'droidvnc'], versions: { agent: '3.4.1', client: '3.0', droidvnc: '' }, warnings: ['Device Owner не подтверждён', 'токен Agent будет восстановлен автоматически'] }),
        button: 'Обновить компоненты', message: 'Устройство подготовлено: Agent 3.4.1, Client 3.0. Требуют обновления: Client, DroidVNC. Предупреждение: Device Owner не подтверждён; токен Agent будет восстановлен автоматически', name: 'CC600' },
      { reply: { status: 500, json: { ok: false, error: 'adb: device offline' } }, button: 'Повторить проверку', message: 'Не удалось проверить устройство: adb: device offline', red: true },
      { reply: { json: { ok: true } }, button: 'Повторить проверку', message: 'Не удалось проверить устройство: пустой ответ проверки', red: true },
    ];
    for (const { reply, button, message, name, red } of cases) {
      await load({ routes: prepareRoutes({ 'GET /api/device/probe-v2': reply }) }, async ({ page }) => {
        await openPrepare(page);
        await waitFor(page, (b) => document.getElementById('prepareStart').textContent === b, button, button);
        assert.equal(await text(page, '#probeMessage'), message);
        if (name) assert.equal(await page.inputValue('#deviceName'), name);
        assert.equal((await page.getAttribute('#prepareStart', 'class')).includes('btn-bad'), !!red);
      });
    }
  });

  it('drops a probe answer that arrives after another device was chosen', async () => {
    let releaseSlow;
    const slow = new Promise((resolve) => { releaseSlow = resolve; });
    const routes = prepareRoutes({
      'GET /api/devices': { json: { ok: true, devices: [cc600, tablet] } },
      'GET /api/device/probe-v2': async (request) => {
        if (request.query.serial === 'CC600SER1') {
          await slow;
          return probe({ prepared: true, up_to_date: true, needs_update: [] });
        }
        return probe({ serial: 'TAB42' });
      },
    });
    await withPage({ routes }, async ({ mock, page }) => {
      await openPrepare(page);
      await waitFor(page, () => document.getElementById('deviceSelect').options.length === 3);
      assert.equal(await page.inputValue('#deviceSelect'), '');
      await page.selectOption('#deviceSelect', 'CC600SER1');
      await mock.waitForRequest((r) => r.path === '/api/device/probe-v2' && r.query.serial === 'CC600SER1');
      await page.selectOption('#deviceSelect', 'TAB42');
      await waitFor(page, () => document.getElementById('prepareStart').textContent === 'Подготовить устройство' && !document.getElementById('prepareStart').disabled);
      releaseSlow();
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
      await new Promise((resolve) => setTimeout(resolve, 300));
      assert.equal(await text(page, '#prepareStart'), 'Подготовить устройство');
      assert.equal(await page.inputValue('#deviceSelect'), 'TAB42');
    });
  });

  it('with the MK500 chosen hides the Android card, probes nothing and refuses an unplugged terminal', async () => {
    let plugged = true;
    const routes = prepareRoutes({
      'GET /api/devices': { json: { ok: true, devices: [] } },
      'GET /api/wince/status': () => (plugged ? mk500Status({ activation_pending: true }) : noWince),
    });
    await withPage({ routes, viewport: { width: 1400, height: 1400 } }, async ({ mock, page }) => {
      await openPrepare(page);
      await waitFor(page, () => document.getElementById('deviceSelect').value === 'wince:MK500-7');
      assert.equal(await visible(page, '#androidCard'), false);
      assert.equal(await visible(page, '#winceCard'), true);
      assert.equal(await page.inputValue('#deviceName'), 'Стойка у входа');
      await waitFor(page, () => document.getElementById('winceLog').textContent.includes('heartbeat ok'));
      assert.equal(await text(page, '#winceLog'), [
        'Устройство: MK500-7', 'Приложение: 31.5', 'Агент обновления: 2.0', 'Удалённый экран (CERDISP): есть',
        'Автозапуск агента: да', 'Подготовлен, ожидает первого heartbeat через локальный шлюз', 'Журнал агента:', 'heartbeat ok', '{"ok":true}',
      ].join('\n'));
      assert.equal(await text(page, '#winceGateway'), 'Шлюз MK500: http://192.168.1.20:8096 · MK500 ещё не обращался к шлюзу');
      assert.equal(mock.calls('GET', '/api/device/probe-v2').length, 0);
      await screenshot(page, 'manager-prepare-mk500-light');
      // Unplugged: a status read on choosing the profile again finds it gone before the choice is
      // renewed.
      plugged = false;
      await page.check('#profileCards input[value="android_keyboard"]');
      await page.check('#profileCards input[value="mk500"]');
      await mock.waitForRequest(() => mock.calls('GET', '/api/wince/status').length >= 2);
      await waitFor(page, () => document.getElementById('wmdcText').textContent === 'MK500 не подключён');
      assert.equal(await page.inputValue('#deviceSelect'), 'wince:MK500-7');
      await page.click('#winceStart');
      assert.deepEqual(await toastTexts(page).then((t) => t.slice(-1)), ['Для подготовки подключите и выберите MK500 по USB/WMDC. Подготовка устройства, найденного только по LAN, запрещена.']);
      assert.equal(mock.calls('POST', '/api/wince/deploy').length, 0);
    });
  });
});

describe('tools', () => {
  it('opens the ADB dialog while ADB is not ready and saves the path', async () => {
    let adbPath = '';
    const routes = prepareRoutes({
      'GET /api/config': () => ({ json: { ok: true, adb_path: adbPath, server_url: 'https://central.example/' } }),
      'GET /api/status': () => ({ json: statusReply({ adb_ok: adbPath !== '', adb_path: adbPath, connector: { central_url: 'https://central.example/' } }) }),
      'POST /api/adb/detect': { status: 404, json: { ok: false, error: 'adb.exe не найден' } },
      'POST /api/config': (request) => { adbPath = request.body.adb_path; return { json: { ok: true, adb_path: adbPath, server_url: 'https://central.example/' } }; },
    });
    await withPage({ routes }, async ({ mock, page }) => {
      await openPrepare(page);
      await waitFor(page, () => document.getElementById('adbButton').textContent === 'ADB не готов');
      await page.click('#adbButton');
      assert.equal(await text(page, '#adbNotice'), 'ADB не найден: нажмите «Найти автоматически» или укажите путь к adb.exe и сохраните его.');
      await page.fill('#adbPath', 'D:\\tools\\adb.exe');
      await page.fill('#deviceName', 'Касса 1');
      await page.click('#adbSave');
      await waitFor(page, () => document.getElementById('adbDialog').hidden);
      assert.deepEqual(mock.calls('POST', '/api/config')[0].body, { adb_path: 'D:\\tools\\adb.exe', server_url: 'https://central.example', device_name: 'Касса 1' });
      await waitFor(page, () => document.getElementById('adbButton').textContent === 'ADB готов');
      assert.equal(await page.isDisabled('#adbButton'), true);
    });
  });

  it('shows the component catalog for the profile and brings components up to date', async () => {
    const routes = prepareRoutes({
      'POST /api/components/sync': (request) => (request.body.keys.length
        ? { json: { ok: true, logs: ['Scanlume Client 3.4.2: загружен и проверен (C:\\p\\client.apk)'] } }
        : { status: 502, json: { ok: false, error: 'DroidVNC-NG: HTTP 404' } }),
    });
    await withPage({ routes }, async ({ mock, page }) => {
      await openPrepare(page);
      await waitFor(page, () => document.querySelectorAll('#componentsRows tr').length === 3);
      assert.equal(await text(page, '#componentsBadge'), 'сервер 2025.03.1');
      const rows = await page.$$eval('#componentsRows tr', (trs) => trs.map((tr) => [...Array.from(tr.children).slice(0, 4).map((td) => td.textContent), tr.querySelector('button').disabled]));
      assert.deepEqual(rows, [
        ['Scanlume Agent', '3.0 МБ', '3.4.1', 'актуален', false],
        ['Scanlume Client', '5.0 МБ', '3.4.2', 'требует обновления', false],
        ['DroidVNC-NG', '0 Б', 'не загружен', 'требует обновления', true],
      ]);
      await page.click('#componentsRows tr[data-key="client"] button');
      await waitFor(page, () => document.getElementById('componentsNote').textContent.includes('загружен и проверен'));
      assert.deepEqual(mock.calls('POST', '/api/components/sync')[0].body, { keys: ['client'] });
      await page.click('#componentsSyncAll');
      await waitFor(page, () => document.getElementById('componentsNote').textContent.startsWith('Ошибка'));
      assert.equal(await text(page, '#componentsNote'), 'Ошибка актуализации: DroidVNC-NG: HTTP 404');
      assert.deepEqual(mock.calls('POST', '/api/components/sync')[1].body, { keys: [] });
      mock.set('GET /api/components', { json: { ok: true, catalog_version: `local-v${managerVersion}`, catalog_source: 'local', catalog_error: 'central: timeout', components: [] } });
      await page.click('#componentsCheck');
      await waitFor(page, (want) => document.getElementById('componentsBadge').textContent === want, `локальный резерв v${managerVersion}`);
      assert.deepEqual(mock.calls('GET', '/api/components').at(-1).query, { force: '1' });
      assert.equal(await page.getAttribute('#componentsBadge', 'title'), 'central: timeout');
    });
  });
});

describe('preparation jobs', () => {
  it('prepares an Android terminal as a job, holding the background refresh while it is polled', async () => {
    let polls = 0;
    const routes = prepareRoutes({
      'POST /api/install-v2': { json: { ok: true, job_id: 'job-and-1' } },
      'GET /api/job': () => {
        polls += 1;
        const done = polls >= 3;
        return { json: { ok: true, job: { id: 'job-and-1', Logs: ['12:00:01  Проверяю устройство', ...(done ? ['12:00:40  Готово'] : [])], Done: done, OK: done } } };
      },
    });
    await withPage({ routes }, async ({ mock, page }) => {
      await openPrepare(page);
      await waitFor(page, () => !document.getElementById('prepareStart').disabled);
      await page.fill('#deviceName', 'Касса 1');
      await page.click('#prepareStart');
      await mock.waitForRequest((r) => r.path === '/api/install-v2');
      assert.deepEqual(mock.calls('POST', '/api/config')[0].body, { adb_path: 'C:\\platform-tools\\adb.exe', server_url: 'https://central.example', device_name: 'Касса 1' });
      assert.deepEqual(mock.calls('POST', '/api/install-v2')[0].body, {
        serial: 'CC600SER1', profile: 'cc600', server_url: 'http://192.168.1.20:8096', device_name: 'Касса 1',
        install_agent: true, install_client: true, install_vnc: true, set_device_owner: true,
        configure_datawedge: true, apply_recommended: true, reboot: true,
      });
      await waitFor(page, () => document.getElementById('prepareLog').textContent.includes('Проверяю устройство'));
      assert.equal(await text(page, '#prepareStart'), 'Идёт подготовка…');
      // Counts the status reads as the page asks for them: one it asked before this point may
      // still reach the stand-in after it.
      await page.evaluate(() => {
        window.__statusReads = 0;
        const send = window.fetch;
        window.fetch = (resource, ...rest) => {
          if (String(resource).startsWith('/api/status')) window.__statusReads += 1;
          return send(resource, ...rest);
        };
      });
      await page.clock.runFor(30000);
      assert.equal(await page.evaluate(() => window.__statusReads), 0);
      await page.clock.runFor(1200);
      await page.clock.runFor(1200);
      await waitFor(page, () => document.getElementById('prepareLog').textContent.endsWith('12:00:40  Готово'));
      const log = (await text(page, '#prepareLog')).split('\n');
      assert.match(log[0], /^\[\d\d:\d\d:\d\d\] Нажата кнопка «Подготовить устройство»$/);
      assert.deepEqual(log.slice(1), ['Устройство: CC600SER1, профиль: cc600', 'Обращаюсь к локальному API Manager…', 'Задача создана: job-and-1', '12:00:01  Проверяю устройство', '12:00:40  Готово']);
      await mock.waitForRequest(() => mock.calls('GET', '/api/device/probe-v2').length >= 2);
      assert.ok((await toastTexts(page)).includes('Подготовка устройства завершена'));
    });
  });

  it('reports a preparation refused before its job started', async (t) => {
    const load = await caseWindow(t);
    const cases = [
      { reply: { status: 409, json: { ok: false, error: 'для устройства уже выполняется задача' } }, line: 'ОШИБКА запуска подготовки: для устройства уже выполняется задача' },
      { reply: { json: { ok: true } }, line: 'ОШИБКА запуска подготовки: локальный Manager API не вернул job_id' },
    ];
    for (const { reply, line } of cases) {
      await load({ routes: prepareRoutes({ 'POST /api/install-v2': reply }) }, async ({ page }) => {
        await openPrepare(page);
        await waitFor(page, () => !document.getElementById('prepareStart').disabled);
        await page.click('#prepareStart');
        await waitFor(page, () => document.getElementById('prepareStart').textContent === 'Повторить подготовку');
        assert.equal((await text(page, '#prepareLog')).split('\n').at(-1), line);
      });
    }
  });

  it('shows job logs, job errors, probe warnings and component labels from outside as text', async () => {
    const hostile = '<img src=x onerror="window.__pwned=1">';
    const routes = prepareRoutes({
      'GET /api/components': { json: { ...components.json, components: [{ key: 'agent', label: hostile, version: hostile, available: true, size: 1 }] } },
      'GET /api/device/probe-v2': probe({ warnings: [hostile] }),
      'POST /api/install-v2': { json: { ok: true, job_id: 'job-and-2' } },
      'GET /api/job': { json: { ok: true, job: { id: 'job-and-2', Logs: [`12:00:01  ${hostile}`], Done: true, OK: false, Error: hostile } } },
    });
    await withPage({ routes }, async ({ page, errors }) => {
      await openPrepare(page);
      await waitFor(page, () => !document.getElementById('prepareStart').disabled);
      assert.ok((await text(page, '#probeMessage')).endsWith(` Предупреждение: ${hostile}`));
      assert.ok((await text(page, '#componentsRows')).includes(hostile));
      await page.click('#prepareStart');
      await page.clock.runFor(1200);
      await waitFor(page, () => document.getElementById('prepareLog').textContent.includes('ОШИБКА: '));
      assert.deepEqual((await text(page, '#prepareLog')).split('\n').slice(-2), [`12:00:01  ${hostile}`, `ОШИБКА: ${hostile}`]);
      assert.ok((await toastTexts(page)).includes(`Подготовка завершилась ошибкой: ${hostile}`));
      assert.equal(await page.evaluate(() => document.querySelectorAll('img[src="x"]').length), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.deepEqual(errors, []);
    });
  });

  it('prepares the connected MK500 and saves its name', async () => {
    let polls = 0;
    const routes = prepareRoutes({
      'GET /api/devices': { json: { ok: true, devices: [] } },
      'GET /api/wince/status': mk500Status(),
      'POST /api/components/sync': { json: { ok: true, logs: [] } },
      'POST /api/wince/deploy': { json: { ok: true, job_id: 'job-mk-1' } },
      'GET /api/job': () => {
        polls += 1;
        return { json: { ok: true, job: { id: 'job-mk-1', Logs: ['deploy <script>alert(1)</script>'], Done: polls >= 2, OK: polls >= 2 } } };
      },
    });
    await withPage({ routes }, async ({ mock, page }) => {
      await openPrepare(page);
      await waitFor(page, () => document.getElementById('deviceSelect').value === 'wince:MK500-7');
      await page.click('#winceStart');
      await mock.waitForRequest((r) => r.path === '/api/wince/deploy');
      assert.deepEqual(mock.calls('POST', '/api/components/sync')[0].body, { keys: ['mk500_app', 'mk500_updater', 'cerdisp_wince'] });
      assert.deepEqual(mock.calls('POST', '/api/wince/deploy')[0].body, { device_name: 'Стойка у входа' });
      await page.clock.runFor(1200);
      await waitFor(page, () => Array.from(document.querySelectorAll('#toasts .toast')).some((t) => t.textContent === 'MK500 подготовлен и сохранён в списке Manager'));
      assert.deepEqual(mock.calls('POST', '/api/config').at(-1).body, { device_name: 'Стойка у входа' });
      assert.ok((await text(page, '#winceJobLog')).includes('deploy <script>alert(1)</script>'));
      assert.equal(await page.isDisabled('#winceStart'), false);
    });
  });

  it('saves an Android name, telling when the central service did not get it', async () => {
    const routes = prepareRoutes({
      'POST /api/device/name': (request) => ({ json: { ok: true, name: request.body.name.trim(), central_sync: false, message: 'Название сохранено локально; после восстановления связи оно будет отправлено на сервер' } }),
    });
    await withPage({ routes }, async ({ mock, page }) => {
      await openPrepare(page);
      await waitFor(page, () => !document.getElementById('prepareStart').disabled);
      await page.fill('#deviceName', 'Касса у окна');
      await page.click('#saveName');
      await mock.waitForRequest((r) => r.method === 'POST' && r.path === '/api/config');
      assert.deepEqual(mock.calls('POST', '/api/device/name')[0].body, { serial: 'CC600SER1', name: 'Касса у окна' });
      await waitFor(page, () => document.querySelectorAll('#toasts .toast.info').length === 1);
      assert.equal(await text(page, '#toasts .toast.info'), 'Название сохранено локально; после восстановления связи оно будет отправлено на сервер');
    });
  });
});

describe('apps and diagnostics', () => {
  it('lists apps as text, ticks only unprotected recommended ones and hides them after confirmation', async () => {
    const packages = [
      { name: 'com.android.chrome', description: 'Chrome', enabled: true, removed: false, system: true, recommended: true, protected: false },
      { name: 'com.zebra.agent', description: '<img src=x onerror="window.__pwned=1">', enabled: true, removed: false, system: false, recommended: true, protected: true },
      { name: 'com.example.game', description: '', enabled: false, removed: true, system: false, recommended: true, protected: false },
      { name: 'com.android.camera', description: 'Камера', enabled: true, removed: false, system: true, recommended: false, protected: false },
    ];
    const routes = prepareRoutes({
      'GET /api/packages': { json: { ok: true, packages, user_id: 0 } },
      'POST /api/packages/apply': { json: { ok: true, logs: ['com.android.chrome: скрыто'], backup: 'C:\\data\\device-snapshots\\CC600SER1.json' } },
      'GET /api/diagnostics': { json: { ok: true, text: '$ adb -s CC600SER1 get-state\ndevice\n\n$ adb shell dumpsys <b>policy</b>' } },
    });
    await withPage({ routes }, async ({ mock, page, dialogs, errors }) => {
      await openPrepare(page);
      await waitFor(page, () => !document.getElementById('prepareStart').disabled);
      await page.click('#appsBox summary');
      await page.click('#appsRead');
      await waitFor(page, () => document.querySelectorAll('#appsRows tr').length === 4);
      assert.equal(await text(page, '#appsLog'), 'Приложений: 4, скрыто для пользователя 0: 1. Скрытые приложения можно вернуть здесь.');
      assert.equal(await page.isDisabled('#appsRows tr[data-name="com.zebra.agent"] input'), true);
      assert.ok((await text(page, '#appsRows tr[data-name="com.zebra.agent"]')).startsWith('<img src=x onerror="window.__pwned=1">'));
      assert.equal(await text(page, '#appsRows tr[data-name="com.example.game"] td:nth-child(3)'), 'скрыто с устройства');
      await page.click('#appsRecommended');
      const ticked = await page.$$eval('#appsRows input:checked', (boxes) => boxes.map((box) => box.closest('tr').dataset.name));
      assert.deepEqual(ticked, ['com.android.chrome']);
      await page.fill('#appsSearch', 'камера');
      assert.equal(await page.$$eval('#appsRows tr', (trs) => trs.length), 1);
      await page.fill('#appsSearch', '');
      await page.click('#appsHide');
      await mock.waitForRequest((r) => r.path === '/api/packages/apply');
      assert.deepEqual(dialogs, ['Скрыть выбранные приложения (1)?']);
      assert.deepEqual(mock.calls('POST', '/api/packages/apply')[0].body, { serial: 'CC600SER1', action: 'disable', packages: ['com.android.chrome'] });
      await waitFor(page, () => document.getElementById('appsLog').textContent.startsWith('Приложений'));
      await page.click('#diagBox summary');
      await page.click('#diagRun');
      await waitFor(page, () => !document.getElementById('diagText').hidden);
      assert.equal(await text(page, '#diagText'), '$ adb -s CC600SER1 get-state\ndevice\n\n$ adb shell dumpsys <b>policy</b>');
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.equal(await page.evaluate(() => document.querySelectorAll('#page-prepare img, #page-prepare b b').length), 0);
      assert.deepEqual(errors, []);
    });
  });
});

describe('pictures', () => {
  it('draws the preparation section in both themes', async (t) => {
    const load = await caseWindow(t, { viewport: { width: 1400, height: 1300 } });
    const routes = prepareRoutes({
      'GET /api/device/probe-v2': probe({ prepared: true, needs_update: ['client'], versions: { agent: '3.4.1', client: '3.0', droidvnc: '2.1' }, device_name: 'Касса 2' }),
      'GET /api/devices': { json: { ok: true, devices: [cc600] } },
    });
    for (const colorScheme of ['light', 'dark']) {
      await load({ routes, colorScheme }, async ({ page }) => {
        await openPrepare(page);
        await waitFor(page, () => document.getElementById('prepareStart').textContent === 'Обновить компоненты');
        await screenshot(page, `manager-prepare-${colorScheme}`);
      });
    }
  });
});
