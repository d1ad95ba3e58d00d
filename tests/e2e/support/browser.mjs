// Debian's chromium, headless, driven by playwright-core; never a browser of playwright's own.
// Each test gets a fresh context (its own storage; a table's cases share one, emptied between
// them) and a device page with:
// - the Client app's bridges (AndroidDevice, AndroidTTS) played by recording stand-ins;
// - the public settings served by the test (their route is not the page's subject here);
// - the client log and, where the test says so, the product lookup answered by the test;
// - a fake clock in the page: paused from the start, so timers run only as far as the test
//   moves them; or, for real video, running with the page (the test can still jump it).

import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export function launchBrowser() {
  // Playwright gives the browser a fresh temporary --user-data-dir of its own on every launch.
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-background-networking',
      '--disable-gpu',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--autoplay-policy=no-user-gesture-required',
    ],
  });
}

// Installed before the page's own script: the Client app's script bridges, recording every
// call in window.__bridgeCalls, and a recorder of what the browser's speech synthesis is asked.
function installStandIns({ deviceToken, deviceId, tts, swallowEnded }) {
  window.__bridgeCalls = [];
  const record = (name, args) => window.__bridgeCalls.push({ name, args: Array.from(args) });
  if (deviceToken !== undefined || deviceId !== undefined) {
    window.AndroidDevice = {
      getDeviceToken() { record('getDeviceToken', arguments); return deviceToken || ''; },
      getDeviceId() { record('getDeviceId', arguments); return deviceId || ''; },
    };
  }
  if (tts) {
    window.AndroidTTS = {
      speakPrice() { record('speakPrice', arguments); },
      cancel() { record('cancel', arguments); },
    };
  }
  if (window.speechSynthesis) {
    window.__spoken = [];
    window.speechSynthesis.speak = (utterance) => {
      window.__spoken.push({ text: utterance.text, lang: utterance.lang, rate: Math.round(utterance.rate * 100) / 100, pitch: utterance.pitch });
    };
  }
  // The terminals' web view sometimes ends a clip without an "ended" event.
  if (swallowEnded) window.addEventListener('ended', (event) => event.stopImmediatePropagation(), true);
}

// Where the page's clock starts; a paused clock stands a moment later.
export const startTime = new Date('2025-03-03T09:00:00+03:00');
const pausedStart = startTime.getTime() + 1000;

export async function openDevicePage(browser, connector, options = {}) {
  const tab = await deviceWindow(browser, options);
  const device = await loadDevicePage(tab, connector, options);
  return { ...device, close: () => tab.context.close() };
}

// One window for a table of cases of the test `t`, closed after it; gives `open(connector,
// options)`, which loads the device page as openDevicePage does. Closing what it gives ends the
// case: the page leaves, its routes and scripts go, and the connector's origin is emptied of
// what the page stored, so that the next case starts as in a window of its own, without the
// cost of starting another window. The cases share the page's clock, so none of them moves it.
export async function deviceCaseWindow(browser, t, { clock = 'paused' } = {}) {
  const tab = await deviceWindow(browser, { clock });
  t.after(() => tab.context.close());
  return async (connector, options = {}) => {
    const { viewport = defaultViewport } = options;
    await tab.page.setViewportSize(viewport);
    const device = await loadDevicePage(tab, connector, options);
    return {
      ...device,
      async close() {
        const { page, context } = tab;
        // A document of the origin that runs no script: nothing stores anything while the
        // page's storage is emptied.
        await page.goto(`${connector.url}/manifest.webmanifest`);
        await page.unrouteAll({ behavior: 'ignoreErrors' });
        for (const script of device.scripts) await script.dispose();
        await page.evaluate(() => {
          localStorage.clear();
          sessionStorage.clear();
        });
        await context.clearCookies();
      },
    };
  };
}

const defaultViewport = { width: 1280, height: 800 };

// A context of its own (its storage), its page collecting script errors, and the page's clock.
async function deviceWindow(browser, { viewport = defaultViewport, clock = 'paused' }) {
  const context = await browser.newContext({ viewport, locale: 'ru-RU', timezoneId: 'Europe/Moscow' });
  const page = await context.newPage();
  const tab = { context, page, errors: [], state: null };
  page.on('pageerror', (error) => tab.errors.push(error.message));
  page.on('response', async (response) => {
    if (new URL(response.url()).pathname === '/api/admin/login') tab.state?.loginReplies.push(response.status());
  });
  if (clock === 'paused') {
    // The installed clock runs in real time until the pause, which may not lie in its past: it
    // starts an hour before the pause, far more than a busy machine takes between the two calls.
    // The page loads only afterwards and so starts at the pause.
    await page.clock.install({ time: pausedStart - 3600 * 1000 });
    await page.clock.pauseAt(pausedStart);
  } else {
    await page.clock.install({ time: startTime });
  }
  return tab;
}

