// The workbench page: tabs, the live field, images, and the views over them.
import { $, el, get, post, say } from './api.js';
import { drawMap } from './map.js';
import { initEditor, setEditorDocument, show } from './editor.js';
import { initAccess } from './access.js';
import { runDiff } from './diff.js';

let doc = null;
let field = [];
let dir = '';
let traceNext = 0;

function showTab(name) {
  document.querySelectorAll('#tabs button').forEach((b) => b.classList.toggle('active', b.dataset.tab === name));
  document.querySelectorAll('.tab').forEach((t) => { t.hidden = t.id !== 'tab-' + name; });
  if (name === 'trace') refreshTrace();
  if (name === 'files') listFiles();
  if (name === 'diff') refreshDocuments();
}

async function refreshField() {
  try {
    const result = await get('field');
    // Drawn again only when a card came or went, so that a button is never replaced under the pointer.
    if (JSON.stringify(result.cards) === JSON.stringify(field) && field.length) return;
    field = result.cards;
    const body = $('field-cards').tBodies[0];
    body.replaceChildren(...field.map((c) => el('tr', { dataset: { uid: c.uid } },
      el('td', { class: 'type' }, c.type), el('td', { class: 'uid' }, c.uid), el('td', {}, c.atqa), el('td', {}, c.sak),
      el('td', {}, el('button', { class: 'read', onclick: () => readCard(c.uid) }, 'Read')))));
    $('field-empty').hidden = field.length > 0;
    const ndef = $('ndef-uid');
    const chosen = ndef.value;
    ndef.replaceChildren(...field.map((c) => el('option', { value: c.uid }, `${c.type} ${c.uid}`)));
    if (field.some((c) => c.uid === chosen)) ndef.value = chosen;
  } catch (e) {
    say('Field: ' + e.message, true);
  }
}

async function readCard(uid) {
  say(`Reading ${uid}…`);
  const started = performance.now();
  try {
    const d = await post('read', { uid });
    const received = performance.now();
    showDocument(d);
    // From the answer to the drawn map: what the page itself costs beyond the card's exchanges.
    const drawn = performance.now();
    document.body.dataset.readMs = (received - started).toFixed(1);
    document.body.dataset.drawMs = (drawn - received).toFixed(1);
    say(`Read ${d.name}`);
    showTab('card');
  } catch (e) {
    say('Read: ' + e.message, true);
  }
}

function showDocument(d) {
  doc = d;
  $('doc-info').textContent = `${d.family} · UID ${d.uid || '—'} · ${d.units.length} ${d.unit_size === 4 ? 'pages' : 'blocks'}` +
    (d.from_card ? ' · read from the card' : '');
  drawMap($('sector-map'), d, show);
  setEditorDocument(d, showDocument);
  const records = d.ndef || [];
  $('ndef-view').hidden = records.length === 0;
  $('ndef-view-records').replaceChildren(...records.map(recordItem));
  refreshDocuments();
}

async function refreshDocuments() {
  const { documents } = await get('documents');
  for (const id of ['doc-select', 'diff-a', 'diff-b']) {
    const select = $(id);
    const chosen = select.value;
    select.replaceChildren(...documents.map((d) => el('option', { value: String(d.id) }, `${d.id}: ${d.name}`)));
    if (documents.some((d) => String(d.id) === chosen)) select.value = chosen;
  }
  if (doc) $('doc-select').value = String(doc.id);
  if (!$('diff-b').dataset.touched && documents.length > 1) $('diff-b').value = String(documents[documents.length - 1].id);
}

async function refreshTrace() {
  const t = await get('trace', { since: traceNext });
  traceNext = t.next;
  const body = $('trace-table').tBodies[0];
  for (const f of t.frames) {
    body.prepend(el('tr', { class: f.status === '00' ? '' : 'refused', dataset: { operation: f.operation } },
      el('td', {}, f.n), el('td', {}, f.at_ms.toFixed(1)), el('td', {}, f.gap_ms.toFixed(1)), el('td', {}, f.operation),
      el('td', {}, f.what), el('td', {}, f.status)));
  }
  while (body.rows.length > 2000) body.deleteRow(-1);
  filterTrace();
}

function filterTrace() {
  const hide = $('trace-hide-field').checked;
  for (const row of $('trace-table').tBodies[0].rows) row.hidden = hide && row.dataset.operation === 'field';
}

function recordItem(r) {
  const what = r.kind === 'mime' ? `${r.mime_type}: ${r.value}` : r.kind === 'text' ? `[${r.language}] ${r.value}` : r.value;
  return el('li', { dataset: { kind: r.kind } }, el('b', {}, r.kind), ' ', what);
}

