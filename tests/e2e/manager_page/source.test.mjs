// The manager page's source and settings sections against a stand-in desktop manager: the
// data source form and its stored values, pairing codes, monitoring, the fields editor, price
// types, the connector's HTTP catalog, the integration packages with the 1C install dialog, and
// the backup settings.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, screenshot, text, visible, waitFor } from '../support/browser.mjs';
import { keepToasts, managerCaseWindow, started, toastTexts, withManagerPage } from '../support/manager_browser.mjs';
import { dataHub, sessionToken, statusReply } from '../support/manager_mock.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const withPage = (options, body) => withManagerPage(browser, options, body);
// A window for the cases of a table.
const caseWindow = (t, options) => managerCaseWindow(browser, t, options);

const provider = (fields) => ({ json: { ok: true, source: { provider: '', adapter: '', configuration: '', status: '', ...fields } } });
const pairing = (clients = []) => ({ json: { ok: true, pairing: null, clients, source: {}, gateway_urls: ['http://192.168.1.20:8097/store-gateway'] } });

async function openSection(page, name) {
  await started(page);
  await page.click(`.nav-button[data-section="${name}"]`);
}

const sourceRoutes = (extra = {}) => ({
  'GET /api/source/fields': { json: { ok: true, fields: [], supported_source_kinds: ['product_requisite'] } },
  'GET /api/source/price-types': { json: { ok: true, source: 'local_data_hub', items: [] } },
  'GET /api/source': { json: { ok: true, source: {} } },
  ...extra,
});

