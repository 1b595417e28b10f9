// Chat latency in the real window with the real gateway and a loopback fake model: from pressing
// Enter to the first delta on screen, and from the model's last chunk to the final reply on screen
// (the send button back). The first send warms the gateway up and is a figure of its own. Prints
// medians, and lines "VAL|<key>|<ms>" for bench/run.sh.
//
//   tests/e2e/in_private_network.sh node bench/chat_latency_bench.mjs build/src/shell/kestrimon [runs]
import path from 'node:path';

import { startChatApp, useFakeModelAsCustom } from '../tests/e2e/lib/chat_app.mjs';
import { click, KEYS, type, waitForElement } from '../tests/e2e/lib/ui.mjs';
import { waitFor } from '../tests/e2e/lib/webdriver.mjs';

const binary = path.resolve(process.argv[2] || 'build/src/shell/kestrimon');
const runs = Number(process.argv[3] || 7);

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// Marks, in epoch milliseconds after the next paint: Enter in the input, the first bot message of
// the run, and the send button coming back.
const INSTRUMENT = `
  const marks = window.__bench = [];
  const painted = (f) => requestAnimationFrame(() => f(Date.now()));
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && e.target.matches('[data-testid="chat-input"]')) marks.push({ sent: Date.now() });
  }, true);
  const seen = new Set(Array.from(document.querySelectorAll('[data-message-id^="run-"]'), (e) => e.dataset.messageId));
  new MutationObserver(() => {
    const m = marks[marks.length - 1];
    if (!m) return;
    for (const e of document.querySelectorAll('[data-message-id^="run-"]')) {
      if (seen.has(e.dataset.messageId)) continue;
      seen.add(e.dataset.messageId);
      if (!m.first) { m.first = -1; painted((t) => { m.first = t; }); }
    }
    if (m.first && !m.final && document.querySelector('[data-testid="send"]')) { m.final = -1; painted((t) => { m.final = t; }); }
  }).observe(document.body, { childList: true, subtree: true });`;

const app = await startChatApp({ binary });
try {
  const { session, model } = app;
  await useFakeModelAsCustom(session, model);
  await model.control({ mode: 'normal', reply: '这是一段用于测量延迟的回复，分成八段流出。', chunks: 8, delayMs: 60 });
  await click(session, '[data-menu="chat"]');
  await session.execute(INSTRUMENT);
  const firstDelta = [];
  const lastChunkToFinal = [];
  let warmUp = NaN;
  for (let i = 0; i <= runs; i++) {
    const seen = (await model.requests()).length;
    const text = `第 ${i} 次测量`;
    await type(session, '[data-testid="chat-input"]', text + KEYS.enter);
    const mark = await waitFor(() => session.execute(`return window.__bench[${i}]`), (m) => m && m.first > 0 && m.final > 0,
      { timeoutMs: 120000, what: `run ${i} to end` });
    await waitForElement(session, '[data-testid="send"]');
    // The reply's own request: the gateway may send the model other requests around it.
    const req = (await model.requests()).slice(seen).find((r) => r.lastChunkAt && JSON.stringify(r.body).includes(text));
    if (process.env.BENCH_DEBUG) {
      for (const r of (await model.requests()).slice(seen)) {
        console.log(`  request: has text ${JSON.stringify(r.body).includes(text)}, stream ${r.body.stream}, chunks ${r.firstChunkAt}-${r.lastChunkAt}, msgs ${r.body.messages?.length}`);
      }
      console.log(`  page: sent ${mark.sent} first ${mark.first} final ${mark.final}`);
    }
    if (i === 0) {
      // The first send after the start warms the gateway up: a figure of its own.
      warmUp = mark.first - mark.sent;
      console.log(`warm-up send: send→first delta ${warmUp} ms`);
      continue;
    }
    firstDelta.push(mark.first - mark.sent);
    lastChunkToFinal.push(mark.final - req.lastChunkAt);
    console.log(`run ${i}: send→first delta ${mark.first - mark.sent} ms, last chunk→final ${mark.final - req.lastChunkAt} ms`);
  }
  console.log(`median send→first delta rendered: ${median(firstDelta)} ms (${runs} runs)`);
  console.log(`median model's last chunk→final rendered: ${median(lastChunkToFinal)} ms (${runs} runs)`);
  console.log(`VAL|first_delta|${median(firstDelta)}`);
  console.log(`VAL|warmup|${warmUp}`);
} finally {
  await app.stop();
}