function editRecord(r) {
  if (!['uri', 'text', 'mime'].includes(r.kind)) return say(`A ${r.kind} record is shown, not edited here.`, true, $('ndef-message'));
  $('ndef-kind').value = r.kind;
  $('ndef-value').value = r.value;
  if (r.kind === 'text') $('ndef-lang').value = r.language;
  if (r.kind === 'mime') $('ndef-mime').value = r.mime_type;
}

function ndefRequest(confirm) {
  return { uid: $('ndef-uid').value, kind: $('ndef-kind').value, value: $('ndef-value').value,
    language: $('ndef-lang').value, mime_type: $('ndef-mime').value, confirm };
}

async function listFiles() {
  try {
    const result = await get('files', { dir });
    $('files-dir').textContent = '/' + dir;
    $('files').replaceChildren(...result.entries.map((e) => el('li', {},
      el('button', { class: e.directory ? 'folder' : 'file', dataset: { name: e.name },
        onclick: () => (e.directory ? enter(e.name) : openFile(e.name)) }, e.directory ? e.name + '/' : e.name))));
  } catch (e) {
    say(e.message, true);
  }
}

function enter(name) { dir = dir ? dir + '/' + name : name; listFiles(); }

async function openFile(name) {
  try {
    const d = await post('open', { path: dir ? dir + '/' + name : name });
    showDocument(d);
    showTab('card');
    say(`Opened ${d.name}`);
  } catch (e) {
    say(e.message, true);
  }
}

async function start() {
  const info = await get('info');
  $('device').textContent = `${info.device} · library ${info.library}`;
  $('save-format').replaceChildren(...info.formats.map((f) => el('option', { value: f }, f)));
  document.querySelectorAll('#tabs button').forEach((b) => b.addEventListener('click', () => showTab(b.dataset.tab)));
  initEditor();
  await initAccess(() => doc, showDocument);
  $('doc-select').addEventListener('change', async () => showDocument(await get('document', { id: $('doc-select').value })));
  $('diff-b').addEventListener('change', () => { $('diff-b').dataset.touched = '1'; });
  $('diff-run').addEventListener('click', runDiff);
  $('diff-only').addEventListener('change', runDiff);
  $('trace-refresh').addEventListener('click', refreshTrace);
  $('trace-hide-field').addEventListener('change', filterTrace);
  $('files-up').addEventListener('click', () => { dir = dir.split('/').slice(0, -1).join('/'); listFiles(); });
  $('save-button').addEventListener('click', async () => {
    if (!doc) return say('Nothing to save: read a card or open a file.', true, $('save-result'));
    try {
      const path = (dir ? dir + '/' : '') + $('save-path').value;
      const r = await post('save', { doc: doc.id, path, format: $('save-format').value });
      say(`Saved ${r.saved} as ${r.format}${r.lost.length ? ' — not kept: ' + r.lost.join(' ') : ''}`, false, $('save-result'));
      listFiles();
    } catch (e) {
      say(e.message, true, $('save-result'));
    }
  });
  $('ndef-read').addEventListener('click', async () => {
    try {
      const r = await post('ndef/read', { uid: $('ndef-uid').value });
      // A record clicked goes into the form, to be edited and written back.
      $('ndef-records').replaceChildren(...r.records.map((record) => {
        const item = recordItem(record);
        item.addEventListener('click', () => editRecord(record));
        return item;
      }));
      say(`${r.records.length} record(s), ${r.message.length / 2} of ${r.capacity} bytes`, false, $('ndef-message'));
    } catch (e) {
      say(e.message, true, $('ndef-message'));
    }
  });
  $('ndef-write').addEventListener('click', async () => {
    try {
      const r = await post('ndef/write', ndefRequest(false));
      $('ndef-plan-table').replaceChildren(el('tr', {}, el('th', {}, 'on the card'), el('td', { class: 'bytes' }, r.before || '(none)')),
        el('tr', {}, el('th', {}, 'after the write'), el('td', { class: 'bytes' }, r.after)));
      $('ndef-plan').hidden = false;
    } catch (e) {
      say(e.message, true, $('ndef-message'));
    }
  });
  $('ndef-confirm').addEventListener('click', async () => {
    try {
      await post('ndef/write', ndefRequest(true));
      $('ndef-plan').hidden = true;
      say('Written.', false, $('ndef-message'));
    } catch (e) {
      say(e.message, true, $('ndef-message'));
    }
  });
  await refreshField();
  setInterval(() => { if ($('live').checked && !document.hidden) refreshField(); }, 1500);
  document.body.dataset.ready = '1';
}

start().catch((e) => say(e.message, true));
