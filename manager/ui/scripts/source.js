// ---- Source section: data source, monitoring, additional fields, price types, HTTP catalog,
// integration packages ----

const systemChoices = ['onec', 'saby', 'atol', 'custom'];

const deliveryStates = {
  idle: 'ожидание изменений',
  pending: 'ожидает отправки',
  sending: 'отправляется',
  ok: 'синхронизировано',
  error: 'ошибка отправки',
  waiting_server: 'ожидает подключения модуля',
};

const catalogPhases = {
  starting: 'запуск',
  checking_api2: 'проверка API 2.0',
  full_snapshot: 'полная синхронизация',
  delta_sync: 'обновление изменений',
  ready: 'локальный каталог готов',
  offline_cache: 'автономно из SQLite',
  legacy_http_fallback: 'API 1.0 — прямой запрос',
  waiting_for_http_settings: 'ожидание настроек',
  unsupported_schema: 'несовместимая схема',
  full_snapshot_error: 'ошибка полного снимка',
  delta_error: 'ошибка обновления',
  invalid_http_settings: 'ошибка адреса',
  config_error: 'ошибка конфигурации',
  configuration_mismatch: 'конфигурация источника не совпадает',
};

const countLabels = [
  ['product_count', 'Товары'], ['barcode_count', 'Штрихкоды'], ['variant_count', 'Варианты'],
  ['price_count', 'Цены'], ['stock_count', 'Остатки'], ['package_count', 'Упаковки'],
  ['image_count', 'Изображения'], ['attribute_count', 'Реквизиты'],
];

const source = { opened: false, profile: null, priceListArrived: false, fieldsDirty: false };

function selectOption(select, value, label) {
  if (!Array.from(select.options).some((option) => option.value === value)) {
    select.append(el('option', { value, text: label }));
  }
  select.value = value;
}

// ---- Data source box ----

async function readSourceBox() {
  const reads = await Promise.allSettled([
    api('/api/source/provider'), api('/api/data-hub/status'), api('/api/store-gateway/pairing'),
  ]);
  const [provider, hub, pairing] = reads.map((read) => (read.status === 'fulfilled' ? read.value : null));
  const failure = reads.find((read) => read.status === 'rejected');
  if (provider) source.profile = provider.source || null;
  renderSourceBox(provider && provider.source, pairing, failure ? failure.reason : null);
  if (hub) renderMonitoring(hub.data_hub || {}, provider && provider.source, pairing);
}

function renderSourceBox(profile, pairing, failure) {
  const current = profile || {};
  const clients = pairedClients(pairing);
  const providerSet = plain(current.provider) !== '';
  const badge = $('sourceBadge');
  let label = 'не подключено';
  let tone = 'yellow';
  if (failure) [label, tone] = ['ошибка', 'red'];
  else if (clients.length) [label, tone] = ['подключено', 'green'];
  else if (current.status === 'disconnected') [label, tone] = ['отключено', 'red'];
  else if (providerSet && current.adapter === 'store_gateway') label = 'ожидает подключения';
  else if (providerSet) label = 'настроено';
  badge.textContent = label;
  badge.title = failure ? failure.message : '';
  setTone(badge, tone);
  if (!profile) return;

  let system = plain(current.provider);
  if (system === 'shtrihm') system = 'onec';
  if (system && !systemChoices.includes(system)) selectOption($('sourceSystem'), system, providerName(system));
  else $('sourceSystem').value = system;
  $('sourceConnection').value = plain(current.adapter) === 'native_api' ? 'native_api' : 'store_gateway';
  const configuration = system === 'onec' ? plain(current.configuration) : '';
  selectOption($('sourceConfiguration'), configuration, configurationName(configuration));
  show('sourceConfigurationField', system === 'onec');

  show('sourceCode', providerSet && !clients.length);
  show('sourceDisconnect', providerSet || clients.length > 0);
  if (clients.length) show('sourceCodeBox', false);
}

function sourceForm() {
  const provider = $('sourceSystem').value;
  return {
    provider,
    adapter: $('sourceConnection').value,
    configuration: provider === 'onec' ? $('sourceConfiguration').value : '',
  };
}

