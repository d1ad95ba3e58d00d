// The real desktop manager (scanlume-manager) in front of the real manager core and connector,
// each a child process of the test, sharing one fresh ProgramData folder as on a store computer;
// the connector is started again whenever the core ends it, as the Windows service would.
// The core is started here before the manager, so the manager finds it answering and starts none
// of its own (one that would outlive the test). With `fakes` (a setup of page_fakes.mjs) the
// outside world is served too: the delivery service is the manager's default one, the fake
// PowerShell stands in for Windows PowerShell and the fake adb's program is given back. `config`
// is what config.json holds before the connector first starts (the store's earlier set-up), or
// a function that makes it from the fakes' addresses. `environment` adds entries to the desktop
// manager's own environment.

import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startConnector } from './connector.mjs';
import { startPageFakes } from './page_fakes.mjs';
import { freePort, startProgram } from './programs.mjs';

export async function startManagerPrograms({ fakes: setup, config, environment = {} } = {}) {
  const programData = await mkdtemp(join(tmpdir(), 'scanlume-manager-'));
  const dataDir = join(programData, 'Scanlume Connector');
  await mkdir(dataDir);
  const started = [];
  try {
    const fakes = setup ? await startPageFakes(programData, setup) : null;
    if (fakes) started.push(fakes);
    if (config) await writeFile(join(dataDir, 'config.json'), JSON.stringify(typeof config === 'function' ? config(fakes) : config));
    // Every program that writes config.json fills in the same default delivery address.
    const delivery = fakes ? { SCANLUME_DELIVERY_URL: fakes.delivery } : {};
    const connector = await startConnector({ dataDir, supervised: true, environment: delivery });
    started.push(connector);
    const corePort = await freePort();
    const port = await freePort();
    const shared = {
      ProgramData: programData,
      SCANLUME_CONNECTOR_DATA: dataDir,
      SCANLUME_MANAGER_CORE_LISTEN: `127.0.0.1:${corePort}`,
      SCANLUME_MANAGER_CORE_CONNECTOR: connector.url,
      ...delivery,
      ...(fakes ? { SCANLUME_WINDOWS_TOOLS: process.env.SCANLUME_FAKE_WINDOWS_TOOLS } : {}),
    };
    // Any answer will do: the core refuses a call without its token.
    started.push(await startProgram('the manager core', process.env.SCANLUME_MANAGER_CORE_BIN, shared,
      { port: corePort, path: '/api/status', answers: (reply) => reply.status > 0 }));
    const manager = await startProgram('the desktop manager', process.env.SCANLUME_MANAGER_BIN,
      { ...shared, SCANLUME_MANAGER_LISTEN: `127.0.0.1:${port}`, SCANLUME_MANAGER_CONNECTOR: connector.url, ...environment },
      { port, path: '/', answers: (reply) => reply.status === 200 });
    // The manager ends on SIGTERM as when its window closes.
    started.push({ stop: () => manager.stop('SIGTERM') });
    return {
      url: `http://127.0.0.1:${port}`,
      programData,
      dataDir,
      fakes,
      connector,
      log: manager.log,
      savedTheme: () => readFile(join(dataDir, 'manager-theme.txt'), 'utf8').catch(() => ''),
      stop: () => stopAll(started, programData),
    };
  } catch (error) {
    await stopAll(started, programData);
    throw error;
  }
}

// Last started, first stopped.
async function stopAll(programs, programData) {
  for (const program of [...programs].reverse()) await program.stop();
  await rm(programData, { recursive: true, force: true });
}