describe('data source', () => {
  it('shows stored legacy values by their current choices and saves those', async (t) => {
    const load = await caseWindow(t);
    const cases = [
      { stored: { provider: 'shtrihm', adapter: 'legacy_pg', configuration: 'shtrihm52' }, system: 'onec', connection: 'store_gateway', configuration: 'shtrihm52', sent: { provider: 'onec', adapter: 'store_gateway', configuration: 'shtrihm52' } },
      { stored: { provider: 'onec', adapter: 'legacy_http', configuration: 'retail_ext' }, system: 'onec', connection: 'store_gateway', configuration: 'retail_ext', sent: { provider: 'onec', adapter: 'store_gateway', configuration: 'retail_ext' } },
      { stored: { provider: 'saby', adapter: 'native_api', configuration: '' }, system: 'saby', connection: 'native_api', configuration: '', sent: { provider: 'saby', adapter: 'native_api', configuration: '' } },
    ];
    for (const { stored, system, connection, configuration, sent } of cases) {
      const routes = sourceRoutes({ 'GET /api/source/provider': provider({ ...stored, status: 'configured' }), 'POST /api/source/provider': provider(stored) });
      await load({ routes }, async ({ mock, page }) => {
        await openSection(page, 'source');
        await waitFor(page, () => document.getElementById('sourceBadge').textContent === 'настроено' || document.getElementById('sourceBadge').textContent === 'ожидает подключения');
        assert.equal(await page.inputValue('#sourceSystem'), system);
        assert.equal(await page.inputValue('#sourceConnection'), connection);
        assert.equal(await visible(page, '#sourceConfigurationField'), system === 'onec');
        if (configuration) assert.equal(await page.inputValue('#sourceConfiguration'), configuration);
        await page.click('#sourceSave');
        await mock.waitForRequest((r) => r.method === 'POST' && r.path === '/api/source/provider');
        assert.deepEqual(mock.calls('POST', '/api/source/provider')[0].body, sent);
      });
    }
  });

  it('empties the configuration when another system is chosen, and tells when a native API is not there', async () => {
    const routes = sourceRoutes({
      'GET /api/source/provider': provider({ provider: 'onec', adapter: 'store_gateway', configuration: 'ut11', status: 'configured' }),
      'POST /api/source/provider': { status: 501, json: { ok: false, error: 'saby_native_provider_not_implemented' } },
    });
    await withPage({ routes }, async ({ mock, page }) => {
      await openSection(page, 'source');
      await waitFor(page, () => document.getElementById('sourceConfiguration').value === 'ut11');
      await page.selectOption('#sourceSystem', 'saby');
      assert.equal(await visible(page, '#sourceConfigurationField'), false);
      await page.selectOption('#sourceConnection', 'native_api');
      await page.click('#sourceSave');
      await waitFor(page, () => document.querySelectorAll('#toasts .toast').length > 0);
      assert.deepEqual(mock.calls('POST', '/api/source/provider')[0].body, { provider: 'saby', adapter: 'native_api', configuration: '' });
      assert.deepEqual(await toastTexts(page), [{ text: 'Собственный API этой системы пока недоступен: подключите её через шлюз Manager.', kind: 'info' }].map((t) => t.text));
    });
  });

  it('sets the badge and the offered actions from the provider and the paired clients', async (t) => {
    const load = await caseWindow(t);
    const cases = [
      { stored: { provider: 'onec', adapter: 'store_gateway', status: 'configured' }, clients: [{ label: '1С', client_id: 'a', revoked: false }], badge: 'подключено', code: false, disconnect: true },
      { stored: { provider: 'onec', adapter: 'store_gateway', status: 'configured' }, clients: [{ label: '1С', client_id: 'a', revoked: true }], badge: 'ожидает подключения', code: true, disconnect: true },
      { stored: { provider: 'atol', adapter: 'native_api', status: 'configured' }, clients: [], badge: 'настроено', code: true, disconnect: true },
      { stored: { provider: 'onec', adapter: 'store_gateway', status: 'disconnected' }, clients: [], badge: 'отключено', code: true, disconnect: true },
      { stored: {}, clients: [], badge: 'не подключено', code: false, disconnect: false },
      { failing: true, stored: {}, clients: [], badge: 'ошибка', code: false, disconnect: false },
    ];
    for (const { stored, clients, badge, code, disconnect, failing } of cases) {
      const routes = sourceRoutes({
        'GET /api/source/provider': provider(stored),
        'GET /api/store-gateway/pairing': failing ? { status: 503, json: { ok: false, error: 'data_hub_unavailable' } } : pairing(clients),
      });
      await load({ routes }, async ({ page }) => {
        await openSection(page, 'source');
        await waitFor(page, (b) => document.getElementById('sourceBadge').textContent === b, badge, badge);
        assert.equal(await visible(page, '#sourceCode'), code, badge);
        assert.equal(await visible(page, '#sourceDisconnect'), disconnect, badge);
      });
    }
  });

  it('shows a new pairing code with the gateway addresses, and disconnects after confirmation', async () => {
    const routes = sourceRoutes({
      'GET /api/source/provider': provider({ provider: 'onec', adapter: 'store_gateway', configuration: 'retail30', status: 'configured' }),
      'GET /api/store-gateway/pairing': pairing([]),
      'POST /api/store-gateway/pairing': { json: { ok: true, code: '482913', pairing: {}, gateway_urls: ['http://192.168.1.20:8097/gw', 'http://10.0.0.5:8097/gw'], protocol: 'corvel-manager-store-gateway-v1' } },
      'DELETE /api/source/provider': { json: { ok: true, source: {}, catalog_preserved: true, message: 'Источник данных отключён, локальный каталог сохранён до нового подключения.' } },
    });
    await withPage({ routes }, async ({ mock, page, dialogs }) => {
      await openSection(page, 'source');
      await waitFor(page, () => !document.getElementById('sourceCode').hidden);
      await page.click('#sourceCode');
      await waitFor(page, () => !document.getElementById('sourceCodeBox').hidden);
      assert.deepEqual(mock.calls('POST', '/api/store-gateway/pairing')[0].body, { provider: 'onec', configuration: 'retail30' });
      assert.equal(await text(page, '#sourceCodeValue'), '482913');
      assert.equal(await text(page, '#sourceCodeNote'), 'Код действует 10 минут. Введите его в расширении или адаптере источника. Адрес шлюза: http://192.168.1.20:8097/gw, http://10.0.0.5:8097/gw');
      await page.click('#sourceDisconnect');
      await waitFor(page, () => document.getElementById('sourceCodeBox').hidden);
      assert.equal(dialogs.length, 1);
      assert.equal(mock.calls('DELETE', '/api/source/provider').length, 1);
      assert.ok((await toastTexts(page)).includes('Источник данных отключён, локальный каталог сохранён до нового подключения.'));
    });
  });

  it('shows the data hub figures and keeps them current while the section is shown', async () => {
    let hub = dataHub({
      catalog_bytes: 3355443,
      source: { provider: 'onec', adapter: 'store_gateway', status: 'configured', source_revision: 7 },
      catalog: { ready: true, current_revision: 42, last_delta_sync_at: '2025-03-03T08:45:00+03:00', last_full_sync_at: '2025-03-02T22:00:00+03:00', product_count: 18420, barcode_count: 20111, variant_count: 0, price_count: 36840, stock_count: 18420, package_count: 3, image_count: 1200, attribute_count: 12 },
      server_catalog: { state: 'error', last_success_at: '2025-03-03T08:00:00+03:00', last_error: 'HTTP 502', pending_jobs: 2 },
    });
    const routes = sourceRoutes({
      'GET /api/source/provider': provider({ provider: 'onec', adapter: 'store_gateway', configuration: 'retail23', status: 'configured' }),
      'GET /api/store-gateway/pairing': pairing([{ label: 'Розница на кассе', client_id: 'c-1', revoked: false }, { label: '', client_id: 'c-2', revoked: false }, { label: 'old', client_id: 'c-0', revoked: true }]),
      'GET /api/data-hub/status': () => ({ json: { ok: true, data_hub: hub } }),
    });
    await withPage({ routes }, async ({ page }) => {
      await openSection(page, 'source');
      await waitFor(page, () => document.getElementById('monRevision').textContent === '42');
      const values = await page.$$eval('#monitoringCard dd', (dds) => dds.map((dd) => dd.textContent.replace(/[\u00a0\u202f]/g, ' ')));
      assert.deepEqual(values, [
        '3.2 МБ · 1С:Предприятие', '42', '03.03.2025, 08:45:00', 'частичная',
        'ошибка отправки · последняя отправка 03.03.2025, 08:00:00 · ошибка: HTTP 502', '2',
        'Розница на кассе, c-2',
        '18 420', '20 111', '0', '36 840', '18 420', '3', '1 200', '12',
      ]);
      hub = dataHub({ catalog: { current_revision: 43, last_full_sync_at: '2025-03-03T09:00:00+03:00' }, server_catalog: { state: 'waiting_server' } });
      await page.clock.runFor(30000);
      await waitFor(page, () => document.getElementById('monRevision').textContent === '43');
      assert.equal(await text(page, '#monSyncKind'), 'полная');
      assert.equal(await text(page, '#monDelivery'), 'ожидает подключения модуля');
      assert.equal(await text(page, '#monCatalog'), 'пока пуст · 1С:Предприятие');
    });
  });
});

