// The manager page in Debian's chromium: a fresh context (its own storage) per page, Russian
// locale and Moscow time, a page clock that runs with the page and that tests move forward to
// reach the page's timers (or, where a test needs the timers' phase, a paused clock that only
// the test moves), confirmations accepted, and script errors and policy violations
// collected for the tests to assert on.

import { seedLocalStorage, startTime, waitFor } from './browser.mjs';
import { startMockManager } from './manager_mock.mjs';

export async function openManagerPage(browser, mock, options = {}) {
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
  await page.goto(`${mock.url}/`);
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
