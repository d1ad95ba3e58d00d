// ---- Device preparation section: tools, device choice, probe, components, preparation jobs,
// app optimisation and diagnostics. Hardware is scanned only while this section is shown. ----

const profileComponents = {
  cc600: ['agent', 'client', 'droidvnc'],
  android_keyboard: ['agent', 'client'],
  mk500: ['mk500_app', 'mk500_updater', 'cerdisp_wince', 'cerhost_windows'],
};
const componentNames = { agent: 'Agent', client: 'Client', droidvnc: 'DroidVNC' };
const loopbackDeviceServer = 'http://127.0.0.1:8096';

const prep = {
  devices: [],
  wince: null,
  winceRead: null,        // the running Windows CE status read, which later requests join
  probe: null,
  probeSeq: 0,
  probeFailed: false,
  profile: 'cc600',
  hardwareAt: 0,
  hardwareRunning: null,  // the running hardware refresh, while one runs
  nameTouched: false,
  packages: [],
  ticked: new Set(),
  logIntro: [],
  fleetSignature: '',
};

const onPrepare = () => page.section === 'prepare';

// ---- Reads ----

async function readDevices() {
  if (!onPrepare()) return;
  try {
    const answer = await api('/api/devices');
    prep.devices = (Array.isArray(answer.devices) ? answer.devices : []).filter((d) => d && plain(d.serial));
  } catch (error) {
    prep.devices = [];
    toast(error.message, 'bad');
  }
  renderReadiness();
}

function readWince(force) {
  if (!onPrepare()) return Promise.resolve(prep.wince);
  if (prep.winceRead) return prep.winceRead;
  prep.winceRead = (async () => {
    try {
      prep.wince = await api(force ? '/api/wince/status?force=1' : '/api/wince/status');
    } catch (error) {
      prep.wince = { connected: false, detail: error.message };
    } finally {
      prep.winceRead = null;
    }
    renderReadiness();
    renderWinceLog();
    return prep.wince;
  })();
  return prep.winceRead;
}

function connectedMk500() {
  const wince = prep.wince;
  const device = wince && wince.device;
  if (!wince || wince.connected !== true || !device || !plain(device.device_id)) return null;
  return device;
}

function hardwareRefresh() {
  if (prep.hardwareRunning) return prep.hardwareRunning;
  prep.hardwareAt = Date.now();
  prep.hardwareRunning = (async () => {
    try {
      await Promise.all([readDevices(), readWince(true), readComponents(false)]);
      fillDeviceChoice();
      announceDevices();
    } finally {
      prep.hardwareRunning = null;
    }
  })();
  return prep.hardwareRunning;
}

function announceDevices() {
  const found = prep.devices.length + (connectedMk500() ? 1 : 0);
  toast(found ? `Найдено терминалов: ${found}` : 'Подключённые терминалы не найдены', found ? 'ok' : 'info');
}

function openPrepare(fromOther) {
  renderGateway();
  renderReadiness();
  if (!prep.hardwareRunning && (fromOther || Date.now() - prep.hardwareAt > 5000)) hardwareRefresh();
}

// ---- Readiness panel and the ADB dialog ----

function renderReadiness() {
  const android = prep.devices.length > 0;
  setTone($('adbDot'), android ? 'green' : 'red');
  setText('adbText', android ? 'Android подключен' : 'Android не подключен');
  const adb = $('adbButton');
  const ready = adbReady();
  adb.textContent = ready ? 'ADB готов' : 'ADB не готов';
  adb.disabled = ready;
  adb.className = `btn ${ready ? 'btn-ok' : 'btn-bad'}`;

  const wince = prep.wince || {};
  const connected = wince.connected === true;
  setTone($('wmdcDot'), connected ? 'green' : 'red');
  setText('wmdcText', connected ? 'MK500 подключён' : 'MK500 не подключён');
  const wmdc = $('wmdcButton');
  if (!wmdc.classList.contains('busy')) {
    const installed = wince.wmdc_installed === true;
    wmdc.textContent = installed ? 'WMDC готов' : 'Установить WMDC';
    wmdc.disabled = installed;
    wmdc.className = `btn ${installed ? 'btn-ok' : ''}`;
  }
}

