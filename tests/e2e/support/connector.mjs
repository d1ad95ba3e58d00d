// The real connector (scanlume-connector) as a child process on a fresh data folder and a free
// loopback port, with the loopback calls the desktop manager would make.

import { spawn } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const connectorBin = process.env.SCANLUME_CONNECTOR_BIN;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// One request as the system's own programs send it: no Origin, no Sec-Fetch headers, a
// loopback Host.
function loopbackRequest(port, method, path, body) {
  return new Promise((resolve, reject) => {
    const payload = body === undefined ? undefined : Buffer.from(JSON.stringify(body));
    const request = http.request({
      host: '127.0.0.1', port, method, path,
      headers: payload ? { 'Content-Type': 'application/json', 'Content-Length': payload.length } : {},
    }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let json = null;
        try { json = JSON.parse(text); } catch { json = null; }
        resolve({ status: response.statusCode, headers: response.headers, text, json });
      });
    });
    request.on('error', reject);
    if (payload) request.write(payload);
    request.end();
  });
}

export async function startConnector() {
  if (!connectorBin) throw new Error('SCANLUME_CONNECTOR_BIN names no connector program');
  const dataDir = await mkdtemp(join(tmpdir(), 'scanlume-page-'));
  const port = await freePort();
  let output = '';
  const child = spawn(connectorBin, [], {
    env: { ...process.env, SCANLUME_CONNECTOR_DATA: dataDir, SCANLUME_CONNECTOR_LISTEN: `127.0.0.1:${port}` },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  const exited = new Promise((resolve) => child.once('exit', resolve));

  // Ready once the page answers; a connector that exits first fails the start with its log.
  for (;;) {
    const state = await Promise.race([
      loopbackRequest(port, 'GET', '/sl').then((r) => r.status, () => 0),
      exited.then(() => -1),
    ]);
    if (state === 200) break;
    if (state === -1) throw new Error(`the connector exited while starting:\n${output}`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }

  return {
    url: `http://127.0.0.1:${port}`,
    dataDir,
    log: () => output,
    request: (method, path, body) => loopbackRequest(port, method, path, body),
    // Registers a prepared terminal as the desktop manager does; gives its token and a
    // single-use bootstrap code.
    async activate(deviceId) {
      const reply = await loopbackRequest(port, 'POST', '/api/local/device/activate', { device_id: deviceId });
      if (reply.status !== 200) throw new Error(`activation failed: ${reply.status} ${reply.text}`);
      return { token: reply.json.device_token, bootstrapCode: reply.json.bootstrap_code };
    },
    async devices() {
      try {
        return JSON.parse(await readFile(join(dataDir, 'devices.json'), 'utf8'));
      } catch {
        return null;
      }
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      await exited;
      await rm(dataDir, { recursive: true, force: true });
    },
  };
}
