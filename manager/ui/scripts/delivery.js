// ---- Corvel Delivery: the card on the home section and the pairing dialog ----

function deliveryPaired() {
  return !!(page.delivery && page.delivery.active === true);
}

function pairedClients(pairing) {
  const clients = pairing && Array.isArray(pairing.clients) ? pairing.clients : [];
  return clients.filter((client) => client && client.revoked !== true);
}

function lastCatalogSync(hub) {
  const catalog = (hub && hub.data_hub && hub.data_hub.catalog) || {};
  return plain(catalog.last_successful_sync_at) || plain(catalog.last_delta_sync_at) || plain(catalog.last_full_sync_at);
}

async function readDelivery() {
  const [delivery, hub, pairing, provider] = await Promise.all([
    api('/api/delivery/status').catch(() => null),
    readOrNull('/api/data-hub/status'),
    readOrNull('/api/store-gateway/pairing'),
    readOrNull('/api/source/provider'),
  ]);
  page.delivery = delivery;
  renderDelivery(delivery || {}, hub, pairing, provider);
}

function renderDelivery(delivery, hub, pairing, provider) {
  const paired = delivery.active === true;
  const badge = $('deliveryBadge');
  badge.textContent = paired ? 'активен' : 'не активен';
  setTone(badge, paired ? 'green' : 'yellow');
  show('deliveryUnpaired', !paired);
  show('deliveryPaired', paired);
  show('deliveryDisconnect', paired);

  const clients = pairedClients(pairing);
  const source = provider && provider.source;
  const title = sourceTitle(source);
  if (paired) {
    setText('deliveryStore', plain(delivery.store_name) || '—');
    setText('deliveryServer', plain(delivery.server_url) || '—');
    setText('deliverySeen', formatUnix(delivery.last_seen_at));
    setText('deliveryHost', plain(delivery.hostname) || '—');
    let sourceLine = 'ожидает подключения';
    if (clients.length) sourceLine = `подключён · ${title || 'источник'}`;
    else if (source && plain(source.configuration)) sourceLine = `настроен · ${title}`;
    setText('deliverySource', sourceLine);
  }

  let message = '';
  let tone = null;
  if (plain(delivery.error)) {
    message = `Последняя ошибка Corvel Delivery: ${plain(delivery.error)}`;
    tone = 'red';
  } else if (paired) {
    tone = 'green';
    if (clients.length) {
      const synced = lastCatalogSync(hub);
      message = 'Связь с Corvel Delivery работает. Источник данных подключён через шлюз Manager' +
        (synced ? `, последняя синхронизация каталога: ${formatMoment(synced)}.` : '.');
    } else {
      message = 'Связь с Corvel Delivery работает. Ожидается подключение учётной системы к шлюзу Manager.';
    }
  }
  setNotice('deliveryMessage', message, tone);
}

// An http or https address; null for anything else.
function webAddress(text) {
  try {
    const url = new URL(text);
    return url.protocol === 'http:' || url.protocol === 'https:' ? url : null;
  } catch (error) {
    return null;
  }
}

// The delivery service's page that hands out pairing codes: under the configured address, else
// under the one the manager uses (its delivery status names it), so that the page never sends
// the operator to a service other than the one the pairing goes to.
function deliveryCodePage() {
  const url = webAddress(plain(page.config && page.config.corvel_delivery_url)) ||
    webAddress(plain(page.delivery && page.delivery.server_url));
  if (!url) throw new Error('адрес Corvel Delivery не получен от Manager');
  const path = url.pathname === '/' ? '' : url.pathname.replace(/\/+$/, '');
  return `${url.origin}${path}/corvel-manager/delivery-activation`;
}

function openPairing() {
  if (deliveryPaired()) {
    toast('Все доступные модули уже подключены', 'info');
    return;
  }
  setNotice('pairingNotice', '');
  openDialog('pairingDialog');
  $('pairingCode').focus();
}

async function connectDelivery() {
  const code = $('pairingCode').value;
  if (!/^\d{8}$/.test(code)) {
    toast('Для доставки нужен 8-значный код Corvel Manager', 'bad');
    return;
  }
  await busy($('pairingConnect'), 'Подключаю…', async () => {
    const answer = await postJSON('/api/delivery/activate', { code });
    toast(plain(answer.message) || 'Модуль доставки подключён');
    $('pairingCode').value = '';
    closeDialog('pairingDialog');
    await readDelivery();
  }, (error) => {
    setNotice('pairingNotice', `Ошибка подключения: ${error.message}`, 'red');
    toast(error.message, 'bad');
  });
}

function setupDelivery() {
  $('connectModuleButton').addEventListener('click', openPairing);
  const codeField = $('pairingCode');
  codeField.addEventListener('input', () => {
    const digits = codeField.value.replace(/\D/g, '').slice(0, 8);
    if (digits !== codeField.value) codeField.value = digits;
  });
  codeField.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') connectDelivery();
  });
  $('pairingConnect').addEventListener('click', connectDelivery);
  $('pairingGetCode').addEventListener('click', (event) => busy(event.currentTarget, 'Открываю…', async () => {
    await postJSON('/api/open-url', { url: deliveryCodePage() });
  }));
  $('deliveryCheck').addEventListener('click', (event) => busy(event.currentTarget, 'Проверяю…', readDelivery));
  $('deliveryDisconnect').addEventListener('click', (event) => {
    if (!window.confirm('Отвязать этот ПК от Corvel Delivery? Заказы перестанут поступать на этот компьютер.')) return;
    busy(event.currentTarget, 'Отвязываю…', async () => {
      await postJSON('/api/delivery/disconnect', {});
      page.delivery = { active: false };
      renderDelivery(page.delivery, null, null, null);
      toast('Этот ПК отвязан от Corvel Delivery');
      await readDelivery();
    });
  });
}
