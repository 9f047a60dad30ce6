// Two images side by side, the bytes that differ marked.
import { $, el, get, say, byteSpans } from './api.js';

export async function runDiff() {
  try {
    const d = await get('diff', { a: $('diff-a').value, b: $('diff-b').value });
    const table = $('diff-view');
    table.replaceChildren(el('tr', {}, el('th', {}, '#'), el('th', {}, d.a), el('th', {}, d.b)));
    const only = $('diff-only').checked;
    for (const u of d.units) {
      if (only && !u.changed.length) continue;
      table.append(el('tr', { class: u.changed.length ? 'differs' : '', dataset: { n: String(u.n) } },
        el('td', {}, u.n), el('td', { class: 'bytes' }, ...byteSpans(u.a, u.changed)),
        el('td', { class: 'bytes' }, ...byteSpans(u.b, u.changed))));
    }
    $('diff-summary').textContent = `${d.changed_bytes} byte(s) differ`;
  } catch (e) {
    say(e.message, true);
  }
}
