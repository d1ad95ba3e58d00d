// An MK500 docked over USB, brought into service from the device section of the real desktop
// manager, in front of the system as the service supervisor runs it: a component is brought up
// to date from the component table, and the terminal is deployed. Both send the configuration
// save that ends the connector, so the supervisor restarts the connector, the relay and the
// manager core while the work goes on, and both must ride that out; so must a rename of the
// terminal sent into the restart that a settings save begins. The terminal is the MK500
// simulator behind the Remote API stand-in; the central service publishes its programs and the
// store's device settings.
//
// Terminals are given the connector's LAN address on its fixed port, and the deploy refuses any
// other: the test runs in a network namespace of its own, where port 8096 is free and a dummy
// interface gives the computer a LAN address.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, screenshot, text, waitFor } from '../support/browser.mjs';
import { keepToasts, managerCall, openManagerPage, started } from '../support/manager_browser.mjs';
import { startManagerPrograms, storeConfig } from '../support/manager_programs.mjs';

const inside = 'SCANLUME_MK500_FLOW_IN_NAMESPACE';
const lanAddress = '10.77.0.1';
// Where the kernel has no dummy interfaces (a container without the module), one end of a pair
// of virtual Ethernet interfaces, both ends in the namespace.
const namespaceSetup = 'ip link set lo up && { ip link add d0 type dummy 2>/dev/null || ' +
  '{ ip link add d0 type veth peer name d1 && ip link set d1 up; }; } && ' +
  `ip addr add ${lanAddress}/24 dev d0 && ip link set d0 up`;

const deviceId = 'MK5-E2E-0001';
const ini = '\\Application\\MK500Scanlume\\Mk500Scanlume.ini';
const store = { store_id: 7, store_name: 'Магазин у дома' };
const fakes = {
  central: {
    bundle: { schema: 'scanlume.manager.bundle.v1', ...store, connection_mode: 'ws', connector_id: 'conn-1', installation_id: 'inst-1' },
    config: { ...store, store_code: '0012', vnc_password: '2468', vnc_port: 5900, mk500_voice_enabled: true },
    components: [
      { key: 'mk500_app', label: 'MK500 Scanlume', version: '31.8', content: 'MK500 Scanlume 31.8' },
      { key: 'mk500_updater', label: 'MK500 Updater / Agent', version: '31.10', content: 'agent version=31.10\n' },
      { key: 'cerdisp_wince', label: 'CerDisp для MK500', version: '2.0', content: 'CERDISP2' },
    ],
  },
  mk500: { files: { [ini]: `DEVICE_ID=${deviceId}\r\nDEVICE_NAME=Касса\r\n` } },
  // The computer's adb, with no Android terminal attached.
  adb: { devices: [] },
};

// Whether this process may make a network namespace (root, or a user namespace mapping it to
// root) and has the ip tool to set one up.
function namespacesAvailable() {
  return spawnSync('unshare', ['--net', 'sh', '-c', 'command -v ip'], { stdio: 'ignore' }).status === 0;
}

