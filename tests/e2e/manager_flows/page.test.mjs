// The manager page as the real desktop manager serves it, in front of the real manager core and
// connector: the document and policy are those the stand-in of the other page tests serves, the
// page runs under the program's policy, the theme the administrator chose comes back from the
// program after a reload and in a new window, and the four sections are drawn in both themes
// (pictures saved as test artifacts).

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, screenshot, visible, waitFor } from '../support/browser.mjs';
import { openManagerPage, started } from '../support/manager_browser.mjs';
import { buildPage, contentSecurityPolicy, fillPage, managerVersion } from '../support/manager_mock.mjs';
import { startManagerPrograms } from '../support/manager_programs.mjs';

let browser;
let programs;
before(async () => {
  browser = await launchBrowser();
  programs = await startManagerPrograms();
});
after(async () => {
  await browser?.close();
  await programs?.stop();
});

const theme = (page) => page.evaluate(() => document.documentElement.dataset.theme);

// Waits, on the test's side, until the program has saved the theme.
async function savedTheme(wanted) {
  const deadline = Date.now() + 60000;
  while ((await programs.savedTheme()).trim() !== wanted) {
    if (Date.now() > deadline) throw new Error(`the theme ${wanted} was never saved`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Opens the page in a new window (its own storage) and waits for its start-up. `settled()` then
// waits until none of the page's requests has been open for a moment, so that a picture shows
// what the programs answered.
async function openWindow(colorScheme) {
  const opened = await openManagerPage(browser, programs, { colorScheme });
  let open = 0;
  let changed = Date.now();
  const count = (step) => () => { open += step; changed = Date.now(); };
  opened.page.on('request', count(1));
  opened.page.on('requestfinished', count(-1));
  opened.page.on('requestfailed', count(-1));
  await started(opened.page);
  const settled = async () => {
    const deadline = Date.now() + 60000;
    while (open > 0 || Date.now() - changed < 300) {
      if (Date.now() > deadline) throw new Error('the page never stopped asking');
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  };
  return { ...opened, settled };
}

describe('the page of the desktop manager', () => {
  it('is the document, under the policy, that the stand-in of the other page tests serves', async () => {
    const reply = await fetch(`${programs.url}/`);
    const served = await reply.text();
    const token = /name="corvel-manager-session" content="([0-9a-f]{64})"/.exec(served)?.[1];
    assert.ok(token, 'the page carries a session token');
    const expected = fillPage(await buildPage(), { version: managerVersion, theme: (await programs.savedTheme()).trim(), sessionToken: token });
    assert.ok(served === expected, 'the served page differs from manager/ui assembled by the stand-in');
    assert.equal(reply.headers.get('content-security-policy'), contentSecurityPolicy(served));
  });

  it('runs under its policy and keeps the chosen theme over a reload and in a new window', async () => {
    const first = await openWindow('light');
    try {
      assert.equal(await theme(first.page), 'light');
      await first.page.click('#themeSwitch');
      assert.equal(await theme(first.page), 'dark');
      await savedTheme('dark');
      await first.page.reload();
      await started(first.page);
      assert.equal(await theme(first.page), 'dark');
      assert.deepEqual(first.errors, []);
    } finally {
      await first.close();
    }

    // A new window has nothing stored and a light system: the program's choice wins.
    const second = await openWindow('light');
    try {
      assert.equal(await theme(second.page), 'dark');
      await second.page.click('#themeSwitch');
      await savedTheme('light');
      assert.deepEqual(second.errors, []);
    } finally {
      await second.close();
    }
  });

  it('draws the four sections in both themes', async () => {
    for (const wanted of ['light', 'dark']) {
      const opened = await openWindow(wanted);
      try {
        if (await theme(opened.page) !== wanted) await opened.page.click('#themeSwitch');
        await savedTheme(wanted);
        for (const section of ['home', 'source', 'prepare', 'settings']) {
          await opened.page.click(`.nav-button[data-section="${section}"]`);
          await waitFor(opened.page, (id) => !document.getElementById(id).hidden, `page-${section}`);
          assert.ok(await visible(opened.page, `#page-${section}`));
          await opened.settled();
          await screenshot(opened.page, `manager-program-${section}-${wanted}`);
        }
        assert.deepEqual(opened.errors, []);
      } finally {
        await opened.close();
      }
    }
  });
});
