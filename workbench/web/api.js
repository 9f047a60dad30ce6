// Every request of the page goes through here: the session's token in a header, JSON both ways.
// The token is the first part of the page's path, which the server printed.
const token = location.pathname.split('/')[1];

export class ApiError extends Error {
  constructor(status, message) { super(message); this.status = status; }
}

async function request(method, path, body) {
  const options = { method, headers: { 'X-Talvex-Token': token }, cache: 'no-store', credentials: 'omit' };
  if (body !== undefined) {
    options.headers['Content-Type'] = 'application/json';
    options.body = JSON.stringify(body);
  }
  const response = await fetch(path, options);
  const data = await response.json().catch(() => ({ error: response.statusText }));
  if (!response.ok) throw new ApiError(response.status, data.error || response.statusText);
  return data;
}

export const get = (path, params = {}) => request('GET', '/api/' + path + query(params));
export const post = (path, body) => request('POST', '/api/' + path, body);

function query(params) {
  const q = new URLSearchParams(params).toString();
  return q ? '?' + q : '';
}

// Small helpers for building the page without HTML strings.
export function el(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attributes)) {
    if (k === 'class') node.className = v;
    else if (k === 'dataset') Object.assign(node.dataset, v);
    else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v);
  }
  for (const c of children) node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return node;
}

export const $ = (id) => document.getElementById(id);

export function say(text, error = false, where = $('status')) {
  where.textContent = text;
  where.classList.toggle('error', error);
}

// The bytes of a unit as spans, each marked unknown, masked or changed.
export function byteSpans(bytes, changed = []) {
  const marked = new Set(changed);
  return bytes.map((b, i) => el('span', {
    class: 'byte' + (b === '??' ? ' unknown' : b === '**' ? ' masked' : '') + (marked.has(i) ? ' changed' : ''),
    dataset: { i: String(i) },
  }, b));
}
