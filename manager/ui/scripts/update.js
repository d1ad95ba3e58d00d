// ---- Product update: the version button, its checks and the update dialog ----

// `running`: the check under way, '' (none), 'own' (the page's timer) or 'manual' (the version
// button); `pressed`: the version button was pressed while the page's own check ran.
const update = { running: '', pressed: false, offer: null };

function renderVersionButton() {
  const button = $('versionButton');
  const offered = update.offer && update.offer.available === true && update.offer.show_button === true;
  button.textContent = offered ? `Скачать v${plain(update.offer.latest_version)}` : `v${version}`;
  button.classList.toggle('btn-highlight', !!offered);
}

async function checkUpdate(manual) {
  if (update.running) {
    // A press during a manual check is that same check (a double click asks once). The page's
    // own check keeps a set-aside version quiet, so a press during it gets a manual check of its
    // own once that one ends.
    if (manual && update.running === 'own') update.pressed = true;
    return;
  }
  update.running = manual ? 'manual' : 'own';
  try {
    const answer = await api(manual ? '/api/manager-update/check?manual=1' : '/api/manager-update/check');
    update.offer = answer;
    renderVersionButton();
    if (!manual) return;
    if (answer.available === true) openUpdateDialog();
    else toast('Установлена актуальная версия Manager', 'info');
  } catch (error) {
    if (manual) toast(`Не удалось проверить обновление: ${error.message}`, 'bad');
  } finally {
    update.running = '';
    if (update.pressed) {
      update.pressed = false;
      checkUpdate(true);
    }
  }
}

function openUpdateDialog() {
  setText('updateText', `Доступна новая версия Corvel Manager v${plain(update.offer.latest_version)} (установлена v${version}).`);
  setNotice('updateNotice', '');
  openDialog('updateDialog');
}

async function pollUpdateStatus() {
  let answer;
  try {
    answer = await api('/api/manager-update/status');
  } catch (error) {
    setTimeout(pollUpdateStatus, 2000);
    return;
  }
  const state = answer.update || {};
  if (plain(state.error)) setNotice('updateNotice', `Ошибка: ${plain(state.error)}`, 'red');
  else setNotice('updateNotice', plain(state.message), null);
  if (state.running === true) {
    setTimeout(pollUpdateStatus, 1000);
    return;
  }
  if (state.phase === 'installer_launched') toast(plain(state.message) || 'Установщик запущен');
  else if (state.phase === 'error') toast(plain(state.error) || 'Обновление не установлено', 'bad');
}

async function updatePreference(button, action) {
  await busy(button, 'Сохраняю…', async () => {
    const latest = plain(update.offer && update.offer.latest_version);
    await postJSON('/api/manager-update/preference', { action, version: latest });
    update.offer = null;
    renderVersionButton();
    closeDialog('updateDialog');
    toast(action === 'later' ? 'Напомним об обновлении через три дня' : `Версия v${latest} пропущена`, 'info');
  });
}

function setupUpdate() {
  renderVersionButton();
  $('versionButton').addEventListener('click', () => checkUpdate(true));
  $('updateInstall').addEventListener('click', (event) => busy(event.currentTarget, 'Запускаю…', async () => {
    const answer = await postJSON('/api/manager-update/install', {});
    setNotice('updateNotice', plain(answer.message), null);
    setTimeout(pollUpdateStatus, 300);
  }));
  $('updateLater').addEventListener('click', (event) => updatePreference(event.currentTarget, 'later'));
  $('updateIgnore').addEventListener('click', (event) => updatePreference(event.currentTarget, 'ignore'));
}
