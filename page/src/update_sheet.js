// The update sheet: the shell's updater shows its offer, progress and failures through the window
// event "varnock-shell-update", and the page answers by navigating to the reserved update host, which
// the shell intercepts and never loads.
import * as coreHost from './core_host.js';

export const UPDATE_HOST = 'varnock-update.invalid';
export const SHEET_ID = 'varnock-update-sheet';
export const DEFAULT_GATE_REASON = 'Varnock could not confirm that no work is open.';

// Why an update cannot relaunch the program now, one sentence per kind of open work.
export const GATE_REASONS = Object.freeze({
  sessionClock: 'A session clock is running. Stop it before updating.',
  pendingChanges: 'Tournament changes are still waiting to reach Ostrel. Wait until they are sent before updating.',
  live: 'The live screen is open. Leave it before updating.',
  liveDisplay: 'A live display is open. Close it before updating.',
  floor: 'The floor screen is open. Leave it before updating.',
  eventCreation: 'An event is being created. Finish or cancel it before updating.',
  eventEditing: 'An event is being edited. Save or cancel the changes before updating.',
});

const SCREEN_REASONS = Object.freeze({
  live: GATE_REASONS.live,
  liveDisplay: GATE_REASONS.liveDisplay,
  floor: GATE_REASONS.floor,
  eventCreate: GATE_REASONS.eventCreation,
  eventEdit: GATE_REASONS.eventEditing,
});

// The page's open work as the engine reports it through the core host; with no engine attached
// nothing can be open.
function workState() {
  const state = typeof coreHost.workState === 'function' ? coreHost.workState() : null;
  return state && typeof state === 'object' ? state : {};
}

// The gate's answer from the page's current state.
export function updateGate() {
  const state = workState();
  if (state.sessionClockRunning) return { safe: false, reason: GATE_REASONS.sessionClock };
  if (state.pendingTournamentChanges) return { safe: false, reason: GATE_REASONS.pendingChanges };
  const screenReason = SCREEN_REASONS[state.screen];
  if (screenReason) return { safe: false, reason: screenReason };
  return { safe: true, reason: '' };
}

export function isSheetDetail(detail) {
  return Boolean(
    detail &&
      typeof detail === 'object' &&
      detail.host === UPDATE_HOST &&
      typeof detail.nonce === 'string' &&
      /^[0-9a-f]{16,64}$/.test(detail.nonce),
  );
}

// The answer names the sheet it answers by the sheet's token, so the shell can drop an answer to a
// sheet it has since replaced.
export function answerAddress(detail, verb) {
  const token = typeof detail.token === 'string' && /^[0-9]{1,20}$/.test(detail.token) ? `?token=${detail.token}` : '';
  return `https://${detail.host}/${detail.nonce}/${verb}${token}`;
}

let current = null;

function hasVerb(detail, verb) {
  return Boolean(detail && Array.isArray(detail.buttons) && detail.buttons.some((b) => b && b.verb === verb));
}

function removeSheet() {
  const sheet = document.getElementById(SHEET_ID);
  if (sheet) sheet.remove();
}

function setNote(text) {
  const sheet = document.getElementById(SHEET_ID);
  if (!sheet) return;
  let note = sheet.querySelector('.update-sheet__note');
  if (!note) {
    note = document.createElement('p');
    note.className = 'update-sheet__note';
    const actions = sheet.querySelector('.update-sheet__actions');
    sheet.querySelector('.update-sheet__panel').insertBefore(note, actions);
  }
  note.textContent = text;
}

function navigate(address) {
  window.location.href = address;
}

// The organizer's answer: only the verbs the shell offers on the current sheet count.
export function answer(verb) {
  const detail = current;
  if (!detail || (verb !== 'install' && verb !== 'later') || !hasVerb(detail, verb)) return;
  if (verb === 'install') {
    let result = null;
    try {
      result = typeof window.__varnockUpdateGate === 'function' ? window.__varnockUpdateGate() : null;
    } catch (e) {
      result = null;
    }
    if (!result || result.safe !== true) {
      const reason = result && typeof result.reason === 'string' && result.reason ? result.reason : DEFAULT_GATE_REASON;
      setNote(reason);
      return;
    }
  } else {
    removeSheet();
    current = null;
  }
  navigate(answerAddress(detail, verb));
}

function text(value) {
  return typeof value === 'string' ? value : '';
}

function showSheet(detail) {
  removeSheet();
  const sheet = document.createElement('div');
  sheet.id = SHEET_ID;
  sheet.className = 'update-sheet';
  sheet.setAttribute('role', 'dialog');
  sheet.setAttribute('aria-modal', 'true');
  // A modal layer over the page, whatever the page's own style sheet says.
  Object.assign(sheet.style, {
    position: 'fixed',
    inset: '0',
    zIndex: '2147483647',
    display: 'flex',
    alignItems: 'center',
    justifyContent: 'center',
    background: 'rgba(0, 0, 0, 0.45)',
  });
  const panel = document.createElement('div');
  panel.className = 'update-sheet__panel';
  Object.assign(panel.style, {
    maxWidth: '32rem',
    padding: '1.5rem',
    borderRadius: '8px',
    background: 'Canvas',
    color: 'CanvasText',
    boxShadow: '0 8px 32px rgba(0, 0, 0, 0.35)',
  });
  const title = document.createElement('h2');
  title.className = 'update-sheet__title';
  title.textContent = text(detail.title);
  sheet.setAttribute('aria-label', title.textContent);
  const body = document.createElement('p');
  body.className = 'update-sheet__body';
  body.textContent = text(detail.body);
  panel.append(title, body);
  if (text(detail.note)) {
    const note = document.createElement('p');
    note.className = 'update-sheet__note';
    note.textContent = detail.note;
    panel.append(note);
  }
  const actions = document.createElement('div');
  actions.className = 'update-sheet__actions';
  Object.assign(actions.style, { display: 'flex', gap: '0.5rem', justifyContent: 'flex-end' });
  for (const button of Array.isArray(detail.buttons) ? detail.buttons : []) {
    if (!button || typeof button !== 'object') continue;
    const node = document.createElement('button');
    node.type = 'button';
    node.textContent = text(button.label);
    node.addEventListener('click', () => answer(button.verb));
    actions.append(node);
  }
  panel.append(actions);
  sheet.append(panel);
  document.body.append(sheet);
}

function onUpdateEvent(event) {
  const detail = event.detail;
  if (!isSheetDetail(detail)) return;
  if (detail.state === 'close') {
    removeSheet();
    current = null;
    return;
  }
  current = detail;
  showSheet(detail);
}

function onKey(event) {
  if (event.key === 'Escape' && current && document.getElementById(SHEET_ID)) answer('later');
}

// Installs the listener and announces, in the same step, that a sheet can be shown.
export function installUpdateSheet(target = window) {
  if (target.__varnockUpdateSheetReady === true) return;
  target.addEventListener('varnock-shell-update', onUpdateEvent);
  target.addEventListener('keydown', onKey);
  Object.defineProperty(target, '__varnockUpdateGate', { value: updateGate, writable: false, configurable: false });
  Object.defineProperty(target, '__varnockUpdateSheetReady', { value: true, writable: false, configurable: false });
}

installUpdateSheet();
