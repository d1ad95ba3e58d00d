// ---- The 1C integration install dialog ----

const onec = { entry: null, bases: [], running: false, jobId: '', lastJobId: '', result: null };

const onecOpenButtons = { report: 'onecOpenReport', backup: 'onecOpenBackup', logs: 'onecOpenLogs' };
const onecResultKeys = { report: 'report_path', backup: 'backup_directory', logs: 'logs_directory' };

function renderOneCPackage(tone) {
  const entry = onec.entry;
  const node = $('onecPackage');
  node.replaceChildren(
    el('div', { className: 'extension-title', text: extensionTitle(entry) }),
    el('div', { text: [configurationName(entry.configuration), extensionFile(entry), plain(entry.version) && `версия ${plain(entry.version)}`].filter(Boolean).join(' · ') }));
  node.classList.toggle('green', tone === 'green');
  node.classList.toggle('red', tone === 'red');
}

async function openOneCDialog(entry) {
  if (!plain(entry.configuration)) {
    toast('Конфигурация 1С не определена', 'bad');
    return;
  }
  if (onec.running) {
    toast('Дождитесь завершения текущей установки 1С.', 'info');
    return;
  }
  onec.entry = entry;
  renderOneCPackage(null);
  $('onecPassword').value = '';
  $('onecPassword').type = 'password';
  setText('onecShowPassword', 'Показать');
  $('onecBackup').checked = false;
  $('onecApache').checked = true;
  $('onecCloseSessions').checked = true;
  $('onecForceClose').checked = false;
  $('onecForceClose').disabled = false;
  setNotice('onecStatus', '');
  show('onecLog', false);
  for (const id of Object.values(onecOpenButtons)) show(id, false);
  $('onecBase').replaceChildren(el('option', { value: '', text: 'Выберите базу из списка 1С…' }));
  setText('onecBasesHint', 'Читаю списки баз 1С…');
  openDialog('onecDialog');
  try {
    const answer = await api('/api/1c/bases');
    onec.bases = (Array.isArray(answer.bases) ? answer.bases : []).filter((b) => b && typeof b === 'object');
    const warnings = (Array.isArray(answer.warnings) ? answer.warnings : []).map(String);
    $('onecBase').append(...onec.bases.map((base, index) => el('option', { value: String(index), text: plain(base.name) || plain(base.connection_value) })));
    const hint = onec.bases.length
      ? `Найдено баз: ${onec.bases.length}.`
      : 'Списки баз ibases.v8i не найдены: укажите подключение вручную.';
    setText('onecBasesHint', warnings.length ? `${hint} ${warnings.join('; ')}` : hint);
  } catch (error) {
    onec.bases = [];
    setText('onecBasesHint', `Не удалось прочитать списки баз 1С (${error.message}): укажите подключение вручную.`);
  }
}

function chooseOneCBase() {
  const base = onec.bases[Number($('onecBase').value)];
  if ($('onecBase').value === '' || !base) return;
  const type = plain(base.connection_type);
  $('onecType').value = ['File', 'Server', 'IBName'].includes(type) ? type : 'IBName';
  $('onecValue').value = plain(base.connection_value) || plain(base.name);
}

function oneCConfirmation() {
  const parts = [$('onecBackup').checked
    ? 'Перед установкой будет создана полная резервная копия базы (.dt).'
    : 'Полная резервная копия базы (.dt) создаваться не будет.'];
  if ($('onecForceClose').checked) parts.push('Локальные сеансы 1С выбранной базы будут закрыты, оставшиеся процессы 1С завершены принудительно.');
  else if ($('onecCloseSessions').checked) parts.push('Локальные сеансы клиента 1С выбранной базы будут штатно закрыты.');
  return `Установить интеграцию в базу ${$('onecValue').value.trim()}? ${parts.join(' ')}`;
}

