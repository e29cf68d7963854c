// The page's main module. Feature modules live beside it under src/ and are imported here.
import './update_sheet.js';
import { clearWifiAtStart } from './shell_bridge.js';
import './judges.js';

export const PRODUCT = 'Varnock';
export const VERSION = '0.1.48';

// What the desktop shell announces, or null when the page runs in a plain browser.
export function shellInfo() {
  const shell = globalThis.__VARNOCK_ENGINE_UI_SHELL__;
  return shell && typeof shell === 'object' ? shell : null;
}

function webConfig() {
  const config = globalThis.__VARNOCK_WEB_CONFIG__;
  return config && typeof config === 'object' ? config : {};
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

const SERVICE_NAMES = {
  'local_network.advertise': 'Tournament Wi-Fi',
  'local_network.judges': 'judge devices',
  'window.services': 'window services',
};

function statusRows(shell, config) {
  const rows = [];
  if (shell) {
    rows.push(['Desktop shell', `connected (${shell.platform})`]);
    rows.push(['Secure session store', shell.secureStorage ? 'on' : 'off', shell.secureStorage ? checkSecureStore : null]);
    const services = Array.isArray(shell.capabilities) ? shell.capabilities : [];
    const names = services.map((id) => SERVICE_NAMES[id] || id);
    rows.push(['Local services', names.length ? names.join(', ') : 'none']);
    rows.push(['Local service origin', shell.localOrigin || '—']);
  } else {
    rows.push(['Desktop shell', 'not present: the page runs in a browser']);
  }
  rows.push(['Ostrel', config.ostrelUrl || 'not configured']);
  rows.push(['Environment', config.environment || '—']);
  rows.push(['Engine', 'not part of this build']);
  return rows;
}

// "on" says only that the shell offers the store; a keyring that cannot be reached fails the call,
// and every sign-in would then be lost at the next start. The read answers the stored session,
// which stays here unused.
function checkSecureStore(shown) {
  const invoke = globalThis.__VARNOCK_INVOKE__;
  if (typeof invoke !== 'function') return;
  Promise.resolve()
    .then(() => invoke('ostrel_session', { op: 'get' }))
    .catch((error) => {
      const reason = typeof error === 'string' ? error : error && error.message ? error.message : String(error);
      shown.textContent = `unavailable (${reason})`;
    });
}

function renderStart(root) {
  const shell = shellInfo();
  const config = webConfig();
  const product = shell && shell.product ? shell.product : PRODUCT;

  const header = element('header', 'start__header');
  header.append(element('h1', 'start__product', product), element('span', 'start__version', `Version ${VERSION}`));

  const list = element('dl', 'start__status');
  for (const [name, value, check] of statusRows(shell, config)) {
    const shown = element('dd', null, value);
    list.append(element('dt', null, name), shown);
    if (check) check(shown);
  }

  root.replaceChildren(header, list);
  document.title = product;
  document.documentElement.dataset.shell = shell ? 'present' : 'absent';
}

renderStart(document.getElementById('app'));
// No tournament is advertised before the organizer starts one from the main window.
clearWifiAtStart();
