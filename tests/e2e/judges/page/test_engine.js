// A stand-in engine for the judges e2e: it plugs into the page's core host, performs the effects
// the test's control server hands it (and its sign-out and demo start, on the test's word), and
// reports every host event it is given.
import { attachEngine, performCoreEffect, takeDemoStart, takeSignOut } from './src/core_host.js';
import './src/judges.js';

const CONTROL = '@VARNOCK_BACKEND_ORIGIN@';

async function post(path, value) {
  try {
    await fetch(`${CONTROL}${path}`, {
      method: 'POST',
      headers: { 'Content-Type': 'text/plain' },
      body: JSON.stringify(value),
    });
  } catch {
    // The test notices what did not arrive.
  }
}

// Reports each inbox poll of the page with the page's own clock, so the test sees its pace as the
// page kept it, whenever the report arrives.
const shellFetch = globalThis.fetch.bind(globalThis);
globalThis.fetch = (url, init) => {
  if (String(url).endsWith('/judges') && init && String(init.body).includes('"judges.inbox"')) {
    post('/event', { type: 'inbox.poll', at: performance.now() });
  }
  return shellFetch(url, init);
};

attachEngine({
  async handleHostEvent(event) {
    await post('/event', event);
  },
});

// What the engine hands the core host besides its effects.
const ENGINE_ACTIONS = { 'engine.signOut': takeSignOut, 'engine.demoStart': takeDemoStart };

async function serveEffects() {
  for (;;) {
    let effect = null;
    try {
      const response = await fetch(`${CONTROL}/effect`);
      if (response.status === 200) effect = await response.json();
    } catch {
      effect = null;
    }
    if (effect) {
      const action = ENGINE_ACTIONS[effect.type];
      const answer = action ? await action() : await performCoreEffect(effect);
      await post('/result', { id: effect.id, answer });
    } else {
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }
}

post('/event', { type: 'engine.ready' }).then(serveEffects);