async function startOneCInstall(button) {
  const value = $('onecValue').value.trim();
  if (!value) {
    setNotice('onecStatus', 'Укажите базу 1С', 'red');
    return;
  }
  if (!window.confirm(oneCConfirmation())) return;
  const password = $('onecPassword').value;
  $('onecPassword').value = '';
  const entry = onec.entry;
  await busy(button, 'Запускаю…', async () => {
    const answer = await postJSON('/api/1c/install/start', {
      module: plain(entry.module),
      configuration: plain(entry.configuration),
      connection_type: $('onecType').value,
      connection_value: value,
      user: $('onecUser').value.trim(),
      password,
      create_full_backup: $('onecBackup').checked,
      manage_apache: $('onecApache').checked,
      close_local_sessions: $('onecCloseSessions').checked,
      force_close_local_sessions: $('onecCloseSessions').checked && $('onecForceClose').checked,
    });
    const jobId = plain(answer.job_id);
    if (!jobId) throw new ApiError('Manager не вернул job_id', 200, answer, '');
    onec.running = true;
    onec.jobId = jobId;
    onec.lastJobId = jobId;
    for (const id of Object.values(onecOpenButtons)) show(id, false);
    setNotice('onecStatus', 'Установка идёт. Подтвердите запрос повышения прав Windows и не закрывайте окно PowerShell до её завершения.', null);
    pollOneCJob();
  }, (error) => {
    setNotice('onecStatus', error.message, 'red');
    toast(error.message, 'bad');
  });
  button.disabled = onec.running;
}

function jobLogText(job) {
  const lines = (Array.isArray(job.Logs) ? job.Logs : []).map(String);
  if (plain(job.Error)) lines.push(`ОШИБКА: ${plain(job.Error)}`);
  return lines.join('\n');
}

function showJobLog(id, job) {
  const log = $(id);
  log.textContent = jobLogText(job);
  log.hidden = false;
  log.scrollTop = log.scrollHeight;
}

async function pollOneCJob() {
  let answer;
  try {
    answer = await api(`/api/job?${query({ id: onec.jobId })}`);
  } catch (error) {
    setNotice('onecStatus', `Ошибка чтения задачи: ${error.message}`, 'red');
    setTimeout(pollOneCJob, 2000);
    return;
  }
  const job = answer.job || {};
  showJobLog('onecLog', job);
  if (job.Done !== true) {
    setTimeout(pollOneCJob, 1000);
    return;
  }
  onec.running = false;
  onec.jobId = '';
  $('onecInstall').disabled = false;
  const result = job.Result && typeof job.Result === 'object' ? job.Result : {};
  onec.result = result;
  renderOneCPackage(job.OK === true ? 'green' : 'red');
  if (job.OK === true) {
    const message = plain(result.message) || 'Интеграция 1С установлена';
    setNotice('onecStatus', message, 'green');
    toast(message);
  } else {
    const message = plain(job.Error) || plain(result.message) || 'Установка интеграции 1С не удалась';
    setNotice('onecStatus', message, 'red');
    toast(message, 'bad');
  }
  for (const [kind, id] of Object.entries(onecOpenButtons)) show(id, plain(result[onecResultKeys[kind]]) !== '');
}

function setupOneC() {
  dialogClosers.onecDialog = () => !onec.running;
  $('onecBase').addEventListener('change', chooseOneCBase);
  $('onecShowPassword').addEventListener('click', () => {
    const field = $('onecPassword');
    field.type = field.type === 'password' ? 'text' : 'password';
    setText('onecShowPassword', field.type === 'password' ? 'Показать' : 'Скрыть');
  });
  $('onecCloseSessions').addEventListener('change', () => {
    const on = $('onecCloseSessions').checked;
    $('onecForceClose').disabled = !on;
    if (!on) $('onecForceClose').checked = false;
  });
  $('onecInstall').addEventListener('click', (event) => startOneCInstall(event.currentTarget));
  for (const [kind, id] of Object.entries(onecOpenButtons)) {
    $(id).addEventListener('click', (event) => busy(event.currentTarget, 'Открываю…', () =>
      postJSON('/api/1c/install/open', { job_id: onec.lastJobId, kind })));
  }
}

hooks.setup.push(setupOneC);
