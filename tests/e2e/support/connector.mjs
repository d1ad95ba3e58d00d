// The real connector (scanlume-connector) as a child process on a fresh data folder (or the one
// given) and a free loopback port, with the loopback calls the desktop manager would make.

import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freePort, loopbackRequest, startProgram } from './programs.mjs';

// `environment`: further settings.
export async function startConnector({ dataDir: given, environment = {} } = {}) {
  const dataDir = given || await mkdtemp(join(tmpdir(), 'scanlume-page-'));
  const port = await freePort();
  // Ready once the page answers.
  const program = await startProgram('the connector', process.env.SCANLUME_CONNECTOR_BIN,
    // LAN discovery on a UDP port the system picks: runs at once never compete for 8096.
    { SCANLUME_CONNECTOR_DISCOVERY_PORT: '0', ...environment, SCANLUME_CONNECTOR_DATA: dataDir, SCANLUME_CONNECTOR_LISTEN: `127.0.0.1:${port}` },
    { port, path: '/sl', answers: (reply) => reply.status === 200 });

  return {
    ...connectorCalls(port),
    dataDir,
    log: program.log,
    async devices() {
      try {
        return JSON.parse(await readFile(join(dataDir, 'devices.json'), 'utf8'));
      } catch {
        return null;
      }
    },
    async stop() {
      await program.stop();
      if (!given) await rm(dataDir, { recursive: true, force: true });
    },
  };
}

// The loopback calls the desktop manager makes of a connector on the port.
export function connectorCalls(port) {
  return {
    url: `http://127.0.0.1:${port}`,
    request: (method, path, body) => loopbackRequest(port, method, path, body),
    // Registers a prepared terminal as the desktop manager does; gives its token and a
    // single-use bootstrap code.
    async activate(deviceId) {
      const reply = await loopbackRequest(port, 'POST', '/api/local/device/activate', { device_id: deviceId });
      if (reply.status !== 200) throw new Error(`activation failed: ${reply.status} ${reply.text}`);
      return { token: reply.json.device_token, bootstrapCode: reply.json.bootstrap_code };
    },
  };
}
