// ---- Start-up ----

async function waitForFirstStatus() {
  for (let check = 0; check < 30 && !page.status; check += 1) await sleep(100);
}

async function start() {
  setupTheme();
  setupNavigation();
  setupDialogs();
  setupHome();
  setupDelivery();
  setupUpdate();
  for (const setup of hooks.setup || []) setup();
  setupRefresh();

  setTimeout(() => {
    for (const step of hooks.startup) step();
  }, 100);
  waitForFirstStatus().then(readDelivery);
  setTimeout(() => {
    checkUpdate(false);
    setInterval(() => checkUpdate(false), 30 * 60 * 1000);
  }, 5000);

  try {
    page.config = await api('/api/config');
  } catch (error) {
    toast(`Не удалось прочитать настройки Manager: ${error.message}`, 'bad');
    return;
  }
  await readStatus();
  await readFleet();
  for (const step of hooks.profile) step();
  showSection(rememberedSection());
  document.body.dataset.started = 'true';
}

start();
