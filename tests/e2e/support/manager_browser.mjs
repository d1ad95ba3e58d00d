// The manager page in Debian's chromium: a fresh context (its own storage) per page, Russian
// locale and Moscow time, a page clock that runs with the page and that tests move forward to
// reach the page's timers (or, where a test needs the timers' phase, a paused clock that only
// the test moves), confirmations accepted, and script errors and policy violations
// collected for the tests to assert on.

import { seedLocalStorage, startTime, waitFor } from './browser.mjs';
import { startMockManager } from './manager_mock.mjs';

export async function openManagerPage(browser, mock, options = {}) {
  const opened = await managerWindow(browser, options);
  await opened.page.goto(`${mock.url}/`);
  return opened;
}

// A window with nothing loaded yet.
async function managerWindow(browser, options) {
  const { colorScheme = 'light', storage = {}, viewport = { width: 1400, height: 900 }, clock = 'running', context: given } = options;
  const context = given || await browser.newContext({ viewport, locale: 'ru-RU', timezoneId: 'Europe/Moscow', colorScheme });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('console', (message) => {
    if (message.type() === 'error' && /Content Security Policy/i.test(message.text())) errors.push(message.text());
  });
  const dialogs = [];
  page.on('dialog', (dialog) => {
    dialogs.push(dialog.message());
    dialog.accept();
  });
  await seedLocalStorage(page, storage);
  if (clock === 'paused') {
    // As for the device page: installed an hour before the pause, so that the pause never lies
    // in the clock's past; the page then loads at the pause and its timers run only as far as
    // the test moves them.
    await page.clock.install({ time: startTime.getTime() - 3600 * 1000 });
    await page.clock.pauseAt(startTime);
  } else {
    await page.clock.install({ time: startTime });
  }
  return { page, context, errors, dialogs, close: () => (given ? page.close() : context.close()) };
}

// The toasts shown so far (including those fading out).
export const toasts = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#toasts .toast'))
  .map((node) => ({ text: node.textContent, kind: node.classList.contains('bad') ? 'bad' : node.classList.contains('info') ? 'info' : 'ok' })));

// From now on keeps every toast the page shows, also after it has faded out and been removed, so
// that a wait on one cannot miss it; `shown()` gives them as toasts() does.
export async function keepToasts(page) {
  await page.evaluate(() => {
    window.__toastsShown = [];
    new MutationObserver((changes) => {
      for (const change of changes) {
        for (const node of change.addedNodes) {
          window.__toastsShown.push({ text: node.textContent, kind: node.classList.contains('bad') ? 'bad' : node.classList.contains('info') ? 'info' : 'ok' });
        }
      }
    }).observe(document.getElementById('toasts'), { childList: true });
  });
  return { shown: () => page.evaluate(() => window.__toastsShown) };
}

// A call of the desktop manager's API as the page makes it, with its session; gives the answer.
export const managerCall = (page, method, path, body) => page.evaluate(async ([m, p, b]) => {
  const headers = { 'X-Corvel-Manager-Session': document.querySelector('meta[name="corvel-manager-session"]').content };
  if (b !== undefined) headers['Content-Type'] = 'application/json';
  const reply = await fetch(p, { method: m, headers, body: b === undefined ? undefined : JSON.stringify(b) });
  if (!reply.ok) throw new Error(`${m} ${p}: HTTP ${reply.status} ${await reply.text()}`);
  return reply.json();
}, [method, path, body]);

export { toastTexts } from './browser.mjs';

// Waits until the page's start-up sequence has run to its end.
export const started = (page) => waitFor(page, () => document.body.dataset.started === 'true', undefined, 'start-up finished');

// Opens the page on a fresh stand-in desktop manager and closes both after the body.
export async function withManagerPage(browser, options, body) {
  const mock = await startMockManager(options);
  const opened = await openManagerPage(browser, mock, options);
  try {
    await body({ mock, ...opened });
  } finally {
    await opened.close();
    await mock.stop();
  }
}

// One window for a table of cases of the test `t`, closed after it; gives `load(options, body)`,
// which runs one case: the page loaded from a fresh stand-in with the options' answers, whose
// origin is its own, so that the page starts on empty storage as in a window of its own, without
// the cost of starting another window. The window's options (viewport, clock) hold for every
// case, and a case's system colours (`colorScheme`) for it and those after it; the cases share
// the page's clock, so none of them moves it.
export async function managerCaseWindow(browser, t, options = {}) {
  const tab = await managerWindow(browser, options);
  t.after(() => tab.close());
  return async (caseOptions, body) => {
    const mock = await startMockManager({ ...options, ...caseOptions });
    tab.errors.length = 0;
    tab.dialogs.length = 0;
    try {
      if (caseOptions.colorScheme) await tab.page.emulateMedia({ colorScheme: caseOptions.colorScheme });
      await tab.page.goto(`${mock.url}/`);
      await body({ mock, ...tab });
    } finally {
      // Away from the stand-in before it ends, so that no call of the page meets it gone.
      await tab.page.goto('about:blank');
      await mock.stop();
    }
  };
}
