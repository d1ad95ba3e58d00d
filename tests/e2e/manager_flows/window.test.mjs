// The manager's own window as a store's administrator sees it: the real desktop manager opens its
// page in chromium's app window on a virtual display, as the README's start does, and the page
// fills the window's client area: no bar of chromium's (the warning about a command-line switch,
// a translation or password offer) takes a strip of it. The test reaches that browser through its
// DevTools port, which the browser setting's wrapper asks for and which changes nothing else.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, it } from 'node:test';
import { chromium } from 'playwright-core';
import { startDisplay } from '../support/display.mjs';
import { started } from '../support/manager_browser.mjs';
import { startManagerPrograms } from '../support/manager_programs.mjs';

const run = promisify(execFile);

let display;
let programs;
let browser;
let folder;
before(async () => {
  display = await startDisplay();
  folder = await mkdtemp(join(tmpdir(), 'scanlume-window-'));
  const wrapper = join(folder, 'chromium');
  await writeFile(wrapper, '#!/bin/sh\nexec /usr/bin/chromium "$@" --remote-debugging-port=0\n');
  await chmod(wrapper, 0o755);
  programs = await startManagerPrograms({ environment: { DISPLAY: display.display, SCANLUME_MANAGER_BROWSER: wrapper } });
});
after(async () => {
  await browser?.close();
  await programs?.stop();
  display?.stop();
  if (folder) await rm(folder, { recursive: true, force: true });
});

// Waits on the test's side until the call gives a value, and gives it; `what` names it (or gives
// its name at the failure, with what then helps to see why).
async function eventually(call, what) {
  const deadline = Date.now() + 120000;
  for (;;) {
    const value = await call();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`never happened: ${typeof what === 'function' ? await what() : what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

describe('the manager window', () => {
  it('shows the page over its whole client area, with no bar of the browser', async () => {
    const onDisplay = { env: { ...process.env, DISPLAY: display.display } };
    const xdotool = async (...args) => (await run('xdotool', args, onDisplay).catch(() => ({ stdout: '' }))).stdout.trim();
    const window = await eventually(() => xdotool('search', '--onlyvisible', '--name', 'Corvel Manager'),
      async () => `the manager window shown; windows: ${await xdotool('search', '--name', '.', 'getwindowname', '%@')}; the manager's output:\n${programs.log()}`);
    assert.doesNotMatch(window, /\n/, 'one window');

    // The browser writes the port it took into its profile folder once it listens.
    const profile = join(programs.dataDir, 'manager-app-profile-v1149');
    const port = await eventually(async () => (await readFile(join(profile, 'DevToolsActivePort'), 'utf8').catch(() => '')).split('\n')[0],
      'the DevTools port');
    browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
    const page = await eventually(() => browser.contexts().flatMap((context) => context.pages())
      .find((candidate) => candidate.url().startsWith(`${programs.url}/`)), 'the page in the window');
    await started(page);

    // The window as the administrator sees it, taken before the check so that a failure shows the bar.
    const artifacts = process.env.SCANLUME_ARTIFACTS_DIR;
    if (artifacts) {
      await mkdir(artifacts, { recursive: true });
      await run('import', ['-window', window, join(artifacts, 'manager-window.png')], onDisplay);
    }

    // The client area is the X window's own (the display has no window manager to add a frame).
    const geometry = await xdotool('getwindowgeometry', '--shell', window);
    const client = Object.fromEntries(geometry.split('\n').map((line) => line.split('=')));
    const viewport = await page.evaluate(() => ({ width: window.innerWidth, height: window.innerHeight }));
    assert.deepEqual(viewport, { width: Number(client.WIDTH), height: Number(client.HEIGHT) }, geometry);
  });
});