// The device page loaded in the tab with the stand-ins and answers of the options.
async function loadDevicePage(tab, connector, options) {
  const {
    settings = {},
    deviceToken,
    deviceId,
    tts = false,
    swallowEnded = false,
    product,
    media = {},
    storage = {},
  } = options;
  const { page, context } = tab;
  tab.errors = [];
  const errors = tab.errors;

  const state = { settings, settingsRequests: 0, clientLog: [], productRequests: [], loginReplies: [] };
  tab.state = state;
  await page.route('**/api/public-settings', (route) => {
    state.settingsRequests += 1;
    return route.fulfill({ json: { ok: true, settings: state.settings } });
  });
  await page.route('**/api/client-log', (route) => {
    const request = route.request();
    state.clientLog.push({ ...request.postDataJSON(), authorization: request.headers().authorization });
    return route.fulfill({ json: { ok: true } });
  });
  if (product) {
    await page.route('**/api/product/**', (route) => {
      const request = route.request();
      const barcode = decodeURIComponent(new URL(request.url()).pathname.slice('/api/product/'.length));
      state.productRequests.push({ barcode, authorization: request.headers().authorization });
      const reply = product(barcode);
      return route.fulfill({ status: reply.status || 200, json: reply.body });
    });
  }
  for (const [path, serve] of Object.entries(media)) {
    await page.route(`**${path}*`, (route) => route.fulfill(serve()));
  }

  const scripts = [await page.addInitScript(installStandIns, { deviceToken, deviceId, tts, swallowEnded })];
  const seeded = await seedLocalStorage(page, storage);
  if (seeded) scripts.push(seeded);
  await page.goto(`${connector.url}/sl`);
  await waitFor(page, () => !document.getElementById('auth-screen').hidden ||
    !document.getElementById('main-screen').hidden || !!document.querySelector('.page-replacement'));

  return {
    page,
    context,
    state,
    errors,
    scripts,
    setSettings(next) { state.settings = next; },
  };
}

// Puts entries into the page's local storage before its first load only (a reload keeps what
// the page itself stored); gives the script that does it, if any.
export async function seedLocalStorage(page, storage) {
  if (!Object.keys(storage).length) return null;
  return page.addInitScript((entries) => {
    if (sessionStorage.getItem('__seeded')) return;
    sessionStorage.setItem('__seeded', '1');
    for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
  }, storage);
}

// How long a wait in real time may last before it counts as a failure: far beyond what a step
// takes on a machine loaded with builds, so that only a fault reaches it.
const patienceMs = 60000;

// Polls a condition in the page (in real time, on the test's side) until it holds. A readiness
// wait: it bounds how long the test waits, and asserts nothing about how long the page took. A
// wait for the end of many steps (a whole job) passes a patience of its own.
export async function waitFor(page, condition, arg, what = condition.toString(), patience = patienceMs) {
  const deadline = Date.now() + patience;
  for (;;) {
    const value = await page.evaluate(condition, arg);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`page never reached: ${what}${await shownToasts(page)}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// The texts of the toasts the page shows.
export const toastTexts = (page) =>
  page.evaluate(() => Array.from(document.querySelectorAll('#toasts .toast'), (t) => t.textContent));

// The toasts, as a failed wait reports them: they say why a step never ended.
async function shownToasts(page) {
  const texts = await toastTexts(page).catch(() => []);
  return texts.length ? `; toasts: ${texts.join(' | ')}` : '';
}

// Waits on the test's side for a condition on what the test recorded.
export async function until(condition, what = condition.toString()) {
  const deadline = Date.now() + patienceMs;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`never happened: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Moves the page's clock on to the next tick of a timer of the period and waits until what the
// tick asks has been asked (`asked` gives the count of such requests so far). A page skips a tick
// while the work of the one before, whose answers come in real time, is still under way, so the
// clock moves one period at a time, at most three of them.
export async function nextTick(page, asked, periodMs) {
  const seen = asked();
  for (let period = 0; period < 3; period++) {
    await page.clock.runFor(periodMs);
    const deadline = Date.now() + 2000;
    while (asked() <= seen && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 20));
    if (asked() > seen) return;
  }
  await until(() => asked() > seen);
}

// The device page's settings poll, every 10 s.
export const nextSettingsPoll = (page, asked) => nextTick(page, asked, 10000);

// Moves the page's clock in steps until the condition holds; at most `limitMs` of page time.
// What the page then still waits for comes in real time (a fetch, a picture's load), which a
// loaded machine may take long to deliver: that last wait is a readiness wait, with the clock
// standing, so the page's own timing stays the assertion.
export async function runUntil(page, condition, { stepMs = 100, limitMs = 120000, arg } = {}) {
  for (let elapsed = 0; elapsed < limitMs; elapsed += stepMs) {
    // Let fetches and media events that are due in real time land first.
    await new Promise((resolve) => setTimeout(resolve, 5));
    if (await page.evaluate(condition, arg)) return elapsed;
    await page.clock.runFor(stepMs);
  }
  await waitFor(page, condition, arg, `within ${limitMs} ms of its time: ${condition}`);
  return limitMs;
}

// Screenshots are the tests' artefacts, kept under the build folder (never committed).
export async function screenshot(page, name) {
  const folder = process.env.SCANLUME_ARTIFACTS_DIR;
  if (!folder) return;
  await mkdir(folder, { recursive: true });
  await page.screenshot({ path: join(folder, `${name}.png`) });
}

// Texts of the page, for assertions.
export const text = (page, selector) => page.evaluate((s) => {
  const node = document.querySelector(s);
  return node ? node.textContent : null;
}, selector);

export const visible = (page, selector) => page.evaluate((s) => {
  const node = document.querySelector(s);
  if (!node) return false;
  for (let n = node; n && n !== document; n = n.parentNode) {
    if (n.hidden) return false;
    const style = getComputedStyle(n);
    if (style.display === 'none' || style.visibility === 'hidden') return false;
  }
  return true;
}, selector);
