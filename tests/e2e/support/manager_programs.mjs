// The real desktop manager (scanlume-manager) in front of the system as the store computer runs
// it: the service supervisor (scanlume-service) starts the connector, the relay and the manager
// core from its own folder on one fresh ProgramData folder, and restarts all three whenever one
// ends, as it does after every save of source or connection settings. The manager is started
// once the core answers, so it starts none of its own (one that would outlive the test). With
// `fakes` (a setup of page_fakes.mjs) the outside world is served too: the delivery service is
// the manager's default one, the fake PowerShell stands in for Windows PowerShell and the fake
// adb's program is given back, and a docked MK500 is reached through the Remote API stand-in.
// `config` is what config.json holds before the connector first starts (the store's earlier
// set-up), or a function that makes it from the fakes' addresses. `environment` adds entries to
// the desktop manager's own environment. `connectorPort` is the connector's port where a test
// needs the one terminals are given (8096, in a network namespace of the test's own).

import { spawn } from 'node:child_process';
import { mkdir, mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { connectorCalls } from './connector.mjs';
import { startPageFakes } from './page_fakes.mjs';
import { freePort, loopbackRequest, startProgram } from './programs.mjs';

export async function startManagerPrograms({ fakes: setup, config, environment = {}, connectorPort: givenPort } = {}) {
  const programData = await mkdtemp(join(tmpdir(), 'scanlume-manager-'));
  const dataDir = join(programData, 'Scanlume Connector');
  await mkdir(dataDir);
  const started = [];
  try {
    const fakes = setup ? await startPageFakes(programData, setup) : null;
    if (fakes) started.push(fakes);
    if (config) await writeFile(join(dataDir, 'config.json'), JSON.stringify(typeof config === 'function' ? config(fakes) : config));
    const connectorPort = givenPort || await freePort();
    const [corePort, relayPort, port] = [await freePort(), await freePort(), await freePort()];
    const connectorURL = `http://127.0.0.1:${connectorPort}`;
    const shared = {
      ProgramData: programData,
      // Each test is a login session of its own: the window's named mutex lives in the session's
      // runtime folder, and a manager of another test (or another run) must not hold this one's.
      XDG_RUNTIME_DIR: programData,
      SCANLUME_MANAGER_CORE_LISTEN: `127.0.0.1:${corePort}`,
      // Every program that writes config.json fills in the same default delivery address.
      ...(fakes ? { SCANLUME_DELIVERY_URL: fakes.delivery } : {}),
      ...(fakes ? { SCANLUME_WINDOWS_TOOLS: process.env.SCANLUME_FAKE_WINDOWS_TOOLS } : {}),
      ...(fakes?.mk500 ? { ...fakes.mk500, SCANLUME_RAPI_LIBRARY: process.env.SCANLUME_FAKE_RAPI } : {}),
    };
    const service = await startService({
      ...shared,
      SCANLUME_CONNECTOR_LISTEN: `127.0.0.1:${connectorPort}`,
      SCANLUME_CONNECTOR_DISCOVERY_PORT: '0',
      SCANLUME_MANAGER_CORE_CONNECTOR: connectorURL,
      SCANLUME_VNC_RELAY_STATUS_LISTEN: `127.0.0.1:${relayPort}`,
      SCANLUME_VNC_RELAY_EDGE_STATUS_URL: `${connectorURL}/api/edge/status`,
    }, dataDir);
    started.push(service);
    // Any answer of the core will do: it refuses a call without its token.
    await service.answering(connectorPort, '/sl', (reply) => reply.status === 200);
    await service.answering(corePort, '/api/status', (reply) => reply.status > 0);
    const manager = await startProgram('the desktop manager', process.env.SCANLUME_MANAGER_BIN,
      { ...shared, SCANLUME_MANAGER_LISTEN: `127.0.0.1:${port}`, SCANLUME_MANAGER_CONNECTOR: connectorURL, ...environment },
      { port, path: '/', answers: (reply) => reply.status === 200 });
    // The manager ends on SIGTERM as when its window closes.
    started.push({ stop: () => manager.stop('SIGTERM') });
    // The supervisor's own log: one line for each restart of the three.
    const restarts = async () => (await readFile(join(dataDir, 'connector-service.log'), 'utf8').catch(() => ''))
      .split('\n').filter((line) => line.includes('runtime child exited')).length;
    // What a failed flow is judged by: config.json as it stands and the services' logs.
    const diagnostics = async () => `--- config.json\n${await readFile(join(dataDir, 'config.json'), 'utf8').catch(() => '')}\n${await service.logs()}`;
    return {
      url: `http://127.0.0.1:${port}`,
      programData,
      dataDir,
      fakes,
      connector: connectorCalls(connectorPort),
      log: manager.log,
      restarts,
      // Waits until the three have been restarted more than `count` times (a save ends the
      // connector a moment after it has answered).
      async restartedSince(count) {
        const deadline = Date.now() + 60000;
        while (await restarts() <= count) {
          if (Date.now() > deadline) throw new Error(`no restart after the ${count} before\n${await diagnostics()}`);
          await new Promise((resolve) => setTimeout(resolve, 50));
        }
      },
      // Waits until no restart of the three is under way: the connector and the core answer,
      // and no restart began in the half second after that. Services that keep restarting
      // fail the wait with what they logged.
      async settled() {
        const deadline = Date.now() + 120000;
        for (;;) {
          const before = await restarts();
          await service.answering(connectorPort, '/sl', (reply) => reply.status === 200);
          await service.answering(corePort, '/api/status', (reply) => reply.status > 0);
          await new Promise((resolve) => setTimeout(resolve, 500));
          const after = await restarts();
          if (after === before) return;
          if (Date.now() > deadline) throw new Error(`the services never settled: ${after} restarts so far\n${await diagnostics()}`);
        }
      },
      // Holds the supervisor still, as in the middle of a restart: until `release()` it neither
      // sees a program end nor starts one. `endPrograms()` ends those still running, as the
      // supervisor does before it starts them again. `refusing('connector' or 'core')` waits
      // until nothing listens on that program's port.
      holdRestarts: () => service.hold(),
      refusing: (which) => service.refusing({ connector: connectorPort, core: corePort }[which]),
      savedTheme: () => readFile(join(dataDir, 'manager-theme.txt'), 'utf8').catch(() => ''),
      diagnostics,
      stop: () => stopAll(started, programData),
    };
  } catch (error) {
    await stopAll(started, programData);
    throw error;
  }
}

// config.json of a store set up earlier against the fake central service, reading its 1C system
// over its HTTP service; `more` adds settings.
export const storeConfig = ({ central }, more = {}) => ({
  server_url: central, installation_id: 'inst-1', installation_token: 'installation-token', machine_id: 'machine-1',
  source_connection_mode: 'ws', source_configuration: 'ut11', ...more,
});

// The supervisor in a process group of its own, which its children join, so that ending the
// group ends them all (outside the service manager nothing else stops them).
async function startService(environment, dataDir) {
  const bin = process.env.SCANLUME_SERVICE_BIN;
  if (!bin) throw new Error('no program given for the service supervisor');
  const child = spawn(bin, [], { env: { ...process.env, ...environment }, stdio: 'ignore', detached: true });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const logs = async () => {
    const texts = [];
    for (const name of ['connector-service.log', 'scanlume-connector.log', 'scanlume-manager-core.log']) {
      texts.push(`--- ${name}\n${await readFile(join(dataDir, name), 'utf8').catch(() => '')}`);
    }
    return texts.join('\n');
  };
  return {
    logs,
    // Waits until the program on the port answers as wanted.
    async answering(port, path, answers) {
      const deadline = Date.now() + 120000;
      while (!(await loopbackRequest(port, 'GET', path).then(answers, () => false))) {
        if (child.exitCode !== null) throw new Error(`the supervisor exited:\n${await logs()}`);
        if (Date.now() > deadline) throw new Error(`nothing answers on ${port}:\n${await logs()}`);
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    },
    // Waits until a connection to the port is refused.
    async refusing(port) {
      const deadline = Date.now() + 120000;
      while (!(await loopbackRequest(port, 'GET', '/').then(() => false, (error) => error.code === 'ECONNREFUSED'))) {
        if (Date.now() > deadline) throw new Error(`${port} still listens:\n${await logs()}`);
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    },
    hold() {
      process.kill(child.pid, 'SIGSTOP');
      return {
        async endPrograms() {
          const running = await childrenOf(child.pid);
          for (const pid of running) {
            try {
              process.kill(pid, 'SIGKILL');
            } catch {
              // ended by itself since
            }
          }
          const deadline = Date.now() + 120000;
          while ((await childrenOf(child.pid)).length) {
            if (Date.now() > deadline) throw new Error(`the supervisor's programs never ended:\n${await logs()}`);
            await new Promise((resolve) => setTimeout(resolve, 50));
          }
        },
        release: () => process.kill(child.pid, 'SIGCONT'),
      };
    },
    async stop() {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {
        // already gone
      }
      await exited;
    },
  };
}

// The processes the parent started that are still running (an ended one it has not yet waited
// for counts as ended).
async function childrenOf(parent) {
  const running = [];
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = await readFile(`/proc/${entry}/stat`, 'utf8').catch(() => '');
    // The fields after the program's name, which may itself hold spaces and parentheses.
    const [state, ppid] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(ppid) === parent && state !== 'Z') running.push(Number(entry));
  }
  return running;
}

// Last started, first stopped.
async function stopAll(programs, programData) {
  for (const program of [...programs].reverse()) await program.stop();
  await rm(programData, { recursive: true, force: true });
}