function adbPathKnown() {
  return plain(page.status && page.status.adb_path) || plain(page.config && page.config.adb_path);
}

function renderAdbNotice() {
  if (adbReady()) setNotice('adbNotice', `ADB готов: ${adbPathKnown()}`, 'green');
  else setNotice('adbNotice', 'ADB не найден: нажмите «Найти автоматически» или укажите путь к adb.exe и сохраните его.', 'red');
}

function openAdbDialog() {
  if (!$('adbPath').value.trim()) $('adbPath').value = adbPathKnown();
  renderAdbNotice();
  openDialog('adbDialog');
}

function centralAddress() {
  const url = plain(connectorOf(page.status).central_url) || plain(page.config && page.config.server_url);
  return url.replace(/\/+$/, '');
}

// The settings every preparation start and name or path save writes first.
async function saveDeviceConfig() {
  const answer = await postJSON('/api/config', {
    adb_path: $('adbPath').value.trim() || adbPathKnown(),
    server_url: centralAddress(),
    device_name: $('deviceName').value.trim(),
  });
  if (answer && typeof answer === 'object' && 'adb_path' in answer) page.config = answer;
  return answer;
}

// ---- Device choice and name ----

function adbLabel(device) {
  const model = plain(device.model) || plain(device.device) || 'Android';
  return `${model} · ${plain(device.serial)} · ${plain(device.state) || 'device'}`;
}

function fillDeviceChoice() {
  const select = $('deviceSelect');
  const previous = select.value;
  const options = prep.devices.map((device) => el('option', { value: plain(device.serial), text: adbLabel(device) }));
  const mk500 = connectedMk500();
  if (mk500) {
    options.push(el('option', { value: `wince:${plain(mk500.device_id)}`, text: `${plain(mk500.device_name) || 'Zebra MK500'} · ${plain(mk500.device_id)} · подключён по USB` }));
  }
  const values = options.map((option) => option.value);
  select.replaceChildren(el('option', { value: '', text: options.length ? '— выберите устройство —' : 'Устройства не найдены' }), ...options);
  let chosen = values.includes(previous) ? previous : '';
  if (values.length === 1) chosen = values[0];
  select.value = chosen;
  select.disabled = options.length === 0;
  if (chosen !== previous) chooseDevice();
}

function chosenValue() {
  return $('deviceSelect').value;
}

function chosenAdbDevice() {
  const value = chosenValue();
  if (!value || value.startsWith('wince:')) return null;
  return prep.devices.find((device) => plain(device.serial) === value) || null;
}

function fillName(value, fallback) {
  const field = $('deviceName');
  if (document.activeElement === field || prep.nameTouched) return;
  field.value = plain(value) || fallback || '';
}

function isCc600(device) {
  return ['model', 'product', 'device', 'transport_id'].some((key) => plain(device[key]).toLowerCase().includes('cc600'));
}

function chooseDevice() {
  prep.probe = null;
  prep.probeSeq += 1;
  prep.probeFailed = false;
  const value = chosenValue();
  if (!value) {
    prep.nameTouched = false;
    $('deviceName').value = '';
    setStartButton('Подготовить устройство', true);
    setText('probeMessage', 'Выберите подключённое устройство.');
    return;
  }
  if (value.startsWith('wince:')) {
    applyProfile('mk500', false);
    fillName(connectedMk500() && connectedMk500().device_name, 'MK500');
    return;
  }
  const device = chosenAdbDevice();
  let profile = 'cc600';
  if (!isCc600(device) && prep.profile === 'android_keyboard') profile = 'android_keyboard';
  applyProfile(profile, false);
  probeDevice();
}

// ---- Profiles ----

function applyProfile(profile, probeAgain) {
  prep.profile = profile;
  for (const card of document.querySelectorAll('#profileCards .profile')) {
    const chosen = card.dataset.profile === profile;
    card.classList.toggle('chosen', chosen);
    card.querySelector('input').checked = chosen;
  }
  const mk500 = profile === 'mk500';
  show('androidCard', !mk500);
  show('winceCard', mk500);
  show('keyboardNote', profile === 'android_keyboard');
  renderComponents();
  if (mk500) readWince(false);
  else if (probeAgain && chosenAdbDevice()) probeDevice();
}

