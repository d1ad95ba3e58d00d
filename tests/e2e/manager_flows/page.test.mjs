// The manager page as the real desktop manager serves it, in front of the system as the service
// supervisor runs it (every save of source or connection settings restarts the connector, the
// relay and the manager core, and each flow rides that out), with the fakes of the delivery service, the central service, Windows PowerShell and
// adb. One started system serves the flows in order, each building on what the one before left:
// the document and policy are those the stand-in of the other page tests serves and the page runs
// under that policy; the chosen theme comes back after a reload and in a new window; the store
// pairs with the delivery service from the home section; the 1C integration the service
// publishes installs from the source section; the data source, its fields and the backup
// settings are edited; outside texts (terminal and 1C base names, package names, job logs) stay
// text; a terminal is renamed at the central service, and a rename and a preparation start are
// pressed while the services restart after a settings save; the four sections are drawn in both themes
// (pictures saved as test artifacts); and the computer is unpaired again.

import assert from 'node:assert/strict';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, screenshot, text, visible, waitFor } from '../support/browser.mjs';
import { keepToasts, managerCall, openManagerPage, started, toastTexts } from '../support/manager_browser.mjs';
import { buildPage, contentSecurityPolicy, fillPage, managerVersion } from '../support/manager_mock.mjs';
import { startManagerPrograms, storeConfig } from '../support/manager_programs.mjs';

// Markup that runs a script wherever it is taken for markup rather than text.
const hostile = '<img src=x onerror="window.__hostile=1">';
const pairingCode = '24681357';
const store = { store_id: 42, store_name: 'Магазин на Ленина', store_code: 'lenina-42', configuration_type: 'ut11' };
const fakes = {
  pairing: { code: pairingCode, store },
  // The store's 1C integration, published once the store is paired; its contract and the
  // installer's result carry markup into the job's log and the dialog.
  packages: [{
    entry: { configuration: 'ut11', module: 'delivery', connection_mode: 'ws', original_name: 'corvel-ut11.zip', version: '2.1.0', configuration_title: hostile },
    files: {
      'MANAGER_INTEGRATION_CONTRACT.json': JSON.stringify({ schema_version: 1, installer_release: `r7 ${hostile}`, entrypoint: 'install.ps1', target_configuration: { name: 'ut11' } }),
      'install.ps1': `#fake result=${JSON.stringify({ status: 'success', exit_code: 0, stage: 'done', message: `Установлено ${hostile}` })}\n`,
    },
  }],
  // The central service knows the store and one more terminal, named with markup too.
  central: {
    bundle: { schema: 'scanlume.manager.bundle.v1', store_id: 42, store_name: store.store_name, connection_mode: 'ws', connector_id: 'conn-1', installation_id: 'inst-1' },
    // The terminal apps it publishes: stand-ins of APK files as the fake adb installs them.
    components: [
      ['agent', 'Scanlume Agent', 'com.scanlume.agent', '3.4.1', '3410'],
      ['client', 'Scanlume Client', 'com.scanlume.client', '3.4.2', '3420'],
      ['droidvnc', 'DroidVNC-NG', 'net.christianbeier.droidvnc_ng', '2.1.0', '210'],
    ].map(([key, label, name, version, code]) => ({
      key, label, version, content: `package=${name}\nversion=${version}\nversion-code=${code}\nsigner=scanlume\napp=${key}\n`,
    })),
    devices: [{ device_id: 'mk500-hall', name: `Зал ${hostile}`, device_type: 'mk500', app_version: '31.5', online: false, age_sec: 7200, ip: '10.0.0.31' }],
  },
  adb: {
    devices: [
      { serial: 'CC600HOST1', model: 'CC600', packages: ['com.android.settings', `com.shop.${hostile}`, 'com.google.android.youtube'] },
      // A new kiosk to prepare: none of the system's apps, one stock app a kiosk should not run.
      { serial: 'CC600NEW7', model: 'CC600', packages: ['com.google.android.youtube\tversion=17.1'], secure: { android_id: '8f1c2a77d0e4' }, addresses: [['wlan0', '192.168.31.40/24']] },
    ],
  },
};

