// The manager page served by a stand-in for the desktop manager that the test runs itself: it
// builds the page from manager/ui the way the program embeds it, fills the three placeholders,
// serves it under a strict Content-Security-Policy (inline scripts allowed only by their hashes)
// and answers the page's /api/ routes with the shapes the real routes give. Each test sets the
// answers it needs; every request is recorded with its headers and body.

import { createHash } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import http from 'node:http';
import { fileURLToPath } from 'node:url';
import { join } from 'node:path';

export const uiFolder = fileURLToPath(new URL('../../../manager/ui/', import.meta.url));

const includeLine = /^\s*(?:\/\*\s*include:\s*(\S+)\s*\*\/|<!--\s*include:\s*(\S+)\s*-->)\s*$/;

// The page as the program embeds it: include lines replaced by their files, in order.
export async function buildPage(folder = uiFolder, file = 'page.html') {
  const text = await readFile(join(folder, file), 'utf8');
  const lines = [];
  for (const line of text.split('\n')) {
    const match = includeLine.exec(line);
    if (!match) {
      lines.push(line);
      continue;
    }
    const included = await buildPage(folder, match[1] || match[2]);
    lines.push(included.replace(/\n$/, ''));
  }
  return lines.join('\n');
}

const escapeAttribute = (value) => String(value).replace(/&/g, '&amp;').replace(/"/g, '&quot;')
  .replace(/</g, '&lt;').replace(/>/g, '&gt;');

export function fillPage(template, { version, theme, sessionToken }) {
  return template.replaceAll('{{.Version}}', escapeAttribute(version))
    .replaceAll('{{.Theme}}', escapeAttribute(theme))
    .replaceAll('{{.SessionToken}}', escapeAttribute(sessionToken));
}

export function contentSecurityPolicy(html) {
  const hashes = [];
  for (const match of html.matchAll(/<script>([\s\S]*?)<\/script>/g)) {
    hashes.push(`'sha256-${createHash('sha256').update(match[1], 'utf8').digest('base64')}'`);
  }
  return [
    "default-src 'self'",
    `script-src ${hashes.join(' ')}`,
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self' https: http: data:",
    "connect-src 'self'",
    "frame-ancestors 'none'",
  ].join('; ');
}

// A 1x1 PNG for the page's pictures.
const pixel = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNk+A8AAQUBAScY42YAAAAASUVORK5CYII=', 'base64');

export const sessionToken = 'page-session-0123456789abcdef';
// The system's one version, from the project line of the top CMakeLists.txt where it is set.
const projectFile = await readFile(new URL('../../../CMakeLists.txt', import.meta.url), 'utf8');
export const managerVersion = /project\(scanlume VERSION (\S+)/.exec(projectFile)[1];

// Answers every route of the page needs to start: a store with a connector that runs, two
// terminals, no delivery pairing and no update.
export function baseRoutes() {
  return {
    'GET /api/config': { json: { ok: true, adb_path: 'C:\\platform-tools\\adb.exe', server_url: 'https://central.example', corvel_delivery_url: '', connection_mode: 'pg' } },
    'GET /api/status': { json: statusReply() },
    'GET /api/fleet/status': { json: { ok: true, devices: [] } },
    'POST /api/adb/detect': { json: { ok: true, path: 'C:\\platform-tools\\adb.exe' } },
    'GET /api/delivery/status': { json: { ok: true, active: false, server_url: 'https://delivery.corvel.example' } },
    'GET /api/data-hub/status': { json: { ok: true, data_hub: dataHub() } },
    'GET /api/store-gateway/pairing': { json: { ok: true, pairing: null, clients: [], source: {}, gateway_urls: [] } },
    'GET /api/source/provider': { json: { ok: true, source: { provider: '', adapter: '', configuration: '', status: '' } } },
    'GET /api/manager-update/check': { json: { ok: true, current_version: managerVersion, available: false, show_button: false, latest_version: managerVersion } },
    'POST /api/ui/theme': { json: { ok: true } },
    'GET /api/extensions': { json: { ok: true, extensions: [] } },
  };
}

export function dataHub(overrides = {}) {
  return {
    available: true,
    manager_bytes: 40960, queue_bytes: 8192, catalog_bytes: 0, images_bytes: 0,
    source: { provider: '', adapter: '', status: '', source_revision: 0 },
    catalog: { ready: false, current_revision: 0, product_count: 0, barcode_count: 0 },
    server_catalog: { state: 'idle', pending_jobs: 0 },
    ...overrides,
  };
}

export function statusReply({ connector = {}, ...rest } = {}) {
  return {
    ok: true,
    version: managerVersion,
    service: 'работает',
    adb_ok: true,
    adb_path: 'C:\\platform-tools\\adb.exe',
    relay: { state: { connected: false, sessions: 0, rss_bytes: 0, heap_alloc_bytes: 0, heap_sys_bytes: 0 } },
    data_hub: dataHub(),
    connector: {
      state: 'green', label: 'Connector работает', reachable: true, connector_version: managerVersion,
      central_url: 'https://central.example', device_server_url: 'http://192.168.1.20:8096',
      store_name: 'Магазин у дома', store_logo_url: '', last_sync_at: 0, last_sync_age_sec: 0,
      connection_mode: 'pg', local_source_configured: false, local_source_credentials_configured: false,
      local_urls: ['http://127.0.0.1:8096', 'http://192.168.1.20:8096'], devices: [], devices_error: '',
      installation_id: 'inst-1', connector_id: 'conn-1', catalog: null, wince_gateway: null,
      ...connector,
    },
    ...rest,
  };
}

export async function startMockManager({ routes = {}, theme = '', version = managerVersion } = {}) {
  const template = await buildPage();
  const table = { ...baseRoutes(), ...routes };
  const requests = [];
  const waiters = [];
  const state = { theme, version };

  const server = http.createServer(async (request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    const chunks = [];
    for await (const chunk of request) chunks.push(chunk);
    const raw = Buffer.concat(chunks).toString('utf8');
    if (url.pathname === '/' || url.pathname === '/index.html') {
      const html = fillPage(template, { version: state.version, theme: state.theme, sessionToken });
      response.writeHead(200, {
        'Content-Type': 'text/html; charset=utf-8',
        'Content-Security-Policy': contentSecurityPolicy(html),
        'Cache-Control': 'no-store',
      });
      response.end(html);
      return;
    }
    if (url.pathname === '/favicon.ico' || url.pathname === '/scanlume-manager.png') {
      response.writeHead(200, { 'Content-Type': 'image/png' });
      response.end(pixel);
      return;
    }
    if (!url.pathname.startsWith('/api/')) {
      response.writeHead(404, { 'Content-Type': 'text/plain' });
      response.end('404 page not found');
      return;
    }
    let body = null;
    try { body = raw ? JSON.parse(raw) : null; } catch { body = raw; }
    const record = {
      method: request.method, path: url.pathname, query: Object.fromEntries(url.searchParams),
      session: request.headers['x-corvel-manager-session'] || '', body,
    };
    requests.push(record);
    for (const waiter of waiters.splice(0)) waiter();
    const send = (status, json) => {
      response.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8' });
      response.end(`${JSON.stringify(json)}\n`);
    };
    if (record.session !== sessionToken) {
      send(401, { ok: false, error: 'session_required' });
      return;
    }
    const handler = table[`${request.method} ${url.pathname}`] ?? table[url.pathname];
    if (!handler) {
      send(404, { ok: false, error: `route not mocked: ${request.method} ${url.pathname}` });
      return;
    }
    try {
      const reply = typeof handler === 'function' ? await handler(record) : handler;
      if (reply.raw !== undefined) {
        response.writeHead(reply.status || 200, { 'Content-Type': reply.type || 'text/plain' });
        response.end(reply.raw);
        return;
      }
      if (reply.drop) {
        response.socket.destroy();
        return;
      }
      send(reply.status || 200, reply.json);
    } catch (error) {
      send(500, { ok: false, error: `mock failed: ${error.message}` });
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();

  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    state,
    // Replaces the answer of one route ("METHOD /path", or "/path" for any method).
    set(route, handler) { table[route] = handler; },
    calls(method, path) { return requests.filter((r) => r.method === method && r.path === path); },
    // Resolves once a request for which `test` holds has arrived.
    async waitForRequest(test, what = test.toString()) {
      const deadline = Date.now() + 60000;
      for (;;) {
        const found = requests.find(test);
        if (found) return found;
        if (Date.now() > deadline) throw new Error(`request never came: ${what}`);
        await new Promise((resolve) => { waiters.push(resolve); setTimeout(resolve, 50); });
      }
    },
    stop: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}