describe('additional fields', () => {
  it('edits, drops rows without a target key and takes the saved list back', async () => {
    const stored = [{ id: 'field_a', label: 'Страна', target_key: 'country', source_kind: 'additional_requisite', source_name: 'Номенклатура', value_field: 'Страна', relation_field: '', scope: 'product', enabled: true }];
    const routes = sourceRoutes({
      'GET /api/source/fields': { json: { ok: true, fields: stored } },
      'POST /api/source/fields': (request) => ({ json: { ok: true, fields: request.body.fields } }),
    });
    await withPage({ routes }, async ({ mock, page }) => {
      await openSection(page, 'source');
      await waitFor(page, () => document.querySelectorAll('#fieldsRows tr').length === 1);
      await page.click('#fieldsAdd');
      await page.click('#fieldsAdd');
      const rows = page.locator('#fieldsRows tr');
      await rows.nth(1).locator('[data-key="label"]').fill('  Крепость ');
      await rows.nth(1).locator('[data-key="target_key"]').fill(' abv ');
      await rows.nth(1).locator('[data-key="source_kind"]').selectOption('information_register');
      await rows.nth(1).locator('[data-key="scope"]').selectOption('variant');
      await rows.nth(2).locator('[data-key="label"]').fill('Без ключа');
      await page.click('#fieldsSave');
      await mock.waitForRequest((r) => r.method === 'POST' && r.path === '/api/source/fields');
      const sent = mock.calls('POST', '/api/source/fields')[0].body.fields;
      assert.equal(sent.length, 2);
      assert.deepEqual(sent[0], { ...stored[0] });
      assert.match(sent[1].id, /^field_\d{13}_[0-9a-z]{4}$/);
      assert.deepEqual({ ...sent[1], id: '' }, { id: '', label: 'Крепость', target_key: 'abv', source_kind: 'information_register', source_name: '', value_field: '', relation_field: '', scope: 'variant', enabled: true });
      await waitFor(page, () => document.querySelectorAll('#fieldsRows tr').length === 2);
      await page.click('#fieldsRows tr:first-child .btn-icon');
      await page.click('#fieldsRows tr:first-child .btn-icon');
      assert.equal(await visible(page, '#fieldsEmpty'), true);
    });
  });
});

describe('price types', () => {
  it('marks a saved price type missing from the list and saves ids with names', async () => {
    const routes = sourceRoutes({
      'GET /api/source': { json: { ok: true, source: { price_type_1_id: 'p-gone', price_type_1_name: 'Старая розница' } } },
      'GET /api/source/price-types': { json: { ok: true, source: 'local_data_hub', items: [{ id: 'p-1', name: 'Розничная', code: '001' }, { id: 'p-2', name: '', code: '002' }, { id: 'p-3', name: '', code: '' }], price_type_1_id: 'p-gone', price_type_1_name: 'Старая розница', price_type_2_id: 'p-2', price_type_2_name: '' } },
      'POST /api/source': { json: { ok: true, central_sync: false, message: 'saved' } },
    });
    await withPage({ routes }, async ({ mock, page }) => {
      await openSection(page, 'source');
      await waitFor(page, () => document.getElementById('priceTypesNote').textContent === 'Видов цен в списке: 3');
      const options = await page.$$eval('#priceType1 option', (os) => os.map((o) => [o.value, o.textContent]));
      assert.deepEqual(options, [['', 'Не выбран'], ['p-1', 'Розничная'], ['p-2', '002'], ['p-3', 'p-3'], ['p-gone', 'Старая розница — отсутствует в текущем каталоге']]);
      assert.equal(await page.inputValue('#priceType1'), 'p-gone');
      assert.equal(await page.inputValue('#priceType2'), 'p-2');
      await page.selectOption('#priceType2', '');
      await page.click('#priceTypesSave');
      await waitFor(page, () => document.getElementById('priceTypesNote').textContent.startsWith('Сохранено'));
      assert.deepEqual(mock.calls('POST', '/api/source')[0].body, { price_type_1_id: 'p-gone', price_type_1_name: 'Старая розница', price_type_2_id: '', price_type_2_name: '' });
      assert.equal(await text(page, '#priceTypesNote'), 'Сохранено только локально: центральный сервер недоступен.');
      const reads = mock.calls('GET', '/api/source/price-types').length;
      await page.clock.runFor(600);
      await mock.waitForRequest(() => mock.calls('GET', '/api/source/price-types').length > reads);
    });
  });

  it('tells when the list is empty or cannot be had', async (t) => {
    const load = await caseWindow(t);
    const cases = [
      { reply: { json: { ok: true, items: [] } }, note: 'В Data Hub пока нет цен.' },
      { reply: { status: 503, json: { ok: false, error: 'не удалось получить типы цен из 1С: timeout' } }, note: 'Список недоступен: не удалось получить типы цен из 1С: timeout' },
    ];
    for (const { reply, note } of cases) {
      await load({ routes: sourceRoutes({ 'GET /api/source/price-types': reply }) }, async ({ page }) => {
        await openSection(page, 'source');
        await waitFor(page, (n) => document.getElementById('priceTypesNote').textContent === n, note, note);
      });
    }
  });
});

