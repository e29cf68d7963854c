// The page's judge side under Node: the inbox poll's rules and the judge effects' way to the route.
// Run by judges_page_test.cpp; exits non-zero on the first failed check.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const pageSrc = process.argv[2];
const load = (name) => import(pathToFileURL(path.join(pageSrc, name)).href);

const posted = [];
let answer = async () => ({ status: 200, json: async () => ({ ok: true, data: {} }) });
globalThis.fetch = async (url, init) => {
  posted.push({ url, body: JSON.parse(init.body), contentType: init.headers['Content-Type'] });
  return answer(JSON.parse(init.body));
};
globalThis.__VARNOCK_ENGINE_UI_SHELL__ = {
  capabilities: ['local_network.judges'],
  localOrigin: 'ravaradidira://localhost',
};

const core = await load('core_host.js');
const judges = await load('judges.js');
judges.judgeInboxPoll?.stop();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function inboxOf(...requests) {
  return async (body) => ({
    status: 200,
    json: async () => (body.type === 'judges.inbox' ? { ok: true, data: { requests: requests.splice(0) } } : { ok: true, data: {} }),
  });
}

test('each item becomes a judges.request host event, in order, one at a time', async () => {
  const seen = [];
  let busy = false;
  core.attachEngine({
    async handleHostEvent(event) {
      assert.equal(busy, false, 'the next item waits for the one before');
      busy = true;
      try {
        await sleep(5);
        if (event.connectionId === 'c2') throw new Error('the engine refused this one');
        seen.push(event);
      } finally {
        busy = false;
      }
    },
  });
  answer = inboxOf(
    { eventId: 'e', connectionId: 'c1', judge: { approved: true }, request: { type: 'judgeA' }, extra: 1 },
    { eventId: 'e', connectionId: 'c2', judge: { approved: true }, request: { type: 'judgeB' } },
    { eventId: 'e', connectionId: 'c3', judge: { approved: false }, request: { type: 'judgeDisconnected' } },
  );
  await judges.pollJudgeInboxOnce();
  assert.deepEqual(seen.map((e) => e.connectionId), ['c1', 'c3']);
  assert.deepEqual(seen[0], {
    type: 'judges.request', eventId: 'e', connectionId: 'c1', judge: { approved: true }, request: { type: 'judgeA' },
  });
  core.detachEngine();
});

test('failed or empty polls hand nothing on', async () => {
  const seen = [];
  core.attachEngine({ handleHostEvent: (e) => seen.push(e) });
  for (const reply of [
    { status: 500, json: async () => ({}) },
    { status: 200, json: async () => ({ ok: false, error: 'x', data: { requests: [{ eventId: 'e' }] } }) },
    { status: 200, json: async () => ({ ok: true, data: {} }) },
  ]) {
    answer = async () => reply;
    await judges.pollJudgeInboxOnce();
  }
  answer = async () => { throw new Error('unreachable'); };
  await judges.pollJudgeInboxOnce();
  assert.deepEqual(seen, []);
  core.detachEngine();
});

test('the poll waits for the core host and never overlaps itself', async () => {
  posted.length = 0;
  let release;
  answer = async (body) => {
    if (body.type === 'judges.inbox') await new Promise((resolve) => { release = resolve; });
    return { status: 200, json: async () => ({ ok: true, data: { requests: [] } }) };
  };
  const poll = judges.startJudgeInboxPoll({ interval: 10 });
  try {
    await sleep(60);
    assert.equal(posted.length, 0, 'no poll before the core host exists');
    core.attachEngine({ handleHostEvent() {} });
    await sleep(80);
    assert.equal(posted.length, 1, 'one poll while the first is still running');
    assert.deepEqual(posted[0].body, { type: 'judges.inbox' });
    assert.equal(posted[0].url, 'ravaradidira://localhost/judges');
    assert.equal(posted[0].contentType, 'text/plain');
    release();
    await sleep(40);
    assert.ok(posted.length >= 2, 'polls go on once it finished');
  } finally {
    poll.stop();
    release?.();
    core.detachEngine();
  }
});

