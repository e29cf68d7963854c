// The page's core host: the one seam through which the engine takes host events and hands the page
// its effects. The engine is not part of this build; it plugs in here with attachEngine, and the
// page invents none of its behaviour meanwhile.
import { callNetworkService, stopAllWifi } from './shell_bridge.js';

// The engine's effects that the shell's "judges" route serves.
export const JUDGE_EFFECT_TYPES = Object.freeze([
  'judges.read',
  'judges.command',
  'judges.snapshot',
  'judges.reply',
]);

let engine = null;

// `candidate.handleHostEvent(event)` takes one host event (may answer a promise). While
// `candidate.demo?.running()` is true, effects go to `candidate.demo.performEffect(effect)`.
export function attachEngine(candidate) {
  if (!candidate || typeof candidate.handleHostEvent !== 'function') {
    throw new TypeError('an engine needs handleHostEvent(event)');
  }
  engine = candidate;
}

export function detachEngine() {
  engine = null;
}

// The core host exists once an engine is attached; before that, host events have no reader.
export function coreHostExists() {
  return engine !== null;
}

// Hands one host event to the engine and waits for it to be taken.
export async function sendHostEvent(event) {
  if (!engine) return;
  await engine.handleHostEvent(event);
}

// The engine's Tournament Wi-Fi effect, served by the shell's "wifi" route.
export const WIFI_EFFECT_TYPE = 'floor.wifi';

function routeOf(type) {
  if (type === WIFI_EFFECT_TYPE) return 'wifi';
  if (JUDGE_EFFECT_TYPES.includes(type)) return 'judges';
  return null;
}

// Performs one of the engine's effects and answers {ok, data, error} as the effect's answer.
export async function performCoreEffect(effect) {
  const type = effect && typeof effect === 'object' ? effect.type : undefined;
  const route = routeOf(type);
  if (!route) {
    return { ok: false, error: 'unavailable' };
  }
  const demo = engine && engine.demo;
  if (demo && typeof demo.running === 'function' && demo.running()) {
    return demo.performEffect(effect);
  }
  const result = await callNetworkService(route, effect);
  return { ok: result.ok, data: result.data, error: result.error };
}

// The organizer signed out: no event of that account stays on the venue network.
export function takeSignOut() {
  return stopAllWifi();
}

// A demo starts: the real events' Tournament Wi-Fi ends, since the demo's effects never reach the
// shell while it runs.
export function takeDemoStart() {
  return stopAllWifi();
}

// The engine's report of open work for the update gate ({sessionClockRunning,
// pendingTournamentChanges, screen}); with no engine attached nothing is open.
export function workState() {
  const report = engine && typeof engine.workState === 'function' ? engine.workState() : null;
  return report && typeof report === 'object' ? report : {};
}
