// ---- Settings section: backups and the local store's sizes ----

function scheduleLine(interval, hour) {
  const every = interval === 1 ? 'каждый час' : interval === 24 ? 'раз в сутки' : `каждые ${interval} ч`;
  return `Расписание: ${every}; ежедневная контрольная копия в ${String(hour).padStart(2, '0')}:00.`;
}

function backupHour() {
  return numberOf($('backupHour').value);
}

function renderSchedule() {
  setText('backupSchedule', scheduleLine(Number($('backupInterval').value), backupHour()));
}

function renderBackup(answer) {
  const backup = answer.backup || {};
  $('backupEnabled').checked = backup.enabled === true;
  $('backupPath').value = plain(backup.external_path);
  const interval = numberOf(backup.interval_hours);
  $('backupInterval').value = [1, 2, 4, 6, 12, 24].includes(interval) ? String(interval) : '1';
  const hour = backup.daily_hour === undefined || backup.daily_hour === null ? 2 : numberOf(backup.daily_hour);
  $('backupHour').value = String(hour >= 0 && hour <= 23 ? hour : 2);
  $('backupKeepHourly').value = String(numberOf(backup.keep_hourly) || 24);
  $('backupKeepDaily').value = String(numberOf(backup.keep_daily) || 7);
  renderSchedule();
  // The core answers 0 while no copy has been made.
  const last = plain(answer.last_backup_at);
  setText('backupLast', last && Number(last) !== 0 ? `${formatMoment(last)}${plain(answer.last_backup_path) ? ` · ${plain(answer.last_backup_path)}` : ''}` : 'ещё не создавалась');
  if (plain(answer.last_backup_error)) setNotice('backupState', `Ошибка: ${plain(answer.last_backup_error)}`, 'red');
  else setNotice('backupState', 'Автоматические резервные копии для восстановления активны.', 'green');
}

function renderSizes(hub) {
  setText('sizeManager', formatBytes(hub.manager_bytes));
  setText('sizeQueue', formatBytes(hub.queue_bytes));
  setText('sizeCatalog', formatBytes(hub.catalog_bytes));
  setText('sizeImages', formatBytes(hub.images_bytes));
}

async function openSettings() {
  try {
    const [hub, backup] = await Promise.all([api('/api/data-hub/status'), api('/api/settings/backup')]);
    renderSizes(hub.data_hub || {});
    renderBackup(backup);
  } catch (error) {
    toast(error.message, 'bad');
  }
}

// A count of kept copies: a whole number within the field's bounds, else the failure that
// says what to enter (the core would keep any count it is sent).
function keptCopies(id, what) {
  const field = $(id);
  const count = Number(field.value);
  const least = Number(field.min);
  const most = Number(field.max);
  if (field.value.trim() === '' || !Number.isInteger(count) || count < least || count > most) {
    throw new Error(`Укажите число ${what} копий от ${least} до ${most}`);
  }
  return count;
}

function backupForm() {
  return {
    enabled: $('backupEnabled').checked,
    external_path: $('backupPath').value.trim(),
    keep_hourly: keptCopies('backupKeepHourly', 'периодических'),
    keep_daily: keptCopies('backupKeepDaily', 'ежедневных'),
    interval_hours: numberOf($('backupInterval').value),
    daily_hour: backupHour(),
  };
}

function setupSettings() {
  $('backupInterval').addEventListener('change', renderSchedule);
  $('backupHour').addEventListener('change', renderSchedule);
  $('backupPick').addEventListener('click', (event) => busy(event.currentTarget, 'Выбор папки…', async () => {
    const answer = await postJSON('/api/ui/select-folder', { initial_path: $('backupPath').value.trim() });
    if (answer.cancelled === true) return;
    $('backupPath').value = plain(answer.path);
    $('backupEnabled').checked = true;
  }));
  $('backupSave').addEventListener('click', (event) => busy(event.currentTarget, 'Сохраняю…', async () => {
    await postJSON('/api/settings/backup', backupForm());
    toast('Настройки резервного копирования сохранены');
    await openSettings();
  }));
  $('backupRun').addEventListener('click', (event) => busy(event.currentTarget, 'Создаю копию…', async () => {
    const answer = await postJSON('/api/settings/backup/run', { kind: 'manual' });
    toast(answer.verified === true ? 'Резервная копия создана и проверена' : 'Резервная копия создана');
    await openSettings();
  }));
}

hooks.setup.push(setupSettings);
hooks.open.settings = openSettings;