async function saveSource(button) {
  await busy(button, 'Сохраняю…', async () => {
    await sendJSON('/api/source/provider', 'POST', sourceForm());
    toast('Источник данных сохранён');
    await readSourceBox();
  }, (error) => {
    if (error.status === 501) toast('Собственный API этой системы пока недоступен: подключите её через шлюз Manager.', 'info');
    else toast(error.message, 'bad');
  });
}

async function createPairingCode(button) {
  await busy(button, 'Создаю код…', async () => {
    const form = sourceForm();
    const answer = await postJSON('/api/store-gateway/pairing', { provider: form.provider, configuration: form.configuration });
    setText('sourceCodeValue', plain(answer.code));
    const urls = Array.isArray(answer.gateway_urls) ? answer.gateway_urls.map(String) : [];
    setText('sourceCodeNote', 'Код действует 10 минут. Введите его в расширении или адаптере источника.' +
      (urls.length ? ` Адрес шлюза: ${urls.join(', ')}` : ''));
    show('sourceCodeBox', true);
    await readSourceBox();
  });
}

async function disconnectSource(button) {
  if (!window.confirm('Отключить источник данных? Локальный каталог сохранится до нового подключения.')) return;
  await busy(button, 'Отключаю…', async () => {
    const answer = await sendJSON('/api/source/provider', 'DELETE');
    toast(plain(answer.message) || 'Источник данных отключён');
    setText('sourceCodeValue', '');
    setText('sourceCodeNote', '');
    show('sourceCodeBox', false);
    await readSourceBox();
  });
}

// ---- Monitoring ----

function lastSync(catalog) {
  const at = plain(catalog.last_successful_sync_at) || plain(catalog.last_delta_sync_at) || plain(catalog.last_full_sync_at);
  let kind = '—';
  if (at && at === plain(catalog.last_delta_sync_at)) kind = 'частичная';
  else if (plain(catalog.last_full_sync_at)) kind = 'полная';
  return { at: at ? formatMoment(at) : '—', kind };
}

function renderMonitoring(hub, profile, pairing) {
  const catalog = hub.catalog || {};
  const server = hub.server_catalog || {};
  const hubSource = hub.source || {};
  const bytes = numberOf(hub.catalog_bytes);
  setText('monCatalog', `${bytes ? formatBytes(bytes) : 'пока пуст'} · ${providerName((profile && profile.provider) || hubSource.provider)}`);
  setText('monRevision', plain(catalog.current_revision) || plain(hubSource.source_revision) || '0');
  const sync = lastSync(catalog);
  setText('monLastSync', sync.at);
  setText('monSyncKind', sync.kind);
  const state = plain(server.state) || 'idle';
  const delivery = [deliveryStates[state] || state];
  if (plain(server.last_success_at)) delivery.push(`последняя отправка ${formatMoment(server.last_success_at)}`);
  if (plain(server.last_error)) delivery.push(`ошибка: ${plain(server.last_error)}`);
  setText('monDelivery', delivery.join(' · '));
  setText('monQueue', formatCount(server.pending_jobs));
  if (pairing !== undefined) {
    const clients = pairedClients(pairing);
    setText('monAdapters', clients.length ? clients.map((c) => plain(c.label) || plain(c.client_id)).join(', ') : 'нет');
  }
  $('monCounts').replaceChildren(...countLabels.flatMap(([key, label]) => [
    el('dt', { text: label }), el('dd', { text: formatCount(catalog[key]) }),
  ]));
}

async function refreshMonitoring() {
  const hub = await readOrNull('/api/data-hub/status');
  if (hub) renderMonitoring(hub.data_hub || {}, source.profile, undefined);
}

// ---- Additional fields ----

const sourceKinds = [
  ['product_requisite', 'Реквизит товара'],
  ['additional_requisite', 'Дополнительный реквизит'],
  ['information_register', 'Регистр сведений'],
];
const fieldScopes = [['product', 'Товар'], ['variant', 'Вариант']];
const fieldKeys = ['label', 'target_key', 'source_name', 'value_field', 'relation_field'];

function newFieldId() {
  const random = Array.from({ length: 4 }, () => Math.floor(Math.random() * 36).toString(36)).join('');
  return `field_${Date.now()}_${random}`;
}