describe('connector HTTP catalog', () => {
  it('is shown only in web-service mode, coloured by its phase', async (t) => {
    const load = await caseWindow(t);
    const cases = [
      { mode: 'pg', catalog: { phase: 'ready', ready: true }, shown: false },
      { mode: 'ws', catalog: { phase: 'ready', ready: true, syncing: false, path: 'C:\\data\\HTTP_DB\\catalog.sqlite3', product_count: 1500, barcode_count: 1700, snapshot_revision: 10, current_revision: 12 }, shown: true, label: 'локальный каталог готов', tone: 'green' },
      { mode: 'http', catalog: { phase: 'delta_sync', ready: true, syncing: true }, shown: true, label: 'обновление изменений', tone: 'yellow' },
      { mode: 'ws', catalog: { phase: 'delta_error', ready: true, last_error: 'HTTP 500' }, shown: true, label: 'ошибка обновления', tone: 'yellow', error: 'HTTP 500' },
      { mode: 'ws', catalog: { phase: 'invalid_http_settings', last_error: 'bad url' }, shown: true, label: 'ошибка адреса', tone: 'red', error: 'bad url' },
      { mode: 'ws', catalog: null, shown: true, label: 'ожидание настроек', tone: 'yellow' },
    ];
    for (const { mode, catalog, shown, label, tone, error } of cases) {
      const routes = { 'GET /api/status': { json: statusReply({ connector: { connection_mode: mode, catalog } }) } };
      await load({ routes: sourceRoutes(routes) }, async ({ page }) => {
        await openSection(page, 'source');
        assert.equal(await visible(page, '#httpCatalogCard'), shown, `${mode} ${label}`);
        if (!shown) return;
        assert.equal(await text(page, '#httpCatalogBadge'), label);
        assert.ok((await page.getAttribute('#httpCatalogBadge', 'class')).includes(tone), label);
        assert.equal(await visible(page, '#httpCatalogError') ? await text(page, '#httpCatalogError') : undefined, error);
      });
    }
  });
});

const zipEntry = { module: 'delivery', configuration: 'retail23', configuration_title: 'Розница 2.3 (Corvel)', filename: 'corvel-retail23.zip', original_name: 'Corvel_Retail23.ZIP', version: '2.4.0', sha256: 'ab'.repeat(32), size: 204800, connection_mode: 'ws' };

describe('integration packages', () => {
  it('offers automatic installation only for a ZIP with a digest and a size', async () => {
    const entries = [
      zipEntry,
      { ...zipEntry, configuration: 'ut11', configuration_title: '', original_name: 'corvel-ut11.cf', filename: '' },
      { ...zipEntry, configuration: 'retail30', configuration_title: '', size: 0, size_bytes: 0 },
      { ...zipEntry, configuration: 'ut103', configuration_title: '', size: 0, size_bytes: 1024, sha256: '' },
      { ...zipEntry, module: 'scanlume', configuration_title: 'Другой модуль' },
    ];
    await withPage({ routes: sourceRoutes({ 'GET /api/extensions': { json: { ok: true, extensions: entries } } }) }, async ({ page }) => {
      await openSection(page, 'source');
      await waitFor(page, () => document.querySelectorAll('#extensionsList .extension').length === 4);
      const shown = await page.$$eval('#extensionsList .extension', (nodes) => nodes.map((node) => {
        const install = node.querySelectorAll('button')[1];
        return [node.querySelector('.extension-title').textContent, node.querySelector('.muted').textContent, install.textContent, install.disabled];
      }));
      assert.deepEqual(shown, [
        ['Corvel Manager для 1С · Розница 2.3 (Corvel)', 'Corvel_Retail23.ZIP · версия 2.4.0', 'Установить автоматически', false],
        ['Corvel Manager для 1С · Управление торговлей 11', 'corvel-ut11.cf · версия 2.4.0', 'Только ручная установка', true],
        ['Corvel Manager для 1С · Розница 3', 'Corvel_Retail23.ZIP · версия 2.4.0', 'Только ручная установка', true],
        ['Corvel Manager для 1С · Управление торговлей 10.3', 'Corvel_Retail23.ZIP · версия 2.4.0', 'Только ручная установка', true],
      ]);
    });
  });

  it('says when no package is published or the list fails', async (t) => {
    const load = await caseWindow(t);
    const cases = [
      { reply: { json: { ok: true, extensions: [] } }, notice: 'Пакет интеграции для конфигурации «Розница 3» ещё не опубликован.', tone: 'yellow' },
      { reply: { status: 502, json: { ok: false, error: 'delivery: timeout' } }, notice: 'Не удалось получить пакеты интеграции: delivery: timeout', tone: 'red' },
    ];
    for (const { reply, notice, tone } of cases) {
      const routes = sourceRoutes({ 'GET /api/extensions': reply, 'GET /api/config': { json: { ok: true, adb_path: 'adb', configuration: 'retail30' } } });
      await load({ routes }, async ({ page }) => {
        await openSection(page, 'source');
        await waitFor(page, () => !document.getElementById('extensionsNotice').hidden);
        assert.equal(await text(page, '#extensionsNotice'), notice);
        assert.ok((await page.getAttribute('#extensionsNotice', 'class')).includes(tone));
      });
    }
  });

  it('downloads a package with the session header, never with a token in the address', async () => {
    const routes = sourceRoutes({
      'GET /api/extensions': { json: { ok: true, extensions: [zipEntry] } },
      'GET /api/extensions/download': { raw: Buffer.from('PK\u0003\u0004package'), type: 'application/zip' },
    });
    await withPage({ routes }, async ({ mock, page }) => {
      await openSection(page, 'source');
      await waitFor(page, () => document.querySelectorAll('#extensionsList .extension').length === 1);
      const download = page.waitForEvent('download');
      await page.click('#extensionsList .extension button');
      const file = await download;
      assert.equal(file.suggestedFilename(), 'Corvel_Retail23.ZIP');
      const request = mock.calls('GET', '/api/extensions/download')[0];
      assert.deepEqual(request.query, { configuration: 'retail23', connection_mode: 'ws', module: 'delivery' });
      assert.equal(request.session, sessionToken);
      assert.ok(!mock.requests.some((r) => JSON.stringify(r.query).includes(sessionToken)));
    });
  });

  // The manager and the core find such an entry only under the system's own module (or any
  // module, asked for with none), never under "delivery".
  it('lists an entry without a module under the system\'s own module and asks for it with none', async () => {
    const { module, ...withoutModule } = zipEntry;
    const listed = async (entries) => {
      let shown;
      const routes = sourceRoutes({ 'GET /api/extensions': { json: { ok: true, extensions: entries } } });
      await withPage({ routes }, async ({ page }) => {
        await openSection(page, 'source');
        await waitFor(page, () => document.querySelectorAll('#extensionsList .extension').length > 0);
        shown = await page.$$eval('#extensionsList .extension-title', (nodes) => nodes.map((node) => node.textContent));
      });
      return shown;
    };
    assert.deepEqual(await listed([{ ...withoutModule, configuration_title: 'Без модуля' }, { ...zipEntry, configuration: 'ut11' }]),
      ['Corvel Manager для 1С · Розница 2.3 (Corvel)']);

    for (const entry of [withoutModule, { ...zipEntry, module: ' ' }]) {
      const routes = sourceRoutes({
        'GET /api/extensions': { json: { ok: true, extensions: [entry] } },
        'GET /api/extensions/download': { raw: Buffer.from('PK\u0003\u0004package'), type: 'application/zip' },
        'GET /api/1c/bases': { json: { ok: true, bases: [], warnings: [] } },
        'POST /api/1c/install/start': { status: 409, json: { ok: false, error: 'установка 1С уже выполняется' } },
      });
      await withPage({ routes }, async ({ mock, page }) => {
        await openSection(page, 'source');
        await waitFor(page, () => document.querySelectorAll('#extensionsList .extension').length === 1);
        const download = page.waitForEvent('download');
        await page.click('#extensionsList .extension button');
        await download;
        assert.deepEqual(mock.calls('GET', '/api/extensions/download')[0].query, { configuration: 'retail23', connection_mode: 'ws', module: '' });
        await page.click('#extensionsList .btn-primary');
        await page.fill('#onecValue', 'Розница');
        await page.click('#onecInstall');
        await mock.waitForRequest((r) => r.path === '/api/1c/install/start');
        assert.equal(mock.calls('POST', '/api/1c/install/start')[0].body.module, '');
      });
    }
  });
});