test('without the judges capability nothing polls', async () => {
  const saved = globalThis.__VARNOCK_ENGINE_UI_SHELL__;
  globalThis.__VARNOCK_ENGINE_UI_SHELL__ = { capabilities: ['local_network.advertise'], localOrigin: 'x' };
  assert.equal(judges.startJudgeInboxPoll({ interval: 5 }), null);
  globalThis.__VARNOCK_ENGINE_UI_SHELL__ = saved;
});

test('judge effects go whole to the judges route; others and demos do not', async () => {
  posted.length = 0;
  answer = async () => ({ status: 200, json: async () => ({ ok: true, data: { wifi: true } }) });
  const effect = { type: 'judges.command', id: 7, eventId: 'e', command: 'approve', connectionId: 'c1' };
  assert.deepEqual(await core.performCoreEffect(effect), { ok: true, data: { wifi: true }, error: undefined });
  assert.deepEqual(posted.map((p) => p.body), [effect]);

  assert.deepEqual(await core.performCoreEffect({ type: 'address.lookup', id: 8 }), { ok: false, error: 'unavailable' });
  let demoRunning = true;
  core.attachEngine({
    handleHostEvent() {},
    demo: { running: () => demoRunning, performEffect: async (e) => ({ ok: true, data: { demo: e.id } }) },
  });
  assert.deepEqual(await core.performCoreEffect({ type: 'judges.read', id: 9 }), { ok: true, data: { demo: 9 } });
  demoRunning = false;
  await core.performCoreEffect({ type: 'judges.read', id: 10 });
  assert.deepEqual(posted.map((p) => p.body.id), [7, 10]);
  core.detachEngine();
});

test('floor.wifi goes whole to the wifi route; sign-out and a demo start stop every event', async () => {
  const saved = globalThis.__VARNOCK_ENGINE_UI_SHELL__;
  posted.length = 0;
  answer = async (body) => ({
    status: 200,
    json: async () => ({ ok: true, data: body.command === 'start' ? { wifi: true, status: 'Accepting Zabrio players' } : { wifi: false } }),
  });
  const effect = { type: 'floor.wifi', id: 11, command: 'start', eventId: 'e', eventName: 'Cup', code: 'C', kind: 'tournament' };
  try {
    // Without the Wi-Fi capability nothing is asked of the shell.
    assert.deepEqual(await core.performCoreEffect(effect), { ok: false, data: undefined, error: 'unavailable' });
    assert.equal(await core.takeSignOut().then((r) => r.error), 'unavailable');
    assert.equal(posted.length, 0);

    globalThis.__VARNOCK_ENGINE_UI_SHELL__ = { ...saved, capabilities: ['local_network.advertise'] };
    assert.deepEqual(await core.performCoreEffect(effect), {
      ok: true, data: { wifi: true, status: 'Accepting Zabrio players' }, error: undefined,
    });
    assert.deepEqual(posted.map((p) => [p.url, p.body, p.contentType]), [['ravaradidira://localhost/wifi', effect, 'text/plain']]);

    let demoRunning = false;
    core.attachEngine({
      handleHostEvent() {},
      demo: { running: () => demoRunning, performEffect: async (e) => ({ ok: true, data: { demo: e.id } }) },
    });
    assert.deepEqual(await core.takeSignOut(), { ok: true, data: { wifi: false }, error: undefined });
    demoRunning = true;
    assert.deepEqual(await core.takeDemoStart(), { ok: true, data: { wifi: false }, error: undefined });
    // While the demo runs its Wi-Fi effects go to the demo back end.
    assert.deepEqual(await core.performCoreEffect({ ...effect, id: 12 }), { ok: true, data: { demo: 12 } });
    assert.deepEqual(posted.slice(1).map((p) => [p.url, p.body]), [
      ['ravaradidira://localhost/wifi', { command: 'stopAll' }],
      ['ravaradidira://localhost/wifi', { command: 'stopAll' }],
    ]);
  } finally {
    globalThis.__VARNOCK_ENGINE_UI_SHELL__ = saved;
    core.detachEngine();
  }
});