if (!process.env[inside]) {
  // Outside: this file runs again in a namespace of its own, and its run is checked here.
  describe('an MK500 from the device section', () => {
    it('runs in a network namespace of its own', (t) => {
      if (!namespacesAvailable()) {
        t.skip('network namespaces are unavailable here (need root or unshare -r, and the ip tool)');
        return;
      }
      // Run as a plain script, whose tests node runs on its own: not as a child of this runner.
      const { NODE_TEST_CONTEXT: _, ...environment } = process.env;
      const run = spawnSync('unshare', ['--net', 'sh', '-c', `${namespaceSetup} && exec "$0" "$1"`,
        process.execPath, fileURLToPath(import.meta.url)], { env: { ...environment, [inside]: '1' }, stdio: 'inherit' });
      assert.equal(run.status, 0, 'the run in the namespace failed (its output is above)');
    });
  });
} else {
  let browser;
  let programs;
  before(async () => {
    browser = await launchBrowser();
    programs = await startManagerPrograms({
      fakes,
      connectorPort: 8096,
      config: (started) => storeConfig(started, { adb_path: started.adb }),
    });
  });
  after(async () => {
    await browser?.close();
    await programs?.stop();
  });

  // The page on its device section with the docked MK500 chosen and the component table read
  // from the central catalog; every toast it shows is kept.
  async function openWithMk500() {
    const opened = await openManagerPage(browser, programs);
    await started(opened.page);
    const kept = await keepToasts(opened.page);
    await opened.page.click('.nav-button[data-section="prepare"]');
    await waitFor(opened.page, (value) => Array.from(document.getElementById('deviceSelect').options).some((o) => o.value === value),
      `wince:${deviceId}`, 'the MK500 found');
    await opened.page.selectOption('#deviceSelect', `wince:${deviceId}`);
    await waitFor(opened.page, () => !document.getElementById('winceCard').hidden &&
      document.getElementById('componentsBadge').textContent.startsWith('сервер') &&
      !!document.querySelector('#componentsRows tr[data-key="mk500_app"]'), undefined, 'the central catalog shown');
    const badToasts = async () => (await kept.shown()).filter((t) => t.kind === 'bad');
    return { ...opened, kept, badToasts };
  }

  const componentState = (page, key) => text(page, `#componentsRows tr[data-key="${key}"] td:nth-child(4)`);
  // Waits until the kept toasts hold the one wanted or a failure's, and gives that one.
  async function endToast(kept, wanted, what, patience) {
    const deadline = Date.now() + patience;
    for (;;) {
      const ended = (await kept.shown()).find((t) => t.text === wanted || t.kind === 'bad');
      if (ended) return ended;
      if (Date.now() > deadline) throw new Error(`never happened: ${what}`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }

  // Connections refused in this network namespace so far: the kernel counts every connect that
  // met no listener as a failed attempt.
  async function refusedConnections() {
    const [names, values] = (await readFile('/proc/net/snmp', 'utf8')).split('\n')
      .filter((line) => line.startsWith('Tcp:')).map((line) => line.split(/\s+/));
    return Number(values[names.indexOf('AttemptFails')]);
  }
  // Waits until two more connections have been refused than `before`: a call refused and made
  // again. A toast after the first `toasts` kept ones (the call's end) fails the wait.
  async function refusedAgain(before, kept, toasts) {
    const deadline = Date.now() + 60000;
    while (await refusedConnections() < before + 2) {
      const shown = (await kept.shown()).slice(toasts);
      if (shown.length) throw new Error(`ended while the services were held: ${JSON.stringify(shown)}`);
      if (Date.now() > deadline) throw new Error('no call was refused while the services were held');
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }

  describe('an MK500 from the device section', () => {
    it('brings a component up to date from the table while the services restart', async () => {
      const { page, errors, close, badToasts } = await openWithMk500();
      try {
        assert.equal(await componentState(page, 'mk500_app'), 'требует обновления');
        await screenshot(page, 'manager-flow-mk500-components');
        // The sync hands the program paths to the core, whose configuration save restarts the
        // three services; the table is read again right after.
        const restarts = await programs.restarts();
        await page.click('#componentsRows tr[data-key="mk500_app"] button');
        // Its end: the note says how it went and the table has been read again.
        await waitFor(page, () => !document.getElementById('componentsNote').hidden && document.getElementById('componentsNote').textContent !== '' &&
          !document.querySelector('#componentsRows button .spinner'), undefined, 'the sync ended', 120000);
        const note = await text(page, '#componentsNote');
        assert.ok(await page.evaluate(() => document.getElementById('componentsNote').classList.contains('text-green')), note);
        assert.match(note, /MK500 Scanlume 31\.8: загружен и проверен/);
        assert.doesNotMatch(note, /Предупреждение/);
        await waitFor(page, (key) => document.querySelector(`#componentsRows tr[data-key="${key}"] td:nth-child(4)`)?.textContent === 'актуален',
          'mk500_app', 'the component shown as up to date');
        await programs.restartedSince(restarts);
        await screenshot(page, 'manager-flow-mk500-component-synced');
        assert.deepEqual(await badToasts(), []);
        assert.deepEqual(errors, []);
      } finally {
        await close();
      }
    });

    it('deploys the terminal, its component sync restarting the services, and ends ok', async () => {
      const { page, errors, close, kept, badToasts } = await openWithMk500();
      try {
        await page.fill('#deviceName', 'Касса 1');
        await screenshot(page, 'manager-flow-mk500-chosen');
        const restarts = await programs.restarts();
        await page.click('#winceStart');
        // The job's end: the page saves the name and reads everything again, then says so.
        const ended = await endToast(kept, 'MK500 подготовлен и сохранён в списке Manager', 'the deploy ended', 300000);
        const log = await text(page, '#winceJobLog');
        assert.deepEqual(ended, { text: 'MK500 подготовлен и сохранён в списке Manager', kind: 'ok' },
          `${log}\n${await programs.diagnostics()}`);
        assert.deepEqual(await badToasts(), [], log);
        assert.ok(log.includes(`Локальный WinCE-шлюз: http://${lanAddress}:8096 -> ${programs.fakes.central}`), log);
        assert.ok(log.includes('done: MK500 Agent/CerDisp prepared'), log);
        // The catalog the deploy read was the central one, not the offline one our own restart
        // would have left it with.
        assert.doesNotMatch(log, /на сервере/);
        await programs.restartedSince(restarts);
        const id = /Задача создана: (\S+)/.exec(log)?.[1];
        const { job } = await managerCall(page, 'GET', `/api/job?id=${encodeURIComponent(id)}`);
        assert.equal(job.OK, true, JSON.stringify(job));
        await page.locator('#winceJobLog').scrollIntoViewIfNeeded();
        await screenshot(page, 'manager-flow-mk500-deployed');
        assert.deepEqual(errors, []);
      } finally {
        await close();
      }
    });

    it('renames the terminal while the services restart after a settings save', async () => {
      const { page, errors, close, kept, badToasts } = await openWithMk500();
      let held;
      try {
        await page.fill('#deviceName', 'Касса у входа');
        // A save of the device settings, as the page sends before a preparation or with a path,
        // ends the connector. The supervisor is held before it sees that, the core and the
        // relay are ended as it would end them, and the name save is sent into the restart.
        // The tests before leave a restart of their own behind, which must be over first.
        await programs.settled();
        const restarts = await programs.restarts();
        held = programs.holdRestarts();
        await managerCall(page, 'POST', '/api/config', { device_name: 'Касса у входа' });
        await programs.refusing('connector');
        await held.endPrograms();
        await programs.refusing('core');
        const refusedBefore = await refusedConnections();
        const toasts = (await kept.shown()).length;
        const sent = page.waitForRequest((request) => new URL(request.url()).pathname === '/api/wince/name');
        await page.click('#saveName');
        await sent;
        // The manager reads the central service's credentials from the core: refused, and read
        // again, while the name save waits for its answer.
        await refusedAgain(refusedBefore, kept, toasts);
        assert.deepEqual((await kept.shown()).slice(toasts), []);
        held.release();
        held = undefined;
        const ended = await endToast(kept, 'Название MK500 сохранено и синхронизировано', 'the name saved', 120000);
        // Every toast since the click: a failure of another call in the restart shows beside it.
        assert.deepEqual(ended, { text: 'Название MK500 сохранено и синхронизировано', kind: 'ok' },
          `${JSON.stringify((await kept.shown()).slice(toasts))}\n${await programs.diagnostics()}`);
        await waitFor(page, () => !document.querySelector('#saveName').disabled, undefined, 'the name save finished');
        assert.deepEqual(await badToasts(), []);
        const terminal = await readFile(join(programs.fakes.mk500.SCANLUME_FAKE_RAPI_TERMINAL, 'Application', 'MK500Scanlume', 'Mk500Scanlume.ini'), 'utf8');
        assert.ok(terminal.includes('DEVICE_NAME=Касса у входа\r\n'), terminal);
        await programs.restartedSince(restarts);
        await screenshot(page, 'manager-flow-mk500-renamed');
        assert.deepEqual(errors, []);
      } finally {
        held?.release();
        await close();
      }
    });
  });
}
