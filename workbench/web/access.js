// The access-bit editor: for each group, what each key may do, as the card rules' tables say;
// the bytes and any lock-out come from the server's card rules too.
import { $, el, get, post, say } from './api.js';

const groups = ['Block 0 (blocks 0–4 in a 16-block sector)', 'Block 1 (5–9)', 'Block 2 (10–14)', 'Trailer'];
let current = null;

function dataLabel(r) {
  return `${r.condition}  read ${r.read.padEnd(5)} write ${r.write.padEnd(5)} inc ${r.increment.padEnd(5)} dec ${r.decrement}`;
}
function trailerLabel(r) {
  return `${r.condition}  key A w ${r.write_key_a.padEnd(5)} bits r ${r.read_access_bits.padEnd(5)} w ${r.write_access_bits.padEnd(5)} key B r ${r.read_key_b.padEnd(5)} w ${r.write_key_b}`;
}

function chosen() { return groups.map((_, g) => Number($(`acc-g${g}`).value)); }

async function update(body = { conditions: chosen() }) {
  try {
    current = await post('access', body);
    $('acc-bytes').textContent = current.bytes;
    if (current.conditions) current.conditions.forEach((c, g) => { $(`acc-g${g}`).value = String(c); });
    $('acc-lockout').textContent = current.lockout ? 'Locks the sector for good: ' + current.lockout : '';
    say('', false, $('acc-message'));
  } catch (e) {
    say(e.message, true, $('acc-message'));
  }
}

export async function initAccess(currentDocument, changed) {
  const table = await get('access');
  const box = $('access-groups');
  groups.forEach((name, g) => {
    const rows = g === 3 ? table.trailer : table.data;
    const select = el('select', { id: `acc-g${g}` },
      ...rows.map((r, c) => el('option', { value: String(c) }, g === 3 ? trailerLabel(r) : dataLabel(r))));
    select.addEventListener('change', () => update());
    box.append(el('div', { class: 'group' }, el('label', {}, name + ' ', select)));
  });
  // Transport configuration: data open to both keys, trailer written with key A.
  [0, 0, 0, 1].forEach((c, g) => { $(`acc-g${g}`).value = String(c); });
  await update();
  $('acc-decode').addEventListener('click', () => update({ bytes: $('acc-from').value.trim() }));
  $('acc-apply').addEventListener('click', async () => {
    const doc = currentDocument();
    if (!doc || !doc.classic) return say('Open a Classic image first.', true, $('acc-message'));
    const sector = doc.sectors[Number($('acc-sector').value)];
    if (!sector) return say('No such sector in this image.', true, $('acc-message'));
    const trailer = doc.units[sector.first + sector.blocks - 1];
    const bytes = trailer.bytes.slice();
    bytes.splice(6, 3, current.bytes.slice(0, 2), current.bytes.slice(2, 4), current.bytes.slice(4, 6));
    try {
      const d = await post('edit', { doc: doc.id, unit: trailer.n, bytes, confirm_lock: $('acc-confirm').checked });
      say(`Trailer of sector ${sector.sector} set to ${current.bytes} in the image (not yet on the card)`, false, $('acc-message'));
      changed(d);
    } catch (e) {
      say('Refused: ' + e.message, true, $('acc-message'));
    }
  });
}