function choiceSelect(choices, value, name) {
  const select = el('select', { dataset: { key: name } },
    choices.map(([key, label]) => el('option', { value: key, text: label })));
  const current = plain(value);
  if (current && !choices.some(([key]) => key === current)) select.append(el('option', { value: current, text: current }));
  select.value = current || choices[0][0];
  return select;
}

function fieldRow(field) {
  const input = (key) => el('td', {}, el('input', { type: 'text', value: plain(field[key]), dataset: { key }, autocomplete: 'off' }));
  const row = el('tr', { dataset: { id: plain(field.id) } },
    input('label'), input('target_key'),
    el('td', {}, choiceSelect(sourceKinds, field.source_kind, 'source_kind')),
    input('source_name'), input('value_field'), input('relation_field'),
    el('td', {}, choiceSelect(fieldScopes, field.scope, 'scope')),
    el('td', {}, el('button', {
      type: 'button', className: 'btn btn-icon', title: 'Удалить поле', text: '×',
      onclick: () => {
        row.remove();
        source.fieldsDirty = true;
        renderFieldsEmpty();
      },
    })));
  return row;
}

function renderFieldsEmpty() {
  const empty = $('fieldsRows').children.length === 0;
  show('fieldsEmpty', empty);
  show('fieldsTable', !empty);
}

function renderFields(fields) {
  $('fieldsRows').replaceChildren(...fields.filter((f) => f && typeof f === 'object').map(fieldRow));
  source.fieldsDirty = false;
  renderFieldsEmpty();
}

async function readFields(keepEdits) {
  if (keepEdits && source.fieldsDirty) return;
  try {
    const answer = await api('/api/source/fields');
    if (keepEdits && source.fieldsDirty) return;
    renderFields(Array.isArray(answer.fields) ? answer.fields : []);
  } catch (error) {
    toast(error.message, 'bad');
  }
}

function collectFields() {
  const fields = [];
  Array.from($('fieldsRows').children).forEach((row, index) => {
    const field = { id: row.dataset.id || `field_${index + 1}` };
    for (const control of row.querySelectorAll('[data-key]')) field[control.dataset.key] = control.value.trim();
    if (field.target_key) fields.push({ ...field, enabled: true });
  });
  return fields;
}

async function saveFields(button) {
  await busy(button, 'Сохраняю…', async () => {
    const answer = await postJSON('/api/source/fields', { fields: collectFields() });
    renderFields(Array.isArray(answer.fields) ? answer.fields : []);
    toast('Состав дополнительных полей сохранён');
  });
}

// ---- Common price types ----

function fillPriceType(select, items, savedId, savedName) {
  const options = [el('option', { value: '', text: 'Не выбран', dataset: { name: '' } })];
  for (const item of items) {
    const id = plain(item.id);
    const name = plain(item.name) || plain(item.code) || id;
    options.push(el('option', { value: id, text: name, dataset: { name } }));
  }
  const saved = plain(savedId);
  if (saved && !items.some((item) => plain(item.id) === saved)) {
    const name = plain(savedName) || saved;
    options.push(el('option', { value: saved, text: `${name} — отсутствует в текущем каталоге`, dataset: { name } }));
  }
  select.replaceChildren(...options);
  select.value = saved;
}

async function readSavedPriceTypes() {
  const answer = await readOrNull('/api/source');
  if (!answer || source.priceListArrived) return;
  const saved = answer.source || {};
  fillPriceType($('priceType1'), [], saved.price_type_1_id, saved.price_type_1_name);
  fillPriceType($('priceType2'), [], saved.price_type_2_id, saved.price_type_2_name);
}

async function readPriceTypes() {
  try {
    const answer = await api('/api/source/price-types');
    source.priceListArrived = true;
    const items = Array.isArray(answer.items) ? answer.items.filter((item) => item && typeof item === 'object') : [];
    fillPriceType($('priceType1'), items, answer.price_type_1_id, answer.price_type_1_name);
    fillPriceType($('priceType2'), items, answer.price_type_2_id, answer.price_type_2_name);
    setText('priceTypesNote', items.length ? `Видов цен в списке: ${items.length}` : 'В Data Hub пока нет цен.');
  } catch (error) {
    setText('priceTypesNote', `Список недоступен: ${error.message}`);
  }
}

