// The block editor (hex, ASCII, value) and the write to the card, shown first as a diff.
import { $, el, get, post, say, byteSpans } from './api.js';

let doc = null, unit = null, revealed = null;
let onChange = () => {};

export function setEditorDocument(d, changed) {
  doc = d;
  onChange = changed;
  $('write-card').hidden = !d.from_card;
  if (unit !== null && d.units[unit.n]) show(d.units[unit.n]);
  else $('editor').hidden = true;
}

function ascii(bytes) {
  return bytes.map((b) => {
    if (b === '??' || b === '**') return '·';
    const c = parseInt(b, 16);
    return c >= 0x20 && c < 0x7f ? String.fromCharCode(c) : '.';
  }).join('');
}

export function show(u) {
  unit = u;
  revealed = null;
  document.querySelectorAll('.block.selected').forEach((b) => b.classList.remove('selected'));
  document.querySelector(`.block[data-n="${u.n}"]`)?.classList.add('selected');
  $('editor').hidden = false;
  $('edit-title').textContent = `${doc.unit_size === 4 ? 'Page' : 'Block'} ${u.n} — ${u.kind}` +
    (u.sector !== undefined ? ` (sector ${u.sector})` : '');
  $('edit-rights').textContent = u.rights ? describeRights(u) : '';
  $('edit-hex').value = u.bytes.join(' ');
  $('edit-ascii').textContent = ascii(u.bytes);
  $('edit-value-row').hidden = !(doc.classic && u.kind !== 'trailer' && u.kind !== 'manufacturer');
  $('edit-value').value = u.kind === 'value' ? u.value : '';
  $('reveal-keys').hidden = !u.bytes.includes('**');
  $('edit-confirm-row').hidden = true;
  $('edit-confirm').checked = false;
  say('', false, $('edit-message'));
}

function describeRights(u) {
  const r = u.rights;
  if ('read' in r) return `Access ${u.condition}: read ${r.read}, write ${r.write}, increment ${r.increment}, decrement/transfer/restore ${r.decrement}`;
  return `Access ${u.condition}: key A read ${r.read_key_a} write ${r.write_key_a}; access bits read ${r.read_access_bits} write ${r.write_access_bits}; key B read ${r.read_key_b} write ${r.write_key_b}`;
}

async function apply(body) {
  try {
    const d = await post('edit', { doc: doc.id, unit: unit.n, confirm_lock: $('edit-confirm').checked, ...body });
    const n = unit.n;
    onChange(d);
    say(`${doc.unit_size === 4 ? 'Page' : 'Block'} ${n} changed in the image (not yet on the card)`, false, $('edit-message'));
  } catch (e) {
    say(e.message, true, $('edit-message'));
    if (e.status === 409) $('edit-confirm-row').hidden = false;
  }
}

async function planWrite() {
  try {
    const plan = await get('plan', { id: doc.id });
    const table = $('plan-table');
    table.replaceChildren(el('tr', {}, el('th', {}, 'block'), el('th', {}, 'kind'), el('th', {}, 'on the card'), el('th', {}, 'after the write')));
    for (const c of plan.changes) {
      table.append(el('tr', { dataset: { unit: String(c.unit) } }, el('td', {}, c.unit), el('td', {}, c.kind),
        el('td', { class: 'bytes' }, ...byteSpans(c.before, c.changed)), el('td', { class: 'bytes' }, ...byteSpans(c.after, c.changed))));
    }
    if (!plan.changes.length) return say('Nothing to write: the image is as the card was read.', false, $('write-result'));
    $('plan-trailers').hidden = plan.trailers === 0;
    $('confirm-trailers').checked = false;
    $('write-plan').hidden = false;
    say('', false, $('write-result'));
  } catch (e) {
    say(e.message, true, $('write-result'));
  }
}

async function write() {
  try {
    const result = await post('write', { doc: doc.id, confirm: true, confirm_trailers: $('confirm-trailers').checked });
    $('write-plan').hidden = true;
    const failed = result.failed.map((f) => `block ${f.unit}: ${f.reason}`).join('; ');
    say(`Written: ${result.written.length ? result.written.join(', ') : 'nothing'}${failed ? ' — refused: ' + failed : ''}`,
      result.failed.length > 0, $('write-result'));
    onChange(result.document);
  } catch (e) {
    say(e.message, true, $('write-result'));
  }
}

export function initEditor() {
  $('edit-hex').addEventListener('input', () => { $('edit-ascii').textContent = ascii($('edit-hex').value.trim().split(/\s+/)); });
  $('apply-edit').addEventListener('click', () => {
    const text = $('edit-hex').value.trim();
    const bytes = text.includes(' ') ? text.split(/\s+/) : text.match(/.{1,2}/g) || [];
    apply({ bytes: bytes.map((b) => b.toUpperCase()) });
  });
  $('apply-value').addEventListener('click', () => apply({ value: Number($('edit-value').value) }));
  $('reveal-keys').addEventListener('click', async () => {
    // Shown in the editor only, for as long as this block stays selected.
    revealed = await post('reveal', { doc: doc.id, unit: unit.n });
    $('edit-hex').value = revealed.bytes.join(' ');
    $('reveal-keys').hidden = true;
  });
  $('write-card').addEventListener('click', planWrite);
  $('confirm-write').addEventListener('click', write);
  $('cancel-write').addEventListener('click', () => { $('write-plan').hidden = true; });
}
