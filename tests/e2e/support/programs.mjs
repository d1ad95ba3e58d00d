// The system's built programs as child processes of a test, on free loopback ports, and the
// loopback calls its own programs make to each other.

import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';

// The first port the system hands out by itself, to outgoing calls and to listens on port 0.
function firstEphemeralPort() {
  try {
    const first = Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').split(/\s+/)[0]);
    return first > 0 && first < 65536 ? first : 32768;
  } catch {
    return 32768;
  }
}

function listensOn(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(0));
    server.listen(port, '127.0.0.1', () => {
      const taken = server.address().port;
      server.close(() => resolve(taken));
    });
  });
}

// A loopback port that was free a moment ago and that the system never hands out itself: one
// from its own range may go to another program's outgoing call the moment it is released, before
// the program under test listens on it. Drawn at random, so parallel runs rarely draw the same.
export async function freePort() {
  const lowest = 10000;
  const end = firstEphemeralPort();
  if (end <= lowest + 1000) return listensOn(0);
  for (;;) {
    const port = await listensOn(lowest + Math.floor(Math.random() * (end - lowest)));
    if (port) return port;
  }
}

// One request as the system's own programs send it: no Origin, no Sec-Fetch headers, a
// loopback Host.
export function loopbackRequest(port, method, path, body) {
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

// Starts a program with the given environment entries added to the test's own. It is ready once
// `answers(port)` gives true for a GET of `path` on `port`; a program that exits first fails the
// start with its output.
export async function startProgram(name, bin, environment, { port, path, answers }) {
  if (!bin) throw new Error(`no program given for ${name}`);
  let output = '';
  const child = spawn(bin, [], { env: { ...process.env, ...environment }, stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  for (;;) {
    const state = await Promise.race([
      loopbackRequest(port, 'GET', path).then((r) => (answers(r) ? 1 : 0), () => 0),
      exited.then(() => -1),
    ]);
    if (state === 1) break;
    if (state === -1) throw new Error(`${name} exited while starting:\n${output}`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  return {
    log: () => output,
    exited,
    // Ends the program with the signal and waits for its end.
    async stop(signal = 'SIGKILL') {
      if (child.exitCode === null && child.signalCode === null) child.kill(signal);
      return exited;
    },
  };
}