function chosenPriceType(select) {
  const option = select.selectedOptions[0];
  return { id: select.value, name: select.value && option ? option.dataset.name || '' : '' };
}

async function savePriceTypes(button) {
  await busy(button, 'Сохраняю…', async () => {
    const first = chosenPriceType($('priceType1'));
    const second = chosenPriceType($('priceType2'));
    const answer = await postJSON('/api/source', {
      price_type_1_id: first.id, price_type_1_name: first.name,
      price_type_2_id: second.id, price_type_2_name: second.name,
    });
    setText('priceTypesNote', answer.central_sync === false
      ? 'Сохранено только локально: центральный сервер недоступен.'
      : 'Виды цен сохранены, каталог будет опубликован заново.');
    setTimeout(readPriceTypes, 600);
  });
}

// ---- Local HTTP catalog of the connector ----

function connectionMode() {
  const connector = connectorOf(page.status);
  return (plain(connector.connection_mode) || plain(page.config && page.config.connection_mode) || 'pg').toLowerCase();
}

function renderHttpCatalog() {
  const mode = connectionMode();
  const shown = mode === 'ws' || mode === 'http';
  show('httpCatalogCard', shown);
  if (!shown) return;
  const catalog = connectorOf(page.status).catalog || {};
  const phase = plain(catalog.phase) || 'waiting_for_http_settings';
  const degraded = phase === 'offline_cache' || phase === 'unsupported_schema' || phase.endsWith('_error');
  let tone = 'yellow';
  if (catalog.ready === true && catalog.syncing !== true && !degraded) tone = 'green';
  else if (!degraded && plain(catalog.last_error)) tone = 'red';
  const badge = $('httpCatalogBadge');
  badge.textContent = catalogPhases[phase] || phase;
  setTone(badge, tone);
  setText('httpCatalogPath', plain(catalog.path) || 'HTTP_DB\\catalog.sqlite3 в папке данных');
  setText('httpCatalogCounts', `${formatCount(catalog.product_count)} / ${formatCount(catalog.barcode_count)}`);
  setText('httpCatalogRevisions', `${plain(catalog.snapshot_revision) || '—'} / ${plain(catalog.current_revision) || '—'}`);
  setText('httpCatalogSync', lastSync(catalog).at);
  setNotice('httpCatalogError', plain(catalog.last_error), 'red');
}

// ---- Integration packages ----

function extensionConnectionMode(entry) {
  return plain(entry.connection_mode) || connectionMode();
}

async function readExtensions() {
  let answer;
  try {
    answer = await api('/api/extensions');
  } catch (error) {
    $('extensionsList').replaceChildren();
    setNotice('extensionsNotice', `Не удалось получить пакеты интеграции: ${error.message}`, 'red');
    return;
  }
  const all = (Array.isArray(answer.extensions) ? answer.extensions : []).filter((e) => e && typeof e === 'object');
  // An entry without a module belongs to the system's own module, as the manager and the core
  // take it when they look the package up.
  const delivery = all.filter((entry) => (plain(entry.module) || 'scanlume') === 'delivery');
  const entries = delivery.length ? delivery : all;
  const fallback = plain(page.config && page.config.configuration) || (entries[0] ? plain(entries[0].configuration) : '');
  $('extensionsList').replaceChildren(...entries.map((entry) => extensionNode({
    ...entry, configuration: plain(entry.configuration) || fallback,
  })));
  if (entries.length) setNotice('extensionsNotice', '');
  else {
    const configuration = configurationName(plain(page.config && page.config.configuration));
    setNotice('extensionsNotice', `Пакет интеграции для конфигурации${configuration ? ` «${configuration}»` : ''} ещё не опубликован.`, 'yellow');
  }
}

function extensionFile(entry) {
  return plain(entry.original_name) || plain(entry.filename);
}

function extensionTitle(entry) {
  return `Corvel Manager для 1С · ${plain(entry.configuration_title) || configurationName(entry.configuration) || '1С'}`;
}

