// ---- Home: status panels, terminal table, renaming, event log ----

// ADB counts as ready when it works at the path the configuration holds.
function adbReady() {
  const status = page.status || {};
  const configured = plain(page.config && page.config.adb_path);
  const reported = plain(status.adb_path);
  return status.adb_ok === true && configured !== '' && (reported === '' || reported === configured);
}

async function readStatus() {
  try {
    page.status = await api('/api/status');
  } catch (error) {
    setTone($('centralDot'), 'red');
    setText('centralLabel', 'Ошибка получения состояния');
    toast(error.message, 'bad');
    return null;
  }
  renderStatus(page.status);
  for (const hook of hooks.status) hook(page.status);
  if (!adbReady() && !page.adbDetectTried) {
    page.adbDetectTried = true;
    readOrNull('/api/adb/detect', { method: 'POST' });
    setTimeout(readStatus, 300);
  }
  return page.status;
}

function connectorOf(status) {
  return (status && status.connector) || {};
}

function renderStatus(status) {
  const connector = connectorOf(status);
  renderStoreBrand(connector);
  renderCentral(connector);
  renderLocal(status, connector);
  if (!page.fleetSeen) renderTerminals(Array.isArray(connector.devices) ? connector.devices : []);
  const showError = plain(connector.devices_error) !== '' && !(Array.isArray(connector.devices) && connector.devices.length);
  setNotice('devicesError', showError ? plain(connector.devices_error) : '', 'red');
}

function renderStoreBrand(connector) {
  const name = plain(connector.store_name);
  setText('storeName', name);
  show('storeName', name !== '');
  const logo = $('storeLogo');
  const url = plain(connector.store_logo_url);
  if (!url) {
    logo.hidden = true;
    logo.removeAttribute('src');
  } else if (logo.getAttribute('src') !== url) {
    logo.hidden = false;
    logo.src = url;
  }
}

function centralNotice(connector) {
  if (connector.state === 'yellow') return '';
  if (connector.connection_reason === 'disabled_by_admin') return 'Прайс-сервис отключён администратором на центральном сервере.';
  if (connector.connection_reason === 'deleted_on_server') return 'Подключение удалено на центральном сервере: нужен новый код подключения Connector.';
  if (connector.state === 'red') return 'Нет рабочего соединения с центральным сервером.';
  return '';
}

function renderCentral(connector) {
  const tone = connector.state === 'green' ? 'green' : connector.state === 'yellow' ? 'yellow' : 'red';
  setTone($('centralDot'), tone);
  setText('centralLabel', plain(connector.label) || 'нет данных');
  setText('centralUrl', plain(connector.central_url) || 'не задан');
  const last = numberOf(connector.last_sync_at);
  setText('centralSync', last ? `${formatUnix(last)} (${formatDuration(connector.last_sync_age_sec)} назад)` : 'ещё не было');
  setNotice('centralNotice', centralNotice(connector), 'red');
}

// ---- Local address: the address terminals on the store's network are most likely to reach ----

const neverChosen = new Set(['127.0.0.1', 'localhost', '::1', '[::1]']);

function ipv4Parts(host) {
  const match = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(host);
  if (!match) return null;
  const parts = match.slice(1).map(Number);
  return parts.every((part) => part <= 255) ? parts : null;
}

function hostOf(url) {
  try {
    return new URL(url).hostname;
  } catch (error) {
    return null;
  }
}

function addressScore(url, centralNet) {
  const host = hostOf(url);
  if (!host || neverChosen.has(host)) return 0;
  const parts = ipv4Parts(host);
  if (parts && parts[0] === 169 && parts[1] === 254) return 0;
  if (parts && centralNet && parts.slice(0, 3).join('.') === centralNet) return 100;
  if (parts && parts[0] === 192 && parts[1] === 168) return 60;
  if (parts && parts[0] === 10) return 50;
  if (parts && parts[0] === 172 && parts[1] >= 16 && parts[1] <= 31) return 40;
  return 1;
}

