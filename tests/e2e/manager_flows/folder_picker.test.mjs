// The backup folder chosen from the settings section with the desktop's own folder dialog: the
// real desktop manager runs the picker of a fresh machine (zenity, installed by scripts/setup) on
// a virtual display of its own, and the test plays the user with keys. Enter takes the folder
// the dialog opened at, which is the one the field named; Escape cancels and leaves the form as
// it was, with no failure shown. Started without a display, as a headless run is, the manager
// cannot show the dialog, and the page says so instead of taking it for a Cancel.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, waitFor } from '../support/browser.mjs';
import { startDisplay } from '../support/display.mjs';
import { keepToasts, openManagerPage, started, toasts } from '../support/manager_browser.mjs';
import { startManagerPrograms } from '../support/manager_programs.mjs';

const run = promisify(execFile);
const dialogTitle = 'Выберите папку для дополнительной резервной копии';

let browser;
let display;
let programs;
before(async () => {
  browser = await launchBrowser();
  display = await startDisplay();
  programs = await startManagerPrograms({ environment: { DISPLAY: display.display } });
});
after(async () => {
  await browser?.close();
  await programs?.stop();
  display?.stop();
});

// The dialog's windows on the display (none once it has closed).
async function dialogWindows() {
  try {
    const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', dialogTitle],
      { env: { ...process.env, DISPLAY: display.display } });
    return stdout.split('\n').filter(Boolean);
  } catch {
    return [];  // xdotool ends with status 1 when it finds nothing
  }
}

// Presses the key in the dialog once it shows, again while it stays open (a key pressed before
// the dialog took input is lost), until the page's request has ended; whether the dialog was
// ever seen, so that a request that ended without one cannot pass for the key's effect.
async function answerDialog(page, key) {
  const deadline = Date.now() + 60000;
  let seen = false;
  while (await page.evaluate(() => document.getElementById('backupPick').disabled)) {
    if (Date.now() > deadline) throw new Error(`the dialog never took ${key}`);
    for (const window of await dialogWindows()) {
      seen = true;
      await run('xdotool', ['windowfocus', '--sync', window, 'key', key],
        { env: { ...process.env, DISPLAY: display.display } }).catch(() => {});
    }
    await new Promise((resolve) => setTimeout(resolve, 300));
  }
  return seen;
}

// The settings section open with the folder in the backup field and the backup switched off.
async function settingsWithFolder(page, folder) {
  await started(page);
  await page.click('.nav-button[data-section="settings"]');
  await waitFor(page, () => document.getElementById('backupSchedule').textContent !== '', undefined, 'the backup settings read');
  await page.fill('#backupPath', folder);
  await page.uncheck('#backupEnabled');
}

describe('the backup folder from the folder dialog', () => {
  it('opens at the folder in the field, takes it on Enter and changes nothing on Cancel', async () => {
    const folder = join(programs.programData, 'Резервные копии');
    await mkdir(folder);
    const { page, errors, close } = await openManagerPage(browser, programs);
    try {
      await settingsWithFolder(page, folder);

      await page.click('#backupPick');
      assert.equal(await answerDialog(page, 'Return'), true, 'the dialog showed');
      assert.equal(await page.inputValue('#backupPath'), folder);
      assert.equal(await page.isChecked('#backupEnabled'), true);

      await page.uncheck('#backupEnabled');
      await page.click('#backupPick');
      assert.equal(await answerDialog(page, 'Escape'), true, 'the dialog showed');
      assert.equal(await page.inputValue('#backupPath'), folder);
      assert.equal(await page.isChecked('#backupEnabled'), false);
      assert.deepEqual((await toasts(page)).filter((t) => t.kind === 'bad'), []);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});

describe('the folder dialog of a manager without a display', () => {
  let headless;
  before(async () => {
    headless = await startManagerPrograms({ environment: { DISPLAY: '' } });
  });
  after(async () => {
    await headless?.stop();
  });

  it('shows that the dialog could not open and changes nothing', async () => {
    const folder = join(headless.programData, 'Резервные копии');
    const { page, errors, close } = await openManagerPage(browser, headless);
    try {
      await settingsWithFolder(page, folder);
      const shown = await keepToasts(page);
      await page.click('#backupPick');
      await waitFor(page, () => !document.getElementById('backupPick').disabled, undefined, 'the dialog request ended');
      const bad = (await shown.shown()).filter((t) => t.kind === 'bad');
      assert.equal(bad.length, 1, JSON.stringify(await shown.shown()));
      assert.match(bad[0].text, /не удалось открыть окно выбора папки: /);
      assert.equal(await page.inputValue('#backupPath'), folder);
      assert.equal(await page.isChecked('#backupEnabled'), false);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});
