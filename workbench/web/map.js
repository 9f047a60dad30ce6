// The sector map: every block or page of an image, coloured by the kind the card rules give it.
import { el, byteSpans } from './api.js';

function rights(unit) {
  if (!unit.rights) return '';
  const r = unit.rights;
  if ('read' in r) return `${unit.condition}: read ${r.read} · write ${r.write} · inc ${r.increment} · dec ${r.decrement}`;
  return `${unit.condition}: key A w ${r.write_key_a} · bits r ${r.read_access_bits} w ${r.write_access_bits} · key B r ${r.read_key_b} w ${r.write_key_b}`;
}

function note(unit) {
  if (unit.kind === 'value') return `value ${unit.value} (address ${unit.address})`;
  return unit.kind;
}

function blockRow(unit, onSelect) {
  return el('div', {
    class: `block k-${unit.kind}`, dataset: { n: String(unit.n), kind: unit.kind }, title: rights(unit),
    onclick: () => onSelect(unit),
  }, el('span', { class: 'n' }, unit.n), el('span', { class: 'bytes' }, ...spaced(byteSpans(unit.bytes))),
  el('span', { class: 'note' }, note(unit)));
}

function spaced(spans) {
  const out = [];
  spans.forEach((s, i) => { if (i) out.push(' '); out.push(s); });
  return out;
}

export function drawMap(container, doc, onSelect) {
  const fragment = document.createDocumentFragment();
  if (doc.classic) {
    for (const s of doc.sectors) {
      const keys = 'key_a' in s ? ` — key A ${s.key_a ?? 'not found'}, key B ${s.key_b ?? 'not found'}` : '';
      const box = el('div', { class: 'sector' + (s.consistent ? '' : ' bad'), dataset: { sector: String(s.sector) } },
        el('h4', {}, `Sector ${s.sector}${keys}${s.consistent ? '' : ' — access bits not known or inconsistent'}`));
      for (let n = s.first; n < s.first + s.blocks; n++) box.append(blockRow(doc.units[n], onSelect));
      fragment.append(box);
    }
  } else {
    // Page cards and files in runs of 16 units, one box each.
    const run = 16;
    for (let start = 0; start < doc.units.length; start += run) {
      const box = el('div', { class: 'sector', dataset: { sector: String(start / run) } },
        el("h4", {}, doc.unit_size === 4 ? `Pages ${start}…` : `Bytes ${start * doc.unit_size}…`));
      for (const unit of doc.units.slice(start, start + run)) box.append(blockRow(unit, onSelect));
      fragment.append(box);
    }
  }
  container.replaceChildren(fragment);
}
