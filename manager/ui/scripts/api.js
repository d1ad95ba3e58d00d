// ---- Local API: every call carries the page's session; failures become one text ----

const sessionToken = document.querySelector('meta[name="corvel-manager-session"]').content;
const sessionHeader = 'X-Corvel-Manager-Session';

class ApiError extends Error {
  constructor(message, status, body, code) {
    super(message);
    this.status = status;
    this.body = body;
    this.code = code;
  }
}

function failureText(body, status) {
  const detail = body && typeof body === 'object' ? body.detail : undefined;
  const candidates = [body && typeof body === 'object' ? body.error : ''];
  if (typeof detail === 'string') candidates.push(detail);
  else if (detail && typeof detail === 'object') candidates.push(detail.message, detail.code);
  for (const candidate of candidates) {
    if (typeof candidate === 'string' && candidate.trim()) return candidate;
  }
  return `HTTP ${status}`;
}

function failureCode(body) {
  if (!body || typeof body !== 'object') return '';
  if (body.code) return String(body.code);
  if (body.detail && typeof body.detail === 'object' && body.detail.code) return String(body.detail.code);
  return '';
}

// A settings save restarts the manager core. The desktop manager's proxy holds the page's calls
// of the core while the restart lasts, and answers them with 502 and this fixed text when the
// core stays away. A read that meets it is made again quietly, for up to 20 s, before its failure
// is shown; a write is not, as the administrator decides whether to send it again.
const coreUnreachable = `Рабочее ядро Manager v${document.querySelector('meta[name="corvel-manager-version"]').content} недоступно: `;
const coreRestartPatience = 20000;
const coreRestartPause = 500;

function coreRestarting(response, body) {
  return response.status === 502 && body !== null && typeof body === 'object' &&
    typeof body.error === 'string' && body.error.startsWith(coreUnreachable);
}

async function answerOf(path, options, headers) {
  const isRead = !options.method || ['GET', 'HEAD'].includes(options.method.toUpperCase());
  const until = Date.now() + coreRestartPatience;
  for (;;) {
    let response;
    try {
      response = await fetch(path, { ...options, headers });
    } catch (error) {
      throw new ApiError('Локальный Manager API временно недоступен. Повторите действие через несколько секунд', 0, null, '');
    }
    let body;
    try {
      body = await response.json();
    } catch (error) {
      throw new ApiError(`Некорректный ответ HTTP ${response.status}`, response.status, null, '');
    }
    if (!isRead || !coreRestarting(response, body) || Date.now() >= until) return { response, body };
    await sleep(coreRestartPause);
  }
}

async function api(path, options = {}) {
  const headers = new Headers(options.headers || {});
  headers.set(sessionHeader, sessionToken);
  const { response, body } = await answerOf(path, options, headers);
  const failed = response.status < 200 || response.status > 299 ||
    (body !== null && typeof body === 'object' && body.ok === false);
  if (failed) throw new ApiError(failureText(body, response.status), response.status, body, failureCode(body));
  return body;
}

function sendJSON(path, method, payload) {
  return api(path, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(payload === undefined ? {} : payload),
  });
}
const postJSON = (path, payload) => sendJSON(path, 'POST', payload);

// A read whose failure counts as an empty answer.
async function readOrNull(path, options) {
  try {
    return await api(path, options);
  } catch (error) {
    return null;
  }
}

const query = (params) => new URLSearchParams(params).toString();

// ---- Toasts and busy buttons ----

function toast(message, kind = 'ok') {
  const node = el('div', { className: `toast ${kind}`, role: kind === 'bad' ? 'alert' : 'status', text: message });
  $('toasts').append(node);
  setTimeout(() => {
    node.classList.add('fading');
    setTimeout(() => node.remove(), 300);
  }, 3500);
}

// Runs a user action with its button disabled and showing a spinner; a failure becomes a red
// toast unless the caller handles it.
async function busy(button, label, action, onError) {
  const saved = Array.from(button.childNodes);
  const wasDisabled = button.disabled;
  button.disabled = true;
  button.classList.add('busy');
  button.replaceChildren(el('span', { className: 'spinner', 'aria-hidden': 'true' }), label);
  try {
    return await action();
  } catch (error) {
    if (onError) onError(error);
    else toast(error.message, 'bad');
    return undefined;
  } finally {
    button.replaceChildren(...saved);
    button.classList.remove('busy');
    button.disabled = wasDisabled;
  }
}