test('requests are sent in the order made, and none made after a stopAll before it answers', async () => {
  const saved = globalThis.__VARNOCK_ENGINE_UI_SHELL__;
  globalThis.__VARNOCK_ENGINE_UI_SHELL__ = { ...saved, capabilities: ['local_network.advertise', 'local_network.judges'] };
  const start = { type: 'floor.wifi', command: 'start', eventId: 'e', eventName: 'Cup', code: 'C', kind: 'tournament' };
  const make = {
    stopAll: () => core.takeSignOut(),
    start: () => core.performCoreEffect(start),
    read: () => core.performCoreEffect({ type: 'judges.read', eventId: 'e' }),
  };
  // Each row: the calls in the order the page makes them (every stopAll's answer held back), what is
  // sent while the first stopAll's answer is held, and what is sent once every answer is given.
  const rows = [
    [['stopAll', 'start', 'read'], ['stopAll'], ['stopAll', 'start', 'read']],
    [['start', 'stopAll'], ['start', 'stopAll'], ['start', 'stopAll']],
    [['stopAll', 'start', 'stopAll'], ['stopAll'], ['stopAll', 'start', 'stopAll']],
    [['start', 'stopAll', 'start', 'read'], ['start', 'stopAll'], ['start', 'stopAll', 'start', 'read']],
  ];
  const sent = () => posted.map((p) => p.body.command ?? p.body.type.replace('judges.', ''));
  try {
    for (const [calls, whileHeld, atEnd] of rows) {
      posted.length = 0;
      const releases = [];
      answer = async (body) => {
        if (body.command === 'stopAll') await new Promise((resolve) => releases.push(resolve));
        return { status: 200, json: async () => ({ ok: true, data: { wifi: body.command === 'start' } }) };
      };
      const answers = calls.map((name) => make[name]());
      await sleep(20);
      assert.deepEqual(sent(), whileHeld, `${calls}: while the first stopAll is unanswered`);
      for (let i = 0; i < 20 && sent().length < atEnd.length; ++i) {
        releases.splice(0).forEach((release) => release());
        await sleep(5);
      }
      releases.splice(0).forEach((release) => release());
      const results = await Promise.all(answers);
      assert.deepEqual(sent(), atEnd, `${calls}: in the end`);
      assert.ok(results.every((r) => r.ok), `${calls}: every request answered`);
    }
  } finally {
    globalThis.__VARNOCK_ENGINE_UI_SHELL__ = saved;
  }
});

test('only the main window page clears the Wi-Fi when it starts; sign-out still stops it in any window', async () => {
  const bridge = await load('shell_bridge.js');
  const saved = globalThis.__VARNOCK_ENGINE_UI_SHELL__;
  answer = async (body) => ({ status: 200, json: async () => ({ ok: true, data: { wifi: body.command === 'start' } }) });
  const start = { type: 'floor.wifi', command: 'start', eventId: 'e', eventName: 'Cup', code: 'C', kind: 'tournament' };
  // Each row: the window the description names (absent: a shell without one), and what the page's
  // start, an organizer's start and a sign-out send.
  const rows = [
    ['main', ['stopAll', 'start', 'stopAll']],
    ['display-1', ['start', 'stopAll']],
    ['display-12', ['start', 'stopAll']],
    [undefined, ['stopAll', 'start', 'stopAll']],
  ];
  try {
    for (const [window, expected] of rows) {
      const info = { ...saved, capabilities: ['local_network.advertise'] };
      if (window !== undefined) info.window = window;
      globalThis.__VARNOCK_ENGINE_UI_SHELL__ = info;
      posted.length = 0;
      const cleared = bridge.clearWifiAtStart();
      assert.equal(cleared === null, expected[0] === 'start', `${window}: nothing sent at start`);
      await core.performCoreEffect(start);
      await core.takeSignOut();
      if (cleared) assert.equal((await cleared).ok, true);
      assert.deepEqual(posted.map((p) => p.body.command), expected, `${window}`);
    }
  } finally {
    globalThis.__VARNOCK_ENGINE_UI_SHELL__ = saved;
  }
});
