// ---- Shell: page state, section hooks, theme, navigation, dialogs, background refresh ----

const version = document.querySelector('meta[name="corvel-manager-version"]').content;

const page = {
  config: null,        // last GET /api/config
  status: null,        // last GET /api/status
  fleet: null,         // last GET /api/fleet/status (null until one arrived, or after a failure)
  fleetSeen: false,    // a fleet answer has arrived: the status's device list no longer counts
  delivery: null,      // last GET /api/delivery/status
  section: 'home',
  jobId: '',           // preparation job being polled (device section)
  refreshing: false,
  adbDetectTried: false,
  lastInteraction: 0,
};

// What the sections add to the shell's moments.
const hooks = {
  setup: [],    // wiring of each section's controls, once
  status: [],   // after every status read, with the status
  refresh: [],  // at the end of every background refresh
  startup: [],  // 100 ms after the script starts
  profile: [],  // step of the start-up sequence that applies the device profile
  open: {},     // section name -> function(fromOtherSection) run when it is shown
};

const sectionNames = ['home', 'source', 'prepare', 'settings'];

// ---- Theme ----

const themeKey = 'sl_manager_theme';
const darkQuery = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;

function storedTheme() {
  try {
    const value = localStorage.getItem(themeKey);
    return value === 'dark' || value === 'light' ? value : '';
  } catch (error) {
    return '';
  }
}

function systemTheme() {
  return darkQuery && darkQuery.matches ? 'dark' : 'light';
}

function applyTheme(theme) {
  document.documentElement.setAttribute('data-theme', theme);
  const dark = theme === 'dark';
  const button = $('themeSwitch');
  button.setAttribute('aria-pressed', dark ? 'true' : 'false');
  button.title = dark ? 'Светлая тема' : 'Тёмная тема';
}

function setupTheme() {
  applyTheme(storedTheme() || systemTheme());
  if (darkQuery) {
    darkQuery.addEventListener('change', () => {
      if (!storedTheme()) applyTheme(systemTheme());
    });
  }
  $('themeSwitch').addEventListener('click', () => {
    const next = document.documentElement.getAttribute('data-theme') === 'dark' ? 'light' : 'dark';
    try {
      localStorage.setItem(themeKey, next);
    } catch (error) {
      // Without storage the switch still works for this page's life.
    }
    applyTheme(next);
    // The theme file is a convenience: its answer and failures do not matter to the page.
    fetch('/api/ui/theme', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', [sessionHeader]: sessionToken },
      body: JSON.stringify({ theme: next }),
    }).catch(() => {});
  });
}

// ---- Navigation and section memory ----

const sectionKey = 'corvel-manager.current-section.v1';

function rememberedSection() {
  try {
    const value = sessionStorage.getItem(sectionKey);
    return sectionNames.includes(value) ? value : 'home';
  } catch (error) {
    return 'home';
  }
}

function showSection(name) {
  if (!sectionNames.includes(name)) return;
  const fromOther = page.section !== name;
  page.section = name;
  for (const section of sectionNames) $(`page-${section}`).hidden = section !== name;
  for (const button of document.querySelectorAll('.nav-button')) {
    button.classList.toggle('active', button.dataset.section === name);
  }
  try {
    sessionStorage.setItem(sectionKey, name);
  } catch (error) {
    // The section is then simply not remembered.
  }
  const open = hooks.open[name];
  if (open) open(fromOther);
}

function setupNavigation() {
  for (const button of document.querySelectorAll('.nav-button')) {
    button.addEventListener('click', () => showSection(button.dataset.section));
  }
}

// ---- Dialogs ----

const dialogClosers = {};  // dialog id -> function that says whether it may close now

function openDialog(id) {
  $(id).hidden = false;
}

function closeDialog(id) {
  const mayClose = dialogClosers[id];
  if (mayClose && !mayClose()) return;
  $(id).hidden = true;
}

function setupDialogs() {
  for (const backdrop of document.querySelectorAll('.dialog-backdrop')) {
    backdrop.addEventListener('click', (event) => {
      if (event.target === backdrop && backdrop.hasAttribute('data-backdrop-closes')) closeDialog(backdrop.id);
    });
    for (const closer of backdrop.querySelectorAll('[data-close]')) {
      closer.addEventListener('click', () => closeDialog(backdrop.id));
    }
  }
}

function setNotice(id, message, tone) {
  const node = $(id);
  node.textContent = message || '';
  setTone(node, tone);
  node.hidden = !message;
}

// ---- Background refresh ----

function noteInteraction() {
  page.lastInteraction = Date.now();
}

function userIsEditing() {
  const active = document.activeElement;
  if (active && active !== document.body) {
    if (active.matches('input, select, textarea') || active.isContentEditable) return true;
    if (active.closest('.dialog-backdrop')) return true;
  }
  return Date.now() - page.lastInteraction < 2500;
}

async function refresh() {
  if (page.refreshing) return;
  page.refreshing = true;
  try {
    await readStatus();
    await readFleet();
    for (const step of hooks.refresh) await step();
  } finally {
    page.refreshing = false;
  }
}

function backgroundTick() {
  if (page.refreshing || document.hidden || page.jobId || userIsEditing()) return;
  refresh();
}

function setupRefresh() {
  for (const type of ['pointerdown', 'keydown', 'input', 'change', 'focusin']) {
    document.addEventListener(type, noteInteraction, true);
  }
  setInterval(backgroundTick, 30000);
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) return;
    refresh();
    readDelivery();
  });
}