describe('1C install dialog', () => {
  it('installs into a chosen base, empties the password, follows the job and opens its report', async () => {
    let polls = 0;
    const routes = sourceRoutes({
      'GET /api/extensions': { json: { ok: true, extensions: [zipEntry] } },
      'GET /api/1c/bases': { json: { ok: true, bases: [
        { name: 'Розница (магазин)', connection_type: 'File', connection_value: 'C:\\Bases\\Retail' },
        { name: 'Учебная', connection_type: '', connection_value: '' },
      ], warnings: ['C:\\Users\\kassa\\AppData\\Roaming\\1C\\1CEStart\\ibases.v8i: строка 12 пропущена'] } },
      'POST /api/1c/install/start': { json: { ok: true, job_id: 'job-1c-1' } },
      'GET /api/job': () => {
        polls += 1;
        const done = polls >= 3;
        return { json: { ok: true, job: { id: 'job-1c-1', Logs: ['10:00:01  Пакет проверен', ...(done ? ['10:00:09  Интеграция 1С установлена'] : [])], Done: done, OK: done,
          ...(done ? { Result: { message: 'Интеграция установлена, версия 2.4.0', report_path: 'C:\\r\\report.html', backup_directory: '', logs_directory: 'C:\\r\\logs' } } : {}) } } };
      },
      'POST /api/1c/install/open': { json: { ok: true } },
    });
    await withPage({ routes }, async ({ mock, page, dialogs }) => {
      await openSection(page, 'source');
      await waitFor(page, () => document.querySelectorAll('#extensionsList .extension').length === 1);
      await page.click('#extensionsList .btn-primary');
      await waitFor(page, () => document.getElementById('onecBase').options.length === 3);
      assert.equal(await text(page, '#onecBasesHint'), 'Найдено баз: 2. C:\\Users\\kassa\\AppData\\Roaming\\1C\\1CEStart\\ibases.v8i: строка 12 пропущена');
      assert.equal(await page.inputValue('#onecBase'), '');
      await page.selectOption('#onecBase', '1');
      assert.equal(await page.inputValue('#onecType'), 'IBName');
      assert.equal(await page.inputValue('#onecValue'), 'Учебная');
      await page.selectOption('#onecBase', '0');
      assert.equal(await page.inputValue('#onecType'), 'File');
      assert.equal(await page.inputValue('#onecValue'), 'C:\\Bases\\Retail');
      await page.fill('#onecUser', 'Администратор');
      await page.fill('#onecPassword', 'секрет');
      await page.click('#onecOptions summary');
      await page.check('#onecBackup');
      await page.click('#onecInstall');
      await mock.waitForRequest((r) => r.path === '/api/1c/install/start');
      assert.equal(await page.inputValue('#onecPassword'), '');
      assert.deepEqual(dialogs, ['Установить интеграцию в базу C:\\Bases\\Retail? Перед установкой будет создана полная резервная копия базы (.dt). Локальные сеансы клиента 1С выбранной базы будут штатно закрыты.']);
      assert.deepEqual(mock.calls('POST', '/api/1c/install/start')[0].body, {
        module: 'delivery', configuration: 'retail23', connection_type: 'File', connection_value: 'C:\\Bases\\Retail',
        user: 'Администратор', password: 'секрет', create_full_backup: true, manage_apache: true,
        close_local_sessions: true, force_close_local_sessions: false,
      });
      await waitFor(page, () => document.getElementById('onecLog').textContent === '10:00:01  Пакет проверен');
      assert.equal(await page.isDisabled('#onecInstall'), true);
      // The dialog stays while the job runs, and a second package waits.
      await page.click('#onecDialog .dialog-close');
      await page.mouse.click(5, 5);
      assert.equal(await visible(page, '#onecDialog'), true);
      await page.clock.runFor(1000);
      await page.clock.runFor(1000);
      await waitFor(page, () => document.getElementById('onecStatus').textContent === 'Интеграция установлена, версия 2.4.0');
      assert.ok((await page.getAttribute('#onecPackage', 'class')).includes('green'));
      assert.equal(await visible(page, '#onecOpenReport'), true);
      assert.equal(await visible(page, '#onecOpenBackup'), false);
      assert.equal(await visible(page, '#onecOpenLogs'), true);
      await page.click('#onecOpenReport');
      await mock.waitForRequest((r) => r.path === '/api/1c/install/open');
      assert.deepEqual(mock.calls('POST', '/api/1c/install/open')[0].body, { job_id: 'job-1c-1', kind: 'report' });
      await screenshot(page, 'manager-onec-dialog-light');
      await page.click('#onecDialog .dialog-close');
      assert.equal(await visible(page, '#onecDialog'), false);
    });
  });

  it('requires a base, refuses a second installation while one runs, and empties the password on failure', async () => {
    const routes = sourceRoutes({
      'GET /api/extensions': { json: { ok: true, extensions: [zipEntry, { ...zipEntry, configuration: 'retail30' }] } },
      'GET /api/1c/bases': { status: 500, json: { ok: false, error: 'нет доступа к профилю' } },
      'POST /api/1c/install/start': { status: 409, json: { ok: false, error: 'установка 1С уже выполняется', job_id: 'other' } },
    });
    await withPage({ routes }, async ({ mock, page }) => {
      await openSection(page, 'source');
      await waitFor(page, () => document.querySelectorAll('#extensionsList .extension').length === 2);
      await page.click('#extensionsList .extension:first-child .btn-primary');
      await waitFor(page, () => document.getElementById('onecBasesHint').textContent.startsWith('Не удалось'));
      assert.equal(await text(page, '#onecBasesHint'), 'Не удалось прочитать списки баз 1С (нет доступа к профилю): укажите подключение вручную.');
      await page.click('#onecInstall');
      assert.equal(await text(page, '#onecStatus'), 'Укажите базу 1С');
      await page.fill('#onecValue', 'Srvr="1c-srv";Ref="retail";');
      await page.selectOption('#onecType', 'Server');
      await page.fill('#onecPassword', 'секрет');
      await page.click('#onecInstall');
      await waitFor(page, () => document.getElementById('onecStatus').textContent === 'установка 1С уже выполняется');
      assert.equal(await page.inputValue('#onecPassword'), '');
      assert.equal(mock.calls('POST', '/api/1c/install/start')[0].body.password, 'секрет');
    });
    let running = true;
    const busyRoutes = sourceRoutes({
      'GET /api/extensions': { json: { ok: true, extensions: [zipEntry, { ...zipEntry, configuration: 'retail30' }] } },
      'GET /api/1c/bases': { json: { ok: true, bases: [], warnings: [] } },
      'POST /api/1c/install/start': { json: { ok: true, job_id: 'job-2' } },
      'GET /api/job': () => ({ json: { ok: true, job: { id: 'job-2', Logs: ['start'], Done: !running, OK: false, Error: running ? undefined : 'установщик завершился с кодом 3 на этапе backup' } } }),
    });
    await withPage({ routes: busyRoutes }, async ({ page }) => {
      await openSection(page, 'source');
      await waitFor(page, () => document.querySelectorAll('#extensionsList .extension').length === 2);
      await page.click('#extensionsList .extension:first-child .btn-primary');
      await waitFor(page, () => document.getElementById('onecBasesHint').textContent !== 'Читаю списки баз 1С…');
      assert.equal(await text(page, '#onecBasesHint'), 'Списки баз ibases.v8i не найдены: укажите подключение вручную.');
      await page.fill('#onecValue', 'Розница');
      await page.click('#onecInstall');
      await waitFor(page, () => document.getElementById('onecLog').textContent === 'start');
      await page.evaluate(() => { document.getElementById('onecDialog').hidden = true; });
      await page.click('#extensionsList .extension:nth-child(2) .btn-primary');
      assert.deepEqual(await toastTexts(page), ['Дождитесь завершения текущей установки 1С.']);
      await page.evaluate(() => { document.getElementById('onecDialog').hidden = false; });
      running = false;
      await page.clock.runFor(1000);
      await waitFor(page, () => document.getElementById('onecStatus').textContent === 'установщик завершился с кодом 3 на этапе backup');
      assert.equal(await text(page, '#onecLog'), 'start\nОШИБКА: установщик завершился с кодом 3 на этапе backup');
      assert.ok((await page.getAttribute('#onecPackage', 'class')).includes('red'));
    });
  });
});