// ---- Probe ----

function setStartButton(label, disabled, tone) {
  const button = $('prepareStart');
  button.replaceChildren(label);
  button.disabled = disabled;
  button.className = `btn ${tone === 'red' ? 'btn-bad' : 'btn-primary'}`;
}

function installedComponents(probe) {
  const versions = probe.versions && typeof probe.versions === 'object' ? probe.versions : {};
  const found = Object.entries(versions).filter(([, value]) => plain(value))
    .map(([key, value]) => `${componentNames[key] || key} ${plain(value)}`);
  return found.length ? found.join(', ') : 'компоненты не найдены';
}

async function probeDevice() {
  if (!onPrepare()) return;
  const device = chosenAdbDevice();
  if (!device) {
    setStartButton('Подготовить устройство', true);
    setText('probeMessage', 'Выберите подключённое устройство.');
    return;
  }
  const serial = plain(device.serial);
  prep.probeSeq += 1;
  const seq = prep.probeSeq;
  prep.probeFailed = false;
  setStartButton('Проверка устройства…', true);
  try {
    const status = await api(`/api/device/status?${query({ serial })}`);
    if (seq === prep.probeSeq) fillName(status.device && status.device.name, plain(device.model) || serial);
  } catch (error) {
    if (seq === prep.probeSeq) fillName('', plain(device.model) || serial);
  }
  let probe;
  try {
    const answer = await api(`/api/device/probe-v2?${query({ serial, profile: prep.profile })}`);
    if (seq !== prep.probeSeq) return;
    if (!answer.probe || typeof answer.probe !== 'object') throw new ApiError('пустой ответ проверки', 200, answer, '');
    probe = answer.probe;
  } catch (error) {
    if (seq !== prep.probeSeq) return;
    prep.probeFailed = true;
    setStartButton('Повторить проверку', false, 'red');
    setText('probeMessage', `Не удалось проверить устройство: ${error.message}`);
    return;
  }
  prep.probe = probe;
  fillName(probe.device_name, plain(device.model) || serial);
  const installed = installedComponents(probe);
  let message;
  if (probe.prepared === true && probe.up_to_date === true) {
    setStartButton('Повторить подготовку', false);
    message = `Устройство подготовлено: ${installed}. Bootstrap и авторизацию можно повторить без переустановки актуальных пакетов.`;
  } else if (probe.prepared === true) {
    const needs = (Array.isArray(probe.needs_update) ? probe.needs_update : []).map((key) => componentNames[key] || key);
    setStartButton('Обновить компоненты', false);
    message = `Устройство подготовлено: ${installed}. Требуют обновления: ${needs.join(', ')}.`;
  } else {
    setStartButton('Подготовить устройство', false);
    message = `Первичная подготовка. Найдено: ${installed}.`;
  }
  const warnings = (Array.isArray(probe.warnings) ? probe.warnings : []).map(String).filter(Boolean);
  if (warnings.length) message += ` Предупреждение: ${warnings.join('; ')}`;
  setText('probeMessage', message);
}

// ---- Saving the name ----

async function saveDeviceName(button) {
  const name = $('deviceName').value.trim();
  const value = chosenValue();
  if (!value || !name) {
    toast('Выберите устройство и введите название', 'bad');
    return;
  }
  await busy(button, 'Сохраняю…', async () => {
    if (value.startsWith('wince:')) {
      const answer = await postJSON('/api/wince/name', { name });
      prep.nameTouched = false;
      toast(plain(answer.message) || 'Название сохранено');
      await readWince(true);
      fillDeviceChoice();
      return;
    }
    const answer = await postJSON('/api/device/name', { serial: value, name });
    prep.nameTouched = false;
    $('deviceName').value = plain(answer.name) || name;
    await saveDeviceConfig();
    toast(plain(answer.message) || 'Название сохранено', answer.central_sync === false ? 'info' : 'ok');
    setTimeout(async () => {
      await readStatus();
      await readFleet();
    }, 500);
  });
}

