// The page's update sheet under Node with a minimal document: the event filter, the sheet it
// draws, the gate's reasons and the answers it navigates to. Usage: node update_sheet_page.mjs <page/src>
import assert from 'node:assert/strict';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

class Element {
  constructor(tag) {
    Object.assign(this, { tag, children: [], style: {}, attributes: {}, listeners: {}, textContent: '', className: '', parent: null });
  }
  append(...nodes) {
    for (const n of nodes) { n.parent = this; this.children.push(n); }
  }
  insertBefore(node, ref) {
    node.parent = this;
    const i = this.children.indexOf(ref);
    this.children.splice(i < 0 ? this.children.length : i, 0, node);
  }
  remove() {
    if (this.parent) this.parent.children = this.parent.children.filter((c) => c !== this);
    this.parent = null;
  }
  setAttribute(k, v) { this.attributes[k] = v; }
  addEventListener(type, fn) { this.listeners[type] = fn; }
  descendants() { return this.children.flatMap((c) => [c, ...c.descendants()]); }
  querySelector(selector) { return this.descendants().find((n) => n.className === selector.slice(1)) ?? null; }
}

const body = new Element('body');
globalThis.document = {
  body,
  createElement: (tag) => new Element(tag),
  getElementById: (id) => body.descendants().find((n) => n.id === id) ?? null,
};
const navigations = [];
globalThis.window = new EventTarget();
window.location = { set href(v) { navigations.push(v); } };
globalThis.CustomEvent = class extends Event {
  constructor(type, init) { super(type); this.detail = init.detail; }
};

const src = process.argv[2];
const sheetModule = await import(pathToFileURL(path.join(src, 'update_sheet.js')));
const core = await import(pathToFileURL(path.join(src, 'core_host.js')));

const nonce = '0123456789abcdef0123456789abcdef';
const host = 'varnock-update.invalid';
const offer = {
  host, nonce, state: 'offer', title: 'Varnock 0.2.0 is available', body: 'Faster tables.', note: '',
  buttons: [{ verb: 'later', label: 'Later' }, { verb: 'install', label: 'Install and Relaunch' }],
};
const fire = (detail) => window.dispatchEvent(new CustomEvent('varnock-shell-update', { detail }));
const sheet = () => document.getElementById('varnock-update-sheet');
const buttons = () => sheet().descendants().filter((n) => n.tag === 'button');
const note = () => sheet().querySelector('.update-sheet__note')?.textContent ?? null;

// Read-only announcements, made when the module loads.
assert.equal(window.__varnockUpdateSheetReady, true);
assert.throws(() => { 'use strict'; window.__varnockUpdateSheetReady = false; });
assert.equal(typeof window.__varnockUpdateGate, 'function');

// The event filter: only the update host and a nonce of 16 to 64 lower-case hexadecimal digits.
for (const [name, detail] of [
  ['no detail', null],
  ['other host', { ...offer, host: 'example.com' }],
  ['upper-case nonce', { ...offer, nonce: nonce.toUpperCase() }],
  ['15 digits', { ...offer, nonce: 'a'.repeat(15) }],
  ['65 digits', { ...offer, nonce: 'a'.repeat(65) }],
  ['not hexadecimal', { ...offer, nonce: 'g'.repeat(32) }],
]) {
  fire(detail);
  assert.equal(sheet(), null, name);
}
fire({ ...offer, nonce: 'a'.repeat(16) });
assert.notEqual(sheet(), null, '16 digits');
fire({ ...offer, nonce: 'a'.repeat(64), title: 'second' });
assert.equal(body.children.length, 1, 'a new sheet replaces the one shown');
assert.equal(sheet().descendants().find((n) => n.tag === 'h2').textContent, 'second');

// The offer as drawn: title, body, no note when empty, one button per entry in order.
fire(offer);
assert.deepEqual(buttons().map((b) => b.textContent), ['Later', 'Install and Relaunch']);
assert.equal(note(), null);
fire({ ...offer, note: 'A leaderboard window is open. Close it before updating.' });
assert.equal(note(), 'A leaderboard window is open. Close it before updating.');

// The gate's reasons, one per kind of open work; nothing is open without an engine.
assert.deepEqual(window.__varnockUpdateGate(), { safe: true, reason: '' });
const reasons = sheetModule.GATE_REASONS;
for (const [state, reason] of [
  [{ sessionClockRunning: true }, reasons.sessionClock],
  [{ pendingTournamentChanges: true }, reasons.pendingChanges],
  [{ screen: 'live' }, reasons.live],
  [{ screen: 'liveDisplay' }, reasons.liveDisplay],
  [{ screen: 'floor' }, reasons.floor],
  [{ screen: 'eventCreate' }, reasons.eventCreation],
  [{ screen: 'eventEdit' }, reasons.eventEditing],
  [{ screen: 'home' }, ''],
]) {
  core.attachEngine({ handleHostEvent() {}, workState: () => state });
  assert.deepEqual(window.__varnockUpdateGate(), { safe: reason === '', reason }, JSON.stringify(state));
}
assert.equal(new Set(Object.values(reasons)).size, Object.keys(reasons).length, 'each reason has its own sentence');

// Install with open work: the reason becomes the note and nothing is navigated.
fire(offer);
core.attachEngine({ handleHostEvent() {}, workState: () => ({ screen: 'floor' }) });
buttons()[1].listeners.click();
assert.equal(note(), reasons.floor);
assert.equal(navigations.length, 0);
// A gate that throws counts as not safe, with the default sentence.
core.attachEngine({ handleHostEvent() {}, workState: () => { throw new Error('x'); } });
buttons()[1].listeners.click();
assert.equal(note(), 'Varnock could not confirm that no work is open.');
core.detachEngine();

// Install when safe: the answer navigates and the sheet stays; Later removes it first.
buttons()[1].listeners.click();
assert.deepEqual(navigations, [`https://${host}/${nonce}/install`]);
assert.notEqual(sheet(), null);
buttons()[0].listeners.click();
assert.equal(navigations.at(-1), `https://${host}/${nonce}/later`);
assert.equal(sheet(), null);
// The answer names the sheet by its token; a token that is not a number is not passed on.
fire({ ...offer, token: '17' });
buttons()[0].listeners.click();
assert.equal(navigations.at(-1), `https://${host}/${nonce}/later?token=17`);
fire({ ...offer, token: '1&safe=1' });
buttons()[0].listeners.click();
assert.equal(navigations.at(-1), `https://${host}/${nonce}/later`);

// Escape dismisses only a sheet that offers "later"; "close" removes the sheet.
fire({ ...offer, state: 'progress', buttons: [] });
window.dispatchEvent(Object.assign(new Event('keydown'), { key: 'Escape' }));
assert.notEqual(sheet(), null, 'a progress sheet stays');
fire({ ...offer, state: 'failed', buttons: [{ verb: 'later', label: 'Close' }] });
window.dispatchEvent(Object.assign(new Event('keydown'), { key: 'Escape' }));
assert.equal(sheet(), null);
fire(offer);
fire({ ...offer, state: 'close', buttons: [] });
assert.equal(sheet(), null);
const before = navigations.length;
sheetModule.answer('install');
assert.equal(navigations.length, before, 'no answer without a sheet');
console.log('update sheet page checks passed');