function bestLocalAddress(urls, centralUrl) {
  const list = Array.isArray(urls) ? urls.map((url) => String(url)) : [];
  const centralParts = ipv4Parts(hostOf(plain(centralUrl)) || '');
  const centralNet = centralParts ? centralParts.slice(0, 3).join('.') : '';
  let best = '';
  let bestScore = 0;
  for (const url of list) {
    const score = addressScore(url, centralNet);
    if (score > bestScore) {
      best = url;
      bestScore = score;
    }
  }
  return best || list[0] || '—';
}

function renderLocal(status, connector) {
  const active = status.service === 'работает' && connector.reachable === true;
  setTone($('serviceDot'), active ? 'green' : 'red');
  setText('serviceText', active ? 'работает' : 'не работает');
  setText('localAddress', bestLocalAddress(connector.local_urls, connector.central_url));

  const hub = status.data_hub || {};
  const source = hub.source || {};
  const catalog = hub.catalog || {};
  let catalogText = 'Не настроен';
  let catalogTone = 'red';
  if (source.adapter === 'store_gateway' && source.status !== 'disconnected') {
    if (catalog.ready === true) {
      catalogText = `Готов · ${formatCount(catalog.product_count)} товаров`;
      catalogTone = 'green';
    } else {
      catalogText = 'Ожидает синхронизации';
      catalogTone = 'yellow';
    }
  } else if (connector.local_source_credentials_configured === true) {
    catalogText = 'Legacy настроен';
    catalogTone = 'yellow';
  }
  setTone($('catalogDot'), catalogTone);
  setText('catalogText', catalogText);

  const relay = (status.relay && status.relay.state) || {};
  if (relay.connected === true) {
    const parts = ['активен'];
    const rss = Math.round(numberOf(relay.rss_bytes) / 1048576);
    const heap = Math.round(numberOf(relay.heap_alloc_bytes) / 1048576);
    if (rss) parts.push(`RSS ${rss} МБ`);
    if (heap) parts.push(`heap ${heap} МБ`);
    parts.push(`сессий: ${numberOf(relay.sessions)}`);
    setTone($('relayDot'), 'green');
    setText('relayText', parts.join(' · '));
  } else {
    setTone($('relayDot'), 'red');
    setText('relayText', 'не активен');
  }
}

// ---- Terminal table ----

async function readFleet() {
  try {
    page.fleet = await api('/api/fleet/status');
    page.fleetSeen = true;
    renderTerminals(Array.isArray(page.fleet.devices) ? page.fleet.devices : []);
  } catch (error) {
    page.fleet = null;
    renderTerminals([]);
  }
  return page.fleet;
}

function deviceTypeLabel(type) {
  const lowered = plain(type).toLowerCase();
  if (lowered.includes('cc600')) return 'CC600';
  if (lowered.includes('mk500') || lowered.includes('wince')) return 'MK500';
  if (lowered.includes('android')) return 'Android';
  return plain(type) || '—';
}

const tokenStates = new Set(['', 'token_rejected', 'credentials_missing', 'server_not_configured']);

function needsToken(device) {
  return device.pending !== true && device.online === true &&
    numberOf(device.agent_version_code) >= 2900 && device.agent_token_set === false &&
    tokenStates.has(plain(device.auth_state));
}

function terminalRow(device) {
  const id = plain(device.device_id);
  return {
    device,
    id,
    name: plain(device.name) || id,
    type: deviceTypeLabel(device.device_type),
    version: plain(device.app_version),
    online: device.online === true,
    pending: device.pending === true,
    token: needsToken(device),
    onlineMinutes: Math.floor(numberOf(device.online_age_sec) / 60),
    offlineMinutes: device.age_sec === undefined || device.age_sec === null ? -1 : Math.floor(numberOf(device.age_sec) / 60),
    ip: plain(device.ip) || '—',
  };
}

const russianOrder = new Intl.Collator('ru');

function sortRows(rows) {
  return rows.sort((a, b) => {
    if (a.online !== b.online) return a.online ? -1 : 1;
    if (a.online) {
      const byAge = numberOf(a.device.online_age_sec) - numberOf(b.device.online_age_sec);
      if (byAge) return byAge;
    }
    return russianOrder.compare(a.name, b.name);
  });
}

let terminalSignature = null;