let browser;
let programs;
before(async () => {
  browser = await launchBrowser();
  programs = await startManagerPrograms({ fakes, config: (started) => storeConfig(started) });
  // The 1C client's list of bases on this computer, a base named with markup.
  const list = join(programs.programData, '1C', '1CEStart', 'ibases.v8i');
  await mkdir(join(list, '..'), { recursive: true });
  await writeFile(list, `\uFEFF[${hostile}]\r\nConnect=File="C:\\Bases\\Shop";\r\n`);
  // The terminals reach the test's connector at the LAN addresses it announces to them.
  const { json: status } = await programs.connector.request('GET', '/api/runtime/status');
  const lan = status.local_urls.map((url) => `${url}\t${programs.connector.url}\n`).join('');
  await writeFile(`${programs.fakes.adb}.state/network`, lan);
});
after(async () => {
  await browser?.close();
  await programs?.stop();
});

const theme = (page) => page.evaluate(() => document.documentElement.dataset.theme);

// Pictures of the page as it stands, in both palettes, as test artifacts; the theme the page had
// is put back (the program's saved theme is left alone).
async function pictures(page, name) {
  const had = await theme(page);
  for (const wanted of ['light', 'dark']) {
    await page.evaluate((value) => { document.documentElement.dataset.theme = value; }, wanted);
    await screenshot(page, `${name}-${wanted}`);
  }
  await page.evaluate((value) => { document.documentElement.dataset.theme = value; }, had);
}

// Nothing outside texts carried ran or became an element.
async function noMarkupRan(page) {
  assert.equal(await page.evaluate(() => window.__hostile), undefined);
  assert.equal(await page.evaluate(() => document.querySelectorAll('img[src="x"]').length), 0);
}

async function openSection(page, section) {
  await page.click(`.nav-button[data-section="${section}"]`);
  await waitFor(page, (id) => !document.getElementById(id).hidden, `page-${section}`);
}

// The new kiosk chosen on the device section once it has been probed; gives its start button.
async function chooseKiosk(page) {
  await openSection(page, 'prepare');
  await waitFor(page, () => Array.from(document.getElementById('deviceSelect').options).some((o) => o.value === 'CC600NEW7'), undefined, 'the kiosk found');
  await page.selectOption('#deviceSelect', 'CC600NEW7');
  const start = '#prepareStart';
  await waitFor(page, (s) => !document.querySelector(s).disabled, start, 'the kiosk probed');
  return start;
}

// The preparation's log once it has ended. The job is dozens of steps, each an adb call to the
// fake terminal: under a loaded machine its end is given the patience of several single steps.
async function preparationEnd(page) {
  await waitFor(page, () => /Подготовка успешно завершена|ОШИБКА/.test(document.getElementById('prepareLog').textContent),
    undefined, 'the preparation ended', 240000);
  return text(page, '#prepareLog');
}

// The rename dialog opened for the central terminal; gives the terminal's row.
async function openRename(page) {
  const row = '#terminalRows tr[data-device-id="mk500-hall"]';
  await waitFor(page, (s) => !!document.querySelector(s), row, 'the central terminal listed');
  await page.click(`${row} .rename-button`);
  await waitFor(page, () => !document.getElementById('renameDialog').hidden, undefined, 'the rename dialog');
  return row;
}

async function binding() {
  try {
    return JSON.parse(await readFile(join(programs.dataDir, 'corvel-delivery-binding.json'), 'utf8'));
  } catch {
    return null;
  }
}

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

// A settings save as the page sends it, into a restart held still: the supervisor is held before
// it sees the connector end, and the core and the relay are ended as it would end them, so that
// the core's port refuses until `release()` lets the supervisor start the three again. A
// restart left behind by the flows before is over first.
async function saveIntoHeldRestart(page) {
  await programs.settled();
  const held = programs.holdRestarts();
  try {
    await managerCall(page, 'POST', '/api/config', { adb_path: programs.fakes.adb });
    await programs.refusing('connector');
    await held.endPrograms();
    await programs.refusing('core');
  } catch (error) {
    held.release();
    throw error;
  }
  return held;
}

