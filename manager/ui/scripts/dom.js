// ---- DOM and formatting helpers ----
// Every text that comes from outside (terminal names, peer errors, store names, logs) is put
// into the page as text, never parsed as markup: el() and setText() only ever set textContent.

const $ = (id) => document.getElementById(id);

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'text') node.textContent = String(value);
    else if (key === 'className') node.className = value;
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key.startsWith('on') && typeof value === 'function') node.addEventListener(key.slice(2), value);
    else if (value === true) node.setAttribute(key, '');
    else node.setAttribute(key, String(value));
  }
  for (const child of children.flat()) {
    if (child !== null && child !== undefined && child !== false) node.append(child);
  }
  return node;
}

function setText(id, value) {
  $(id).textContent = value === undefined || value === null ? '' : String(value);
}

// Colour classes shared by dots, badges, notices and texts.
const tones = ['green', 'yellow', 'red'];
function setTone(node, tone) {
  for (const name of tones) node.classList.toggle(name, name === tone);
}

function show(id, visible) {
  $(id).hidden = !visible;
}

// A value read from a decoded answer as a text; missing values and their printed forms count
// as empty.
function plain(value) {
  if (value === undefined || value === null) return '';
  const textValue = String(value).trim();
  const lowered = textValue.toLowerCase();
  if (lowered === '<nil>' || lowered === 'null' || lowered === 'undefined') return '';
  return textValue;
}

const numberOf = (value) => {
  const number = Number(value);
  return Number.isFinite(number) ? number : 0;
};

function formatCount(value) {
  return numberOf(value).toLocaleString('ru-RU');
}

function formatDuration(seconds) {
  const total = Math.max(0, Math.floor(numberOf(seconds)));
  if (total < 60) return 'меньше минуты';
  if (total < 3600) return `${Math.floor(total / 60)} мин.`;
  if (total < 86400) {
    const hours = Math.floor(total / 3600);
    const minutes = Math.floor((total % 3600) / 60);
    return minutes ? `${hours} ч. ${minutes} мин.` : `${hours} ч.`;
  }
  const days = Math.floor(total / 86400);
  const hours = Math.floor((total % 86400) / 3600);
  return hours ? `${days} д. ${hours} ч.` : `${days} д.`;
}

function formatUnix(seconds) {
  const value = numberOf(seconds);
  if (!value) return '—';
  return new Date(value * 1000).toLocaleString('ru-RU');
}

// A time as the data hub writes it (a date text or Unix seconds): local date and time; a text
// that does not parse is shown as it stands.
function formatMoment(value) {
  const textValue = plain(value);
  if (!textValue) return '—';
  if (/^\d+(\.\d+)?$/.test(textValue)) return formatUnix(Number(textValue));
  const parsed = new Date(textValue);
  return Number.isNaN(parsed.getTime()) ? textValue : parsed.toLocaleString('ru-RU');
}

function formatBytes(value) {
  const bytes = numberOf(value);
  if (bytes < 1024) return `${bytes} Б`;
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} КБ`;
  if (bytes < 1073741824) return `${(bytes / 1048576).toFixed(1)} МБ`;
  return `${(bytes / 1073741824).toFixed(2)} ГБ`;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