function renderTerminals(devices) {
  const rows = sortRows(devices.filter((d) => d && typeof d === 'object').map(terminalRow));
  const online = rows.filter((row) => row.online).length;
  const summary = $('terminalSummary');
  summary.textContent = rows.length ? `Терминалов: ${rows.length} · в сети: ${online}` : 'Терминалов нет';
  setTone(summary, rows.length && online ? 'green' : null);
  // Counts the table's updates, drawn or found unchanged, for whoever waits on one.
  summary.dataset.updates = String(numberOf(summary.dataset.updates) + 1);

  const signature = JSON.stringify(rows.map((row) => [row.id, row.name, row.type, row.version, row.online,
    row.pending, row.token, row.onlineMinutes, row.offlineMinutes, row.ip]));
  if (signature === terminalSignature) return;
  terminalSignature = signature;
  $('terminalRows').replaceChildren(...rows.map(terminalRowNode));
}

function stateBadge(row) {
  if (row.pending) return el('span', { className: 'badge yellow', text: 'Найден в сети · сетевая проверка подтверждена' });
  if (row.token) return el('span', { className: 'badge yellow', text: 'Нужен токен Agent' });
  if (row.online) return el('span', { className: 'badge green', text: `В сети ${formatDuration(row.device.online_age_sec)}` });
  const since = row.offlineMinutes >= 0 ? `Нет ответа ${formatDuration(row.device.age_sec)}` : 'Не в сети';
  return el('span', { className: 'badge red', text: since });
}

function terminalRowNode(row) {
  const nameCell = el('td', {},
    el('div', { className: 'terminal-name' },
      el('span', { className: 'terminal-title', title: row.id, text: row.name }),
      row.pending ? null : el('button', {
        type: 'button', className: 'btn rename-button', text: 'Переименовать',
        onclick: () => openRename(row),
      })),
    row.name !== row.id ? el('div', { className: 'terminal-id', text: row.id }) : null);
  const typeText = row.version ? `${row.type} · ${row.version}` : row.type;
  return el('tr', { dataset: { deviceId: row.id } },
    nameCell,
    el('td', { text: typeText }),
    el('td', {}, stateBadge(row)),
    el('td', { text: row.ip }));
}

// ---- Renaming a terminal ----

let renameTarget = null;

function openRename(row) {
  renameTarget = { id: row.id, type: plain(row.device.device_type) };
  setText('renameTarget', row.id);
  setNotice('renameNotice', '');
  const input = $('renameInput');
  input.value = row.name.slice(0, 80);
  openDialog('renameDialog');
  input.focus();
  input.select();
}

async function saveRename() {
  const name = $('renameInput').value.trim();
  if (!renameTarget || !renameTarget.id) {
    setNotice('renameNotice', 'Не выбран терминал.', 'red');
    return;
  }
  if (!name) {
    setNotice('renameNotice', 'Введите название терминала.', 'red');
    return;
  }
  await busy($('renameSave'), 'Сохраняю…', async () => {
    const answer = await postJSON('/api/device/rename-network', { device_id: renameTarget.id, device_type: renameTarget.type, name });
    const message = plain(answer.message) || 'Название сохранено';
    setNotice('renameNotice', message, 'green');
    await readFleet();
    closeDialog('renameDialog');
    toast(message);
  }, (error) => setNotice('renameNotice', `Ошибка: ${error.message}`, 'red'));
}

function setupHome() {
  $('renameSave').addEventListener('click', saveRename);
  $('renameInput').addEventListener('keydown', (event) => {
    if (event.key === 'Enter') saveRename();
  });
  $('storeLogo').addEventListener('error', () => {
    $('storeLogo').hidden = true;
  });
  $('logOpen').addEventListener('click', (event) => busy(event.currentTarget, 'Открываю…', async () => {
    const answer = await postJSON('/api/manager/log/open', {});
    setText('logPath', `Файл: ${plain(answer.path) || 'manager-events.log'}`);
    show('logPath', true);
    toast('Журнал открыт', 'info');
  }));
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    for (const backdrop of document.querySelectorAll('.dialog-backdrop[data-backdrop-closes]')) {
      if (!backdrop.hidden) closeDialog(backdrop.id);
    }
  });
}