// ---- Components ----

async function readComponents(force) {
  try {
    prep.components = await api(force ? '/api/components?force=1' : '/api/components');
    prep.componentsError = '';
  } catch (error) {
    prep.components = null;
    prep.componentsError = error.message;
  }
  renderComponents();
}

function componentStateCell(textValue, tone) {
  return el('td', {}, el('span', { className: `badge ${tone}`, text: textValue }));
}

function renderComponents() {
  const badge = $('componentsBadge');
  const rows = $('componentsRows');
  if (prep.componentsError) {
    badge.textContent = 'ошибка';
    badge.title = '';
    setTone(badge, 'red');
    rows.replaceChildren(el('tr', {}, el('td', { colspan: '5', className: 'text-red', text: prep.componentsError })));
    show('componentsNote', false);
    return;
  }
  const catalog = prep.components;
  if (!catalog) return;
  const server = catalog.catalog_source === 'server';
  const catalogVersion = plain(catalog.catalog_version);
  badge.textContent = server ? `сервер ${catalogVersion}` : `локальный резерв ${catalogVersion.replace(/^local-v/, 'v')}`;
  badge.title = server ? plain(catalog.server_url) : plain(catalog.catalog_error);
  setTone(badge, server ? 'green' : 'yellow');
  if (!$('componentsNote').classList.contains('text-green') || !server) {
    setText('componentsNote', server ? '' : 'Центральный каталог недоступен: показаны локальные пакеты.');
    $('componentsNote').className = 'muted';
    show('componentsNote', !server);
  }
  const byKey = new Map((Array.isArray(catalog.components) ? catalog.components : []).map((c) => [plain(c.key), c]));
  rows.replaceChildren(...profileComponents[prep.profile].filter((key) => byKey.has(key)).map((key) => {
    const component = byKey.get(key);
    const available = component.available === true;
    const sync = el('button', { type: 'button', className: 'btn', text: 'Актуализировать', disabled: !available });
    sync.addEventListener('click', () => syncComponents(sync, [key]));
    return el('tr', { dataset: { key } },
      el('td', { text: plain(component.label) || key }),
      el('td', { text: formatBytes(component.size) }),
      server
        ? componentStateCell(available ? plain(component.version) : 'не загружен', available ? 'green' : 'red')
        : el('td', { className: 'muted', text: '—' }),
      componentStateCell(component.local_ok === true ? 'актуален' : 'требует обновления', component.local_ok === true ? 'green' : 'yellow'),
      el('td', {}, sync));
  }));
}

async function syncComponents(button, keys) {
  await busy(button, 'Актуализирую…', async () => {
    const answer = await postJSON('/api/components/sync', { keys });
    const note = $('componentsNote');
    note.textContent = (Array.isArray(answer.logs) ? answer.logs.map(String) : []).join(' · ') || 'Компоненты актуальны';
    note.className = 'text-green';
    note.hidden = false;
    await readComponents(false);
  }, (error) => {
    const note = $('componentsNote');
    note.textContent = `Ошибка актуализации: ${error.message}`;
    note.className = 'text-red';
    note.hidden = false;
  });
}

// ---- Preparation jobs ----

function timeNow() {
  return new Date().toLocaleTimeString('ru-RU');
}

function renderPrepareLog(lines) {
  const log = $('prepareLog');
  log.textContent = [...prep.logIntro, ...lines].join('\n');
  log.hidden = false;
  log.scrollTop = log.scrollHeight;
}

function appendPrepareLog(line) {
  prep.logIntro.push(line);
  renderPrepareLog([]);
}