function installableAutomatically(entry) {
  const size = numberOf(entry.size) || numberOf(entry.size_bytes);
  return extensionFile(entry).toLowerCase().endsWith('.zip') && plain(entry.sha256) !== '' && size > 0;
}

function extensionNode(entry) {
  const file = extensionFile(entry);
  const download = el('button', { type: 'button', className: 'btn', text: 'Скачать' });
  download.addEventListener('click', () => busy(download, 'Скачиваю…', () => downloadExtension(entry)));
  const install = installableAutomatically(entry)
    ? el('button', { type: 'button', className: 'btn btn-primary', text: 'Установить автоматически', onclick: () => openOneCDialog(entry) })
    : el('button', {
      type: 'button', className: 'btn', text: 'Только ручная установка', disabled: true,
      title: 'Автоматическая установка требует ZIP-пакет с MANAGER_INTEGRATION_CONTRACT.json',
    });
  return el('div', { className: 'extension' },
    el('div', {},
      el('div', { className: 'extension-title', text: extensionTitle(entry) }),
      el('div', { className: 'muted', text: [file, plain(entry.version) && `версия ${plain(entry.version)}`].filter(Boolean).join(' · ') })),
    el('div', { className: 'actions' }, download, install));
}

// The download is fetched with the session header and handed to the browser as a file: a plain
// link could not carry the header, and the token never goes into an address.
async function downloadExtension(entry) {
  const params = query({ configuration: plain(entry.configuration), connection_mode: extensionConnectionMode(entry), module: plain(entry.module) });
  let response;
  try {
    response = await fetch(`/api/extensions/download?${params}`, { headers: { [sessionHeader]: sessionToken } });
  } catch (error) {
    throw new ApiError('Локальный Manager API временно недоступен. Повторите действие через несколько секунд', 0, null, '');
  }
  if (!response.ok) {
    let body = null;
    try {
      body = await response.json();
    } catch (error) {
      body = null;
    }
    throw new ApiError(failureText(body, response.status), response.status, body, failureCode(body));
  }
  const blob = await response.blob();
  const disposition = response.headers.get('Content-Disposition') || '';
  const named = /filename\*?=(?:UTF-8'')?"?([^";]+)"?/i.exec(disposition);
  const link = el('a', { href: URL.createObjectURL(blob), download: named ? decodeURIComponent(named[1]) : extensionFile(entry) || 'package' });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 60000);
}

// ---- Wiring ----

async function openSource() {
  const first = !source.opened;
  source.opened = true;
  if (first) readSavedPriceTypes();
  await Promise.all([readSourceBox(), readFields(false), readPriceTypes()]);
}

function setupSource() {
  $('sourceSystem').addEventListener('change', () => {
    const onec = $('sourceSystem').value === 'onec';
    show('sourceConfigurationField', onec);
    if (!onec) $('sourceConfiguration').value = '';
  });
  $('sourceSave').addEventListener('click', (event) => saveSource(event.currentTarget));
  $('sourceCode').addEventListener('click', (event) => createPairingCode(event.currentTarget));
  $('sourceDisconnect').addEventListener('click', (event) => disconnectSource(event.currentTarget));
  $('fieldsAdd').addEventListener('click', () => {
    $('fieldsRows').append(fieldRow({ id: newFieldId(), source_kind: 'product_requisite', scope: 'product' }));
    source.fieldsDirty = true;
    renderFieldsEmpty();
  });
  $('fieldsRows').addEventListener('input', () => { source.fieldsDirty = true; });
  $('fieldsSave').addEventListener('click', (event) => saveFields(event.currentTarget));
  $('priceTypesReload').addEventListener('click', (event) => busy(event.currentTarget, 'Обновляю…', readPriceTypes));
  $('priceTypesSave').addEventListener('click', (event) => savePriceTypes(event.currentTarget));
}

hooks.setup.push(setupSource);
hooks.open.source = openSource;
hooks.startup.push(renderHttpCatalog);
hooks.status.push(() => {
  renderHttpCatalog();
  readExtensions();
});
hooks.refresh.push(async () => {
  if (page.section !== 'source') return;
  await Promise.all([refreshMonitoring(), readFields(true)]);
});
