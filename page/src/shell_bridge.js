// The page's caller of the shell's local network routes ("wifi" and "judges").

const PRODUCT_NAME = 'Varnock';

const ROUTE_CAPABILITY = {
  wifi: 'local_network.advertise',
  judges: 'local_network.judges',
};

export function shellInfo() {
  return globalThis.__VARNOCK_ENGINE_UI_SHELL__ ?? null;
}

export function hasCapability(name) {
  const info = shellInfo();
  return Boolean(info && Array.isArray(info.capabilities) && info.capabilities.includes(name));
}

// Requests are sent in the order the page makes them, and none made after a "stopAll" is sent
// before the stopAll has answered: a request in flight can be overtaken by a later one, and a start
// overtaken by the page's own clearing would be cancelled by it.
let sendAfter = Promise.resolve();

// Answers {ok, data, error}; never throws.
export function callNetworkService(route, message) {
  return sendAfter.then(() => send(route, message));
}

async function send(route, message) {
  const capability = ROUTE_CAPABILITY[route];
  if (!capability || !hasCapability(capability)) {
    return { ok: false, error: 'unavailable' };
  }
  let response;
  try {
    response = await fetch(`${shellInfo().localOrigin}/${route}`, {
      method: 'POST',
      // text/plain keeps the request simple: no preflight is needed.
      headers: { 'Content-Type': 'text/plain' },
      body: JSON.stringify(message),
    });
  } catch (error) {
    const reason = error && error.message ? error.message : String(error);
    return {
      ok: false,
      error: `this app could not reach its Wi-Fi service (${reason}). Quit and reopen ${PRODUCT_NAME}; if it persists, the build is faulty.`,
    };
  }
  if (response.status < 200 || response.status > 299) {
    return { ok: false, error: `this app's Wi-Fi service refused the request (HTTP ${response.status}).` };
  }
  let reply;
  try {
    reply = await response.json();
  } catch (error) {
    const reason = error && error.message ? error.message : String(error);
    return {
      ok: false,
      error: `this app could not reach its Wi-Fi service (${reason}). Quit and reopen ${PRODUCT_NAME}; if it persists, the build is faulty.`,
    };
  }
  return { ok: reply?.ok === true, data: reply?.data, error: reply?.error };
}

// Every event's Tournament Wi-Fi ends: at sign-out, at a demo start, and when the main window's page
// starts (see clearWifiAtStart).
export function stopAllWifi() {
  const call = callNetworkService('wifi', { command: 'stopAll' });
  sendAfter = call;
  return call;
}

// Any advertisement left from an earlier page of this process ends when the main window's page
// starts. A display window (the leaderboard on the projector) loads the same page while an event's
// Wi-Fi runs, so its start leaves the Wi-Fi alone. A shell description without "window" comes from a
// shell with a single window. Answers null when nothing was sent.
export function clearWifiAtStart() {
  const window = shellInfo()?.window;
  if (window !== undefined && window !== 'main') return null;
  return stopAllWifi();
}