async function startAndroidPreparation(button) {
  if (prep.probeFailed) {
    probeDevice();
    return;
  }
  const device = chosenAdbDevice();
  if (!device) {
    toast('Выберите подключённое устройство', 'bad');
    return;
  }
  const serial = plain(device.serial);
  const label = button.textContent;
  const cc600 = prep.profile === 'cc600';
  prep.logIntro = [
    `[${timeNow()}] Нажата кнопка «${label}»`,
    `Устройство: ${serial}, профиль: ${prep.profile}`,
    'Обращаюсь к локальному API Manager…',
  ];
  renderPrepareLog([]);
  button.disabled = true;
  button.replaceChildren(el('span', { className: 'spinner', 'aria-hidden': 'true' }),
    prep.probe && prep.probe.prepared === true ? 'Идёт обновление…' : 'Идёт подготовка…');
  try {
    await saveDeviceConfig();
    const answer = await postJSON('/api/install-v2', {
      serial,
      profile: prep.profile,
      server_url: (plain(connectorOf(page.status).device_server_url) || loopbackDeviceServer).replace(/\/+$/, ''),
      device_name: $('deviceName').value.trim(),
      install_agent: true,
      install_client: true,
      install_vnc: cc600,
      set_device_owner: cc600,
      configure_datawedge: cc600,
      apply_recommended: cc600,
      reboot: true,
    });
    const jobId = plain(answer.job_id);
    if (!jobId) throw new ApiError('локальный Manager API не вернул job_id', 200, answer, '');
    appendPrepareLog(`Задача создана: ${jobId}`);
    page.jobId = jobId;
    pollPreparation(jobId, 'android');
  } catch (error) {
    appendPrepareLog(`ОШИБКА запуска подготовки: ${error.message}`);
    setStartButton('Повторить подготовку', false, 'red');
  }
}

async function startMk500Preparation(button) {
  const mk500 = connectedMk500();
  if (!mk500 || chosenValue() !== `wince:${plain(mk500.device_id)}`) {
    toast('Для подготовки подключите и выберите MK500 по USB/WMDC. Подготовка устройства, найденного только по LAN, запрещена.', 'bad');
    return;
  }
  const log = $('winceJobLog');
  const lines = [`[${timeNow()}] Проверяю и загружаю актуальные компоненты Windows CE…`];
  const write = (extra = []) => {
    log.textContent = [...lines, ...extra].join('\n');
    log.hidden = false;
    log.scrollTop = log.scrollHeight;
  };
  write();
  button.disabled = true;
  try {
    await postJSON('/api/components/sync', { keys: ['mk500_app', 'mk500_updater', 'cerdisp_wince'] });
    lines.push('Запускаю подготовку MK500…');
    write();
    const answer = await postJSON('/api/wince/deploy', { device_name: $('deviceName').value.trim() || 'MK500' });
    const jobId = plain(answer.job_id);
    if (!jobId) throw new ApiError('локальный Manager API не вернул job_id', 200, answer, '');
    lines.push(`Задача создана: ${jobId}`);
    write();
    page.jobId = jobId;
    pollPreparation(jobId, 'mk500', write);
  } catch (error) {
    button.disabled = false;
    toast(error.message, 'bad');
  }
}

async function pollPreparation(jobId, kind, write) {
  const render = kind === 'android' ? renderPrepareLog : write;
  let job;
  try {
    const answer = await api(`/api/job?${query({ id: jobId })}`);
    job = answer.job || {};
  } catch (error) {
    page.jobId = '';
    if (kind === 'android') {
      appendPrepareLog(`ОШИБКА чтения журнала задачи: ${error.message}`);
      probeDevice();
    } else {
      $('winceStart').disabled = false;
      toast(error.message, 'bad');
    }
    return;
  }
  render(jobLogText(job).split('\n').filter(Boolean));
  if (job.Done !== true) {
    setTimeout(() => pollPreparation(jobId, kind, write), 1200);
    return;
  }
  page.jobId = '';
  if (kind === 'android') {
    toast(job.OK === true ? 'Подготовка устройства завершена' : `Подготовка завершилась ошибкой: ${plain(job.Error)}`, job.OK === true ? 'ok' : 'bad');
    await readStatus();
    await readDevices();
    announceDevices();
    await readFleet();
    fillDeviceChoice();
    probeDevice();
    return;
  }
  $('winceStart').disabled = false;
  if (job.OK !== true) {
    toast('Ошибка подготовки MK500', 'bad');
    return;
  }
  try {
    await postJSON('/api/config', { device_name: $('deviceName').value.trim() });
    await readStatus();
    await readFleet();
    await readWince(true);
    fillDeviceChoice();
    toast('MK500 подготовлен и сохранён в списке Manager');
  } catch (error) {
    toast(error.message, 'bad');
  }
}