describe('outside texts', () => {
  it('shows package, base and job texts from outside as text, never as markup', async () => {
    const hostile = '<img src=x onerror="window.__pwned=1">';
    const routes = sourceRoutes({
      'GET /api/extensions': { json: { ok: true, extensions: [{ ...zipEntry, configuration_title: hostile, original_name: `${hostile}.zip`, version: hostile }] } },
      'GET /api/1c/bases': { json: { ok: true, bases: [{ name: hostile, connection_type: 'IBName', connection_value: '' }], warnings: [hostile] } },
      'POST /api/1c/install/start': { json: { ok: true, job_id: 'job-1c-3' } },
      'GET /api/job': { json: { ok: true, job: { id: 'job-1c-3', Logs: [hostile], Done: true, OK: false, Error: hostile, Result: { message: hostile } } } },
    });
    await withPage({ routes }, async ({ page, errors }) => {
      await openSection(page, 'source');
      await waitFor(page, () => document.querySelectorAll('#extensionsList .extension').length === 1);
      assert.ok((await text(page, '#extensionsList')).includes(`Corvel Manager для 1С · ${hostile}`));
      await page.click('#extensionsList .btn-primary');
      await waitFor(page, () => document.getElementById('onecBase').options.length === 2);
      assert.equal(await text(page, '#onecBasesHint'), `Найдено баз: 1. ${hostile}`);
      await page.selectOption('#onecBase', '0');
      assert.equal(await page.inputValue('#onecValue'), hostile);
      await page.click('#onecInstall');
      await page.clock.runFor(1000);
      await waitFor(page, (expected) => document.getElementById('onecStatus').textContent === expected, hostile);
      assert.equal(await text(page, '#onecLog'), `${hostile}\nОШИБКА: ${hostile}`);
      assert.equal(await page.evaluate(() => document.querySelectorAll('img[src="x"]').length), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.deepEqual(errors, []);
    });
  });
});

describe('settings', () => {
  it('fills the backup form and sizes, follows the schedule, saves numbers and runs a copy', async () => {
    const routes = {
      'GET /api/data-hub/status': { json: { ok: true, data_hub: dataHub({ manager_bytes: 512, queue_bytes: 1536, catalog_bytes: 5 * 1048576 + 104858, images_bytes: 3 * 1073741824 }) } },
      'GET /api/settings/backup': { json: { ok: true, backup: { enabled: false, external_path: '', interval_hours: 4, daily_hour: 2, keep_hourly: 24, keep_daily: 7 }, last_backup_at: '2025-03-03T08:00:00+03:00', last_backup_path: 'C:\\data\\backups\\b1', last_backup_error: 'disk full' } },
      'POST /api/ui/select-folder': { json: { ok: true, cancelled: false, path: '\\\\nas\\backup' } },
      'POST /api/settings/backup': (request) => ({ json: { ok: true, backup: request.body } }),
      'POST /api/settings/backup/run': { json: { ok: true, kind: 'manual', path: 'C:\\data\\backups\\b2', verified: true } },
    };
    await withPage({ routes }, async ({ mock, page }) => {
      await openSection(page, 'settings');
      await waitFor(page, () => document.getElementById('sizeImages').textContent !== '—');
      const sizes = await page.$$eval('#storageCard dd', (dds) => dds.map((dd) => dd.textContent));
      assert.deepEqual(sizes, ['512 Б', '1.5 КБ', '5.1 МБ', '3.00 ГБ']);
      assert.equal(await text(page, '#backupSchedule'), 'Расписание: каждые 4 ч; ежедневная контрольная копия в 02:00.');
      assert.equal(await text(page, '#backupState'), 'Ошибка: disk full');
      await page.selectOption('#backupInterval', '6');
      await page.selectOption('#backupHour', '3');
      assert.equal(await text(page, '#backupSchedule'), 'Расписание: каждые 6 ч; ежедневная контрольная копия в 03:00.');
      await page.selectOption('#backupInterval', '24');
      assert.equal(await text(page, '#backupSchedule'), 'Расписание: раз в сутки; ежедневная контрольная копия в 03:00.');
      await page.click('#backupPick');
      await waitFor(page, () => document.getElementById('backupEnabled').checked);
      assert.deepEqual(mock.calls('POST', '/api/ui/select-folder')[0].body, { initial_path: '' });
      assert.equal(await page.inputValue('#backupPath'), '\\\\nas\\backup');
      await page.fill('#backupKeepHourly', '48');
      await page.click('#backupSave');
      await mock.waitForRequest((r) => r.method === 'POST' && r.path === '/api/settings/backup');
      assert.deepEqual(mock.calls('POST', '/api/settings/backup')[0].body, { enabled: true, external_path: '\\\\nas\\backup', keep_hourly: 48, keep_daily: 7, interval_hours: 24, daily_hour: 3 });
      await page.click('#backupRun');
      await waitFor(page, () => Array.from(document.querySelectorAll('#toasts .toast')).some((t) => t.textContent === 'Резервная копия создана и проверена'));
    });
  });

  it('saves kept counts within their bounds and refuses the others with a message', async () => {
    let stored = { enabled: false, external_path: '', interval_hours: 1, daily_hour: 2, keep_hourly: 24, keep_daily: 7 };
    const routes = {
      'GET /api/settings/backup': () => ({ json: { ok: true, backup: stored, last_backup_at: 0 } }),
      'POST /api/settings/backup': (request) => {
        stored = request.body;
        return { json: { ok: true, backup: stored } };
      },
    };
    const hourlyRefused = 'Укажите число периодических копий от 1 до 168';
    const dailyRefused = 'Укажите число ежедневных копий от 1 до 90';
    const cases = [
      { hourly: '500', daily: '7', refused: hourlyRefused },
      { hourly: '0', daily: '7', refused: hourlyRefused },
      { hourly: '169', daily: '7', refused: hourlyRefused },
      { hourly: '24', daily: '91', refused: dailyRefused },
      { hourly: '24', daily: '0', refused: dailyRefused },
      { hourly: '1', daily: '90' },
      { hourly: '168', daily: '1' },
    ];
    await withPage({ routes }, async ({ mock, page }) => {
      await openSection(page, 'settings');
      await waitFor(page, () => document.getElementById('backupSchedule').textContent !== '');
      const toasts = await keepToasts(page);
      for (const { hourly, daily, refused } of cases) {
        const what = `${hourly}/${daily}`;
        const saves = mock.calls('POST', '/api/settings/backup').length;
        const shown = (await toasts.shown()).length;
        await page.fill('#backupKeepHourly', hourly);
        await page.fill('#backupKeepDaily', daily);
        await page.click('#backupSave');
        // The button is busy until the save and the new read of the section are over.
        await waitFor(page, () => !document.getElementById('backupSave').classList.contains('busy'), undefined, `${what}: the save over`);
        const told = (await toasts.shown()).slice(shown);
        if (refused) {
          assert.deepEqual(told, [{ text: refused, kind: 'bad' }], what);
          assert.equal(mock.calls('POST', '/api/settings/backup').length, saves, what);
        } else {
          assert.deepEqual(told, [{ text: 'Настройки резервного копирования сохранены', kind: 'ok' }], what);
          const sent = mock.calls('POST', '/api/settings/backup').slice(saves);
          assert.deepEqual(sent.map((r) => [r.body.keep_hourly, r.body.keep_daily]), [[Number(hourly), Number(daily)]], what);
        }
      }
    });
  });

  it('tells that no copy was made yet while the core reports none', async () => {
    await withPage({}, async ({ mock, page }) => {
      await started(page);
      // Each answer without a copy follows one with a copy, so that its text has to change.
      for (const last of [0, '0', '', undefined].flatMap((none) => [1740981600, none])) {
        mock.set('GET /api/settings/backup', { json: { ok: true, backup: {}, last_backup_at: last, last_backup_path: '', last_backup_error: '' } });
        await page.click('.nav-button[data-section="home"]');
        await page.click('.nav-button[data-section="settings"]');
        const made = last === 1740981600;
        await waitFor(page, (copy) => {
          const shown = document.getElementById('backupLast').textContent;
          return copy ? shown.startsWith('03.03.2025') : shown === 'ещё не создавалась';
        }, made, `${last}: ${made ? 'the copy' : 'no copy'}`);
      }
    });
  });
});

describe('pictures', () => {
  it('draws the source and settings sections in both themes', async (t) => {
    const load = await caseWindow(t, { viewport: { width: 1400, height: 1500 } });
    const routes = sourceRoutes({
      'GET /api/status': { json: statusReply({ connector: { connection_mode: 'ws', catalog: { phase: 'ready', ready: true, product_count: 18420, barcode_count: 20111, snapshot_revision: 40, current_revision: 42 } } }) },
      'GET /api/source/provider': provider({ provider: 'onec', adapter: 'store_gateway', configuration: 'retail23', status: 'configured' }),
      'GET /api/store-gateway/pairing': pairing([{ label: 'Розница на кассе', client_id: 'c-1', revoked: false }]),
      'GET /api/source/fields': { json: { ok: true, fields: [{ id: 'f1', label: 'Страна', target_key: 'country', source_kind: 'additional_requisite', source_name: 'Номенклатура', value_field: 'Страна', scope: 'product' }] } },
      'GET /api/source/price-types': { json: { ok: true, items: [{ id: 'p-1', name: 'Розничная' }, { id: 'p-2', name: 'Оптовая' }], price_type_1_id: 'p-1' } },
      'GET /api/extensions': { json: { ok: true, extensions: [zipEntry] } },
      'GET /api/settings/backup': { json: { ok: true, backup: { enabled: true, external_path: 'D:\\Backup', interval_hours: 1, daily_hour: 2, keep_hourly: 24, keep_daily: 7 }, last_backup_at: '2025-03-03T08:00:00+03:00' } },
    });
    for (const colorScheme of ['light', 'dark']) {
      await load({ routes, colorScheme }, async ({ page }) => {
        await openSection(page, 'source');
        await waitFor(page, () => document.querySelectorAll('#extensionsList .extension').length === 1 && document.getElementById('priceType1').value === 'p-1');
        await screenshot(page, `manager-source-${colorScheme}`);
        await page.click('#settingsNav');
        await waitFor(page, () => !document.getElementById('backupState').hidden);
        await screenshot(page, `manager-settings-${colorScheme}`);
      });
    }
  });
});