// Presses the button while the core's port refuses after a settings save, and lets the services
// restart once the page has sent the call of the core at `path`.
async function pressIntoRestart(page, button, path) {
  const held = await saveIntoHeldRestart(page);
  try {
    const sent = page.waitForRequest((request) => request.method() === 'POST' && new URL(request.url()).pathname === path);
    await page.click(button);
    await sent;
  } finally {
    held.release();
  }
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

  it('pairs the store with the delivery service from the home section', async () => {
    const { page, errors, close } = await openWindow('light');
    try {
      assert.equal(await text(page, '#deliveryBadge'), 'не активен');
      await page.click('#connectModuleButton');
      await waitFor(page, () => !document.getElementById('pairingDialog').hidden, undefined, 'the pairing dialog');
      await page.fill('#pairingCode', pairingCode);
      await page.click('#pairingConnect');
      await waitFor(page, () => document.getElementById('deliveryBadge').textContent === 'активен' ||
        !document.getElementById('pairingNotice').hidden, undefined, 'paired or refused');
      assert.equal(await text(page, '#deliveryBadge'), 'активен', await text(page, '#pairingNotice'));
      assert.ok(await page.evaluate(() => document.getElementById('pairingDialog').hidden));
      assert.equal(await text(page, '#deliveryStore'), store.store_name);
      assert.equal(await text(page, '#deliveryServer'), programs.fakes.delivery);
      assert.ok((await toastTexts(page)).includes('Магазин подключён'));
      await pictures(page, 'manager-flow-paired');

      const bound = await binding();
      assert.equal(bound?.active, true);
      assert.equal(bound.server_url, programs.fakes.delivery);
      assert.equal(bound.store_name, store.store_name);
      assert.equal(bound.configuration_type, 'ut11');
      // Pairing again is not offered.
      await page.click('#connectModuleButton');
      assert.ok((await toastTexts(page)).includes('Все доступные модули уже подключены'));
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  it('installs the published 1C integration from the source section and ends green', async () => {
    const { page, errors, dialogs, close } = await openWindow('light');
    try {
      await openSection(page, 'source');
      const install = '#extensionsList button.btn-primary';
      await waitFor(page, (s) => !!document.querySelector(s), install, 'the integration package offered');
      assert.match(await text(page, '#extensionsList'), /corvel-ut11\.zip · версия 2\.1\.0/);
      assert.ok((await text(page, '#extensionsList .extension-title')).includes(hostile));
      await page.click(install);
      await waitFor(page, () => document.getElementById('onecBase').options.length > 1, undefined, 'the 1C bases listed');
      assert.equal(await page.evaluate(() => document.getElementById('onecBase').options[1].textContent), hostile);
      await page.selectOption('#onecBase', '0');
      assert.equal(await page.inputValue('#onecType'), 'File');
      assert.equal(await page.inputValue('#onecValue'), 'C:\\Bases\\Shop');
      await page.fill('#onecUser', 'Администратор');
      await page.fill('#onecPassword', 'пароль-1С');
      await page.click('#onecInstall');
      assert.equal(await page.inputValue('#onecPassword'), '');
      await waitFor(page, () => document.getElementById('onecPackage').classList.contains('green') ||
        document.getElementById('onecPackage').classList.contains('red'), undefined, 'the install ended');
      const status = await text(page, '#onecStatus');
      assert.ok(await page.evaluate(() => document.getElementById('onecPackage').classList.contains('green')), status);
      assert.equal(status, `Установлено ${hostile}`);
      const log = await text(page, '#onecLog');
      assert.ok(log.includes(`Контракт установщика подтверждён: r7 ${hostile}`), log);
      assert.ok(log.includes('Интеграция 1С установлена'), log);
      assert.equal(dialogs.length, 1);
      await pictures(page, 'manager-flow-1c-installed');
      await noMarkupRan(page);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  it('edits the data source, its additional fields and the backup settings', async () => {
    const { page, errors, close, settled } = await openWindow('light');
    try {
      await openSection(page, 'source');
      // The store's 1C system through the manager's gateway.
      await waitFor(page, () => document.getElementById('sourceBadge').textContent !== '', undefined, 'the source read');
      // The section's read of the source restarts the services when it adopts a changed copy
      // from the central service, and a save sent into that restart is refused for the
      // administrator to send again: the test sends it once the services answer.
      await settled();
      await programs.settled();
      await page.selectOption('#sourceSystem', 'onec');
      await page.selectOption('#sourceConnection', 'store_gateway');
      await page.selectOption('#sourceConfiguration', 'ut11');
      await page.click('#sourceSave');
      await waitFor(page, () => document.getElementById('sourceBadge').textContent === 'ожидает подключения', undefined, 'the source saved');
      await page.click('#sourceCode');
      await waitFor(page, () => !document.getElementById('sourceCodeBox').hidden, undefined, 'the pairing code shown');
      assert.match(await text(page, '#sourceCodeValue'), /^\d{6}$/);
      await pictures(page, 'manager-flow-source-code');

      await page.click('#fieldsAdd');
      const row = '#fieldsRows tr:last-child';
      for (const [key, value] of [['label', 'Бренд'], ['target_key', 'brand'], ['source_name', 'Бренды'], ['value_field', 'Наименование']]) {
        await page.fill(`${row} input[data-key="${key}"]`, value);
      }
      await page.click('#fieldsSave');
      await waitFor(page, () => !document.querySelector('#fieldsSave').disabled && !document.querySelector('#fieldsSave .spinner'), undefined, 'the fields saved');
      // Read back from the core when the section opens again (the editor emptied first, so that
      // only that read can fill it).
      await openSection(page, 'home');
      await page.evaluate(() => document.getElementById('fieldsRows').replaceChildren());
      await openSection(page, 'source');
      await waitFor(page, () => document.querySelectorAll('#fieldsRows tr').length === 1 &&
        document.querySelector('#fieldsRows input[data-key="target_key"]').value === 'brand', undefined, 'the field read back');
      assert.equal(await page.inputValue('#fieldsRows input[data-key="label"]'), 'Бренд');

      await openSection(page, 'settings');
      await waitFor(page, () => document.getElementById('backupSchedule').textContent !== '', undefined, 'the backup settings read');
      await page.selectOption('#backupInterval', '6');
      await page.selectOption('#backupHour', '3');
      await page.fill('#backupKeepHourly', '12');
      await page.click('#backupSave');
      await waitFor(page, () => !document.querySelector('#backupSave').disabled, undefined, 'the backup settings saved');
      await openSection(page, 'home');
      await page.evaluate(() => {
        document.getElementById('backupSchedule').textContent = '';
        document.getElementById('backupKeepHourly').value = '';
      });
      await openSection(page, 'settings');
      await waitFor(page, () => document.getElementById('backupSchedule').textContent !== '', undefined, 'the backup settings read back');
      assert.equal(await page.inputValue('#backupKeepHourly'), '12');
      assert.equal(await text(page, '#backupSchedule'), 'Расписание: каждые 6 ч; ежедневная контрольная копия в 03:00.');
      await page.click('#backupRun');
      await waitFor(page, () => Array.from(document.querySelectorAll('#toasts .toast')).some((t) => t.textContent.startsWith('Резервная копия создана')), undefined, 'the backup made');
      assert.ok((await toastTexts(page)).includes('Резервная копия создана и проверена'));
      await pictures(page, 'manager-flow-backup');
      await waitFor(page, () => document.getElementById('backupLast').textContent.includes('manual'), undefined, 'the copy shown as the last one');
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  it('finds the terminal on the configured adb and lists its packages as text', async () => {
    const { page, errors, close } = await openWindow('light');
    try {
      await openSection(page, 'prepare');
      await page.click('#adbButton');
      await waitFor(page, () => !document.getElementById('adbDialog').hidden, undefined, 'the ADB dialog');
      await page.fill('#adbPath', programs.fakes.adb);
      await page.click('#adbSave');
      await waitFor(page, () => document.getElementById('adbButton').textContent === 'ADB готов', undefined, 'ADB ready');
      await page.click('#findDevices');
      await waitFor(page, () => Array.from(document.getElementById('deviceSelect').options).some((o) => o.value === 'CC600HOST1'), undefined, 'the terminal found');
      await page.selectOption('#deviceSelect', 'CC600HOST1');
      await page.click('#appsBox summary');
      await page.click('#appsRead');
      await waitFor(page, () => document.querySelectorAll('#appsRows tr').length === 3, undefined, 'the packages listed');
      assert.ok((await text(page, '#appsRows')).includes(`com.shop.${hostile}`));
      await pictures(page, 'manager-flow-apps');
      await noMarkupRan(page);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  it('prepares a new CC600 from the device section and ends green', async () => {
    const { page, errors, close } = await openWindow('light');
    try {
      const start = await chooseKiosk(page);
      assert.equal(await text(page, start), 'Подготовить устройство', await text(page, '#probeMessage'));
      await page.fill('#deviceName', 'Касса 3');
      // The start saves the device settings, which restarts the three services while the job
      // begins.
      const restarts = await programs.restarts();
      await page.click(start);
      const log = await preparationEnd(page);
      assert.ok(log.includes('Подготовка успешно завершена'), log);
      assert.ok(await programs.restarts() > restarts, 'the settings save restarted the services');
      await waitFor(page, (s) => document.querySelector(s).textContent === 'Повторить подготовку', start, 'the kiosk probed as prepared');
      await pictures(page, 'manager-flow-cc600-prepared');
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  it('shows terminals named with markup, at the connector and at the central service, as text', async () => {
    // A registered terminal whose Agent reports in and names itself.
    const { token } = await programs.connector.activate('cc600-hostile');
    const asTerminal = async (path, body) => {
      const reply = await fetch(`${programs.connector.url}${path}`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
      assert.equal(reply.status, 200, await reply.text());
    };
    await asTerminal('/api/device/heartbeat', { device_id: 'cc600-hostile', device_type: 'cc600', agent_version: '3.4.1', boot_id: 'boot-1' });
    await asTerminal('/api/device/name', { name: hostile });
    const { page, errors, close } = await openWindow('light');
    try {
      const name = (id) => page.evaluate((i) => document.querySelector(`#terminalRows tr[data-device-id="${i}"] .terminal-title`)?.textContent, id);
      await waitFor(page, () => !!document.querySelector('#terminalRows tr[data-device-id="cc600-hostile"]'), undefined, 'the terminal listed');
      assert.equal(await name('cc600-hostile'), hostile);
      assert.equal(await name('mk500-hall'), `Зал ${hostile}`);
      await pictures(page, 'manager-flow-terminals');
      await noMarkupRan(page);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  it('renames a terminal at the central service from the home section', async () => {
    const { page, errors, close } = await openWindow('light');
    try {
      const row = await openRename(page);
      assert.equal(await page.inputValue('#renameInput'), `Зал ${hostile}`);
      await page.fill('#renameInput', 'Зал у входа');
      await page.click('#renameSave');
      await waitFor(page, (s) => document.querySelector(`${s} .terminal-title`)?.textContent === 'Зал у входа', row, 'the new name shown');
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  it('renames a terminal pressed right after a settings save', async () => {
    const { page, errors, close } = await openWindow('light');
    try {
      const kept = await keepToasts(page);
      const row = await openRename(page);
      await page.fill('#renameInput', 'Зал у кассы');
      await pressIntoRestart(page, '#renameSave', '/api/device/rename-network');
      await waitFor(page, (s) => document.querySelector(`${s} .terminal-title`)?.textContent === 'Зал у кассы' ||
        document.getElementById('renameNotice').textContent.startsWith('Ошибка'), row, 'the rename answered', 120000);
      assert.equal(await text(page, `${row} .terminal-title`), 'Зал у кассы', await text(page, '#renameNotice'));
      assert.deepEqual((await kept.shown()).filter((t) => t.kind === 'bad'), []);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  it('starts a preparation pressed right after a settings save, and it ends green', async () => {
    const { page, errors, close } = await openWindow('light');
    try {
      const kept = await keepToasts(page);
      const start = await chooseKiosk(page);
      await page.fill('#deviceName', 'Касса 4');
      // The start's own save of the device settings is the call that meets the restart.
      await pressIntoRestart(page, start, '/api/config');
      await waitFor(page, () => /Задача создана|ОШИБКА/.test(document.getElementById('prepareLog').textContent),
        undefined, 'the preparation started', 120000);
      assert.match(await text(page, '#prepareLog'), /Задача создана/);
      const log = await preparationEnd(page);
      assert.ok(log.includes('Подготовка успешно завершена'), log);
      assert.deepEqual((await kept.shown()).filter((t) => t.kind === 'bad'), []);
      assert.deepEqual(errors, []);
    } finally {
      await close();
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
  it('unpairs this computer from the delivery card', async () => {
    const { page, errors, dialogs, close } = await openWindow('light');
    try {
      await waitFor(page, () => document.getElementById('deliveryBadge').textContent === 'активен', undefined, 'paired');
      await page.click('#deliveryDisconnect');
      await waitFor(page, () => document.getElementById('deliveryBadge').textContent === 'не активен', undefined, 'unpaired');
      assert.equal(dialogs.length, 1);
      assert.ok((await toastTexts(page)).includes('Этот ПК отвязан от Corvel Delivery'));
      assert.equal(await binding(), null);
      assert.ok(await visible(page, '#deliveryUnpaired'));
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});