// ---- Windows CE card ----

function renderGateway() {
  const connector = connectorOf(page.status);
  const parts = [];
  const server = plain(connector.device_server_url);
  parts.push(server && server !== loopbackDeviceServer ? `Шлюз MK500: ${server}` : 'LAN-адрес Connector для MK500 ещё не определён');
  const gateway = connector.wince_gateway && typeof connector.wince_gateway === 'object' ? connector.wince_gateway : {};
  if (plain(gateway.central_url)) parts.push(`Server: ${plain(gateway.central_url)}`);
  if (plain(gateway.last_request_at)) parts.push(`последний запрос ${formatMoment(gateway.last_request_at)}, HTTP ${plain(gateway.last_status)}`);
  else parts.push('MK500 ещё не обращался к шлюзу');
  if (plain(gateway.last_error)) parts.push(`ошибка: ${plain(gateway.last_error)}`);
  setText('winceGateway', parts.join(' · '));
}

function renderWinceLog() {
  const wince = prep.wince || {};
  const device = connectedMk500();
  const lines = [];
  if (device) {
    lines.push(`Устройство: ${plain(device.device_id)}`);
    lines.push(`Приложение: ${plain(device.app_version) || 'не установлено'}`);
    lines.push(`Агент обновления: ${plain(device.updater_version) || 'не установлен'}`);
    lines.push(`Удалённый экран (CERDISP): ${device.cerdisp_present === true ? 'есть' : 'нет'}`);
    lines.push(`Автозапуск агента: ${device.agent_autostart === true ? 'да' : 'нет'}`);
    if (wince.activation_pending === true || device.activation_pending === true) {
      lines.push('Подготовлен, ожидает первого heartbeat через локальный шлюз');
    }
    if (plain(device.agent_log_tail)) lines.push('Журнал агента:', String(device.agent_log_tail));
  }
  if (plain(wince.detail)) lines.push(plain(wince.detail));
  setText('winceLog', lines.join('\n'));
}

// ---- App optimisation ----

function requireSerial() {
  const device = chosenAdbDevice();
  if (!device) {
    toast('Выберите подключённое устройство', 'bad');
    return '';
  }
  return plain(device.serial);
}

function appsLog(lines) {
  const log = $('appsLog');
  log.textContent = lines.filter(Boolean).join('\n');
  log.hidden = false;
}

function renderApps() {
  const search = $('appsSearch').value.trim().toLowerCase();
  const shown = prep.packages.filter((app) => !search ||
    plain(app.name).toLowerCase().includes(search) || plain(app.description).toLowerCase().includes(search));
  $('appsRows').replaceChildren(...shown.map((app) => {
    const name = plain(app.name);
    const box = el('input', { type: 'checkbox', disabled: app.protected === true, 'aria-label': name });
    box.checked = prep.ticked.has(name);
    box.addEventListener('change', () => {
      if (box.checked) prep.ticked.add(name);
      else prep.ticked.delete(name);
    });
    let state = app.enabled === true ? 'включено' : 'выключено';
    if (app.removed === true) state = 'скрыто с устройства';
    return el('tr', { dataset: { name } },
      el('td', {}, box),
      el('td', {},
        el('div', {}, plain(app.description) || 'без описания',
          app.recommended === true ? el('span', { className: 'badge yellow', text: 'рекомендуется скрыть' }) : null,
          app.protected === true ? el('span', { className: 'badge green', text: 'защищено' }) : null),
        el('div', { className: 'app-name', text: name })),
      el('td', { text: state }),
      el('td', { text: app.system === true ? 'системное' : 'пользовательское' }));
  }));
}

