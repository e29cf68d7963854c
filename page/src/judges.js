// The judge inbox poll: once a second the page collects what judge devices asked and hands each
// request, in order, to the core host as a "judges.request" host event.
import { callNetworkService, hasCapability } from './shell_bridge.js';
import { coreHostExists, sendHostEvent } from './core_host.js';

export const JUDGE_INBOX_INTERVAL_MS = 1000;
export const JUDGES_CAPABILITY = 'local_network.judges';

export function judgeRequestEvent(item) {
  return {
    type: 'judges.request',
    eventId: item.eventId,
    connectionId: item.connectionId,
    judge: item.judge,
    request: item.request,
  };
}

// One poll. The drained items exist nowhere else, so one the engine fails to take does not stop
// the ones after it.
export async function pollJudgeInboxOnce() {
  const result = await callNetworkService('judges', { type: 'judges.inbox' });
  if (!result.ok) return;
  const requests = result.data && result.data.requests;
  if (!Array.isArray(requests)) return;
  for (const item of requests) {
    if (!item || typeof item !== 'object') continue;
    try {
      await sendHostEvent(judgeRequestEvent(item));
    } catch (error) {
      console.error('judges: the core host did not take a judge request', error);
    }
  }
}

// Starts the poll when the shell offers the judges route; answers a handle to stop it, or null.
export function startJudgeInboxPoll({ interval = JUDGE_INBOX_INTERVAL_MS } = {}) {
  if (!hasCapability(JUDGES_CAPABILITY)) return null;
  let running = false;
  const timer = setInterval(async () => {
    if (running || !coreHostExists()) return;
    running = true;
    try {
      await pollJudgeInboxOnce();
    } catch {
      // The next poll comes a second later.
    } finally {
      running = false;
    }
  }, interval);
  return {
    stop() {
      clearInterval(timer);
    },
  };
}

export const judgeInboxPoll = startJudgeInboxPoll();