async function readApps() {
  const serial = requireSerial();
  if (!serial) return;
  const answer = await api(`/api/packages?${query({ serial })}`);
  prep.packages = (Array.isArray(answer.packages) ? answer.packages : []).filter((p) => p && plain(p.name));
  const names = new Set(prep.packages.map((app) => plain(app.name)));
  for (const name of Array.from(prep.ticked)) if (!names.has(name)) prep.ticked.delete(name);
  renderApps();
  const hidden = prep.packages.filter((app) => app.removed === true).length;
  appsLog([`Приложений: ${prep.packages.length}, скрыто для пользователя 0: ${hidden}. Скрытые приложения можно вернуть здесь.`]);
}

function tickRecommended() {
  prep.ticked = new Set(prep.packages
    .filter((app) => app.recommended === true && app.enabled === true && app.protected !== true)
    .map((app) => plain(app.name)));
  renderApps();
}

function logsOf(body) {
  return body && Array.isArray(body.logs) ? body.logs.map(String) : [];
}

async function applyApps(button, action) {
  const serial = requireSerial();
  if (!serial) return;
  const packages = prep.packages.map((app) => plain(app.name)).filter((name) => prep.ticked.has(name));
  if (!packages.length) {
    toast('Отметьте приложения в списке', 'bad');
    return;
  }
  const question = action === 'disable' ? `Скрыть выбранные приложения (${packages.length})?` : `Вернуть выбранные приложения (${packages.length})?`;
  if (!window.confirm(question)) return;
  await busy(button, 'Применяю…', async () => {
    const answer = await postJSON('/api/packages/apply', { serial, action, packages });
    appsLog([...logsOf(answer), plain(answer.backup) && `Снимок: ${plain(answer.backup)}`]);
    await readApps();
  }, (error) => {
    appsLog([...logsOf(error.body), error.message]);
    toast(error.message, 'bad');
  });
}

function snapshotBody(serial) {
  return { serial, device_name: $('deviceName').value.trim() || 'Устройство' };
}

async function snapshotApps(button) {
  const serial = requireSerial();
  if (!serial) return;
  await busy(button, 'Сохраняю снимок…', async () => {
    const answer = await postJSON('/api/packages/snapshot', snapshotBody(serial));
    appsLog([`Снимок сохранён: ${plain(answer.backup)}`]);
  });
}

async function restoreApps(button) {
  const serial = requireSerial();
  if (!serial) return;
  if (!window.confirm('Восстановить приложения устройства по сохранённому снимку?')) return;
  await busy(button, 'Восстанавливаю…', async () => {
    const answer = await postJSON('/api/packages/restore', snapshotBody(serial));
    appsLog([...logsOf(answer), plain(answer.backup) && `Снимок: ${plain(answer.backup)}`]);
    await readApps();
  }, (error) => {
    appsLog([...logsOf(error.body), error.message]);
    toast(error.message, 'bad');
  });
}

async function collectDiagnostics(button) {
  const serial = requireSerial();
  if (!serial) return;
  await busy(button, 'Собираю…', async () => {
    const answer = await api(`/api/diagnostics?${query({ serial })}`);
    setText('diagText', String(answer.text === undefined || answer.text === null ? '' : answer.text));
    show('diagText', true);
  });
}

// ---- Wiring ----

function fleetSignature() {
  const device = chosenAdbDevice();
  const fleet = page.fleet && Array.isArray(page.fleet.devices) ? page.fleet.devices : [];
  if (!device) return '';
  const serial = plain(device.serial);
  return JSON.stringify(fleet.filter((record) => record && (plain(record.hardware_id) === serial || plain(record.device_id) === serial)));
}

async function refreshPrepare() {
  fillDeviceChoice();
  applyProfileCards();
  if (!chosenValue()) return;
  await readComponents(false);
  const signature = fleetSignature();
  if (signature !== prep.fleetSignature) {
    prep.fleetSignature = signature;
    if (onPrepare() && chosenAdbDevice() && !page.jobId) probeDevice();
  }
}

function applyProfileCards() {
  for (const card of document.querySelectorAll('#profileCards .profile')) {
    card.classList.toggle('chosen', card.dataset.profile === prep.profile);
    card.querySelector('input').checked = card.dataset.profile === prep.profile;
  }
}

function setupPrepare() {
  $('adbButton').addEventListener('click', openAdbDialog);
  $('wmdcButton').addEventListener('click', (event) => busy(event.currentTarget, 'Устанавливаю…', async () => {
    await postJSON('/api/components/sync', { keys: ['wmdc_x64', 'wmdc_drv_amd64', 'wmdc_drv_x86'] });
    const answer = await postJSON('/api/wince/install-wmdc', {});
    toast(plain(answer.message) || 'Установка WMDC запущена');
    setTimeout(() => readWince(true), 1500);
  }));
  $('adbInstall').addEventListener('click', (event) => busy(event.currentTarget, 'Устанавливаю…', async () => {
    const answer = await postJSON('/api/adb/install', {});
    $('adbPath').value = plain(answer.path);
    setNotice('adbNotice', plain(answer.message) || `ADB установлен: ${plain(answer.path)}`, 'green');
    page.config = await api('/api/config');
    await readStatus();
    renderReadiness();
  }, (error) => setNotice('adbNotice', `Ошибка установки ADB: ${error.message}`, 'red')));
  $('adbDetect').addEventListener('click', (event) => busy(event.currentTarget, 'Ищу…', async () => {
    const answer = await postJSON('/api/adb/detect', {});
    $('adbPath').value = plain(answer.path);
    toast(`ADB найден: ${plain(answer.path)}`);
    await readStatus();
    renderReadiness();
    closeDialog('adbDialog');
  }));
  $('adbSave').addEventListener('click', (event) => busy(event.currentTarget, 'Сохраняю…', async () => {
    await saveDeviceConfig();
    toast('Путь к ADB сохранён');
    await readStatus();
    renderReadiness();
    closeDialog('adbDialog');
  }));
  $('findDevices').addEventListener('click', (event) => busy(event.currentTarget, 'Ищу…', async () => {
    // A scan that began before this click may predate a new ADB path: it ends first, then the
    // asked-for scan runs, so one scan still runs at a time.
    if (prep.hardwareRunning) await prep.hardwareRunning;
    prep.hardwareAt = 0;
    await hardwareRefresh();
  }));
  for (const radio of document.querySelectorAll('#profileCards input')) {
    radio.addEventListener('change', () => applyProfile(radio.value, true));
  }
  $('deviceSelect').addEventListener('change', () => {
    prep.nameTouched = false;
    chooseDevice();
  });
  $('deviceName').addEventListener('input', () => { prep.nameTouched = true; });
  $('saveName').addEventListener('click', (event) => saveDeviceName(event.currentTarget));
  $('componentsCheck').addEventListener('click', (event) => busy(event.currentTarget, 'Проверяю…', () => readComponents(true)));
  $('componentsSyncAll').addEventListener('click', (event) => syncComponents(event.currentTarget, []));
  $('prepareStart').addEventListener('click', (event) => startAndroidPreparation(event.currentTarget));
  $('winceStart').addEventListener('click', (event) => startMk500Preparation(event.currentTarget));
  $('appsRead').addEventListener('click', (event) => busy(event.currentTarget, 'Считываю…', readApps));
  $('appsSearch').addEventListener('input', renderApps);
  $('appsRecommended').addEventListener('click', tickRecommended);
  $('appsHide').addEventListener('click', (event) => applyApps(event.currentTarget, 'disable'));
  $('appsReturn').addEventListener('click', (event) => applyApps(event.currentTarget, 'enable'));
  $('appsSnapshot').addEventListener('click', (event) => snapshotApps(event.currentTarget));
  $('appsRestore').addEventListener('click', (event) => restoreApps(event.currentTarget));
  $('diagRun').addEventListener('click', (event) => collectDiagnostics(event.currentTarget));
}

hooks.setup.push(setupPrepare);
hooks.open.prepare = openPrepare;
hooks.startup.push(fillDeviceChoice);
hooks.profile.push(() => applyProfile(prep.profile, false));
hooks.status.push(() => {
  renderGateway();
  renderReadiness();
});
hooks.refresh.push(refreshPrepare);
