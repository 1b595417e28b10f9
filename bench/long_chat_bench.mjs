// Memory over a long chat: `messages` messages sent one after another in one chat of the real
// program (real window under Xvfb, real gateway, loopback fake model streaming each reply in many
// deltas), next to its floor: bench/bare_window showing a bare page that appends the same messages
// and streams the same replies into plain elements, with the same pauses.
//
// Figures: the growth per message of the proportional set size (PSS, /proc/<pid>/smaps_rollup)
// and of the anonymous memory of the program and its WebKit processes (the gateway not counted;
// PSS also moves when other processes map the same libraries or the machine drops file pages from
// memory, the anonymous memory is what the processes allocated), between a settled
// point after a few warm-up messages and a settled point after the last message; and, at that
// last point, the program process's own anonymous memory (its heap and other anonymous maps) and
// resident heap. The web process's own growth is shown apart, and how much of it comes back once
// the chat is left (ours: "新建对话"; the floor: its list emptied), read at a third settled point.
// A settled point is read after `settleMs` of quiet, longer than the program waits before it
// gives freed heap back.
// Prints the figures, and lines starting with "ROW|" for bench/run.sh.
//
//   tests/e2e/in_private_network.sh node bench/long_chat_bench.mjs build/src/shell/kestrimon build/bench/bare_window [messages]
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { startChatApp, useFakeModelAsCustom } from '../tests/e2e/lib/chat_app.mjs';
import { click, KEYS, type } from '../tests/e2e/lib/ui.mjs';
import { isolatedHomeEnv, startDisplay, startDriver, waitFor } from '../tests/e2e/lib/webdriver.mjs';
import { memoryOf, programPid } from './process_memory.mjs';

const binary = path.resolve(process.argv[2] || 'build/src/shell/kestrimon');
const bare = path.resolve(process.argv[3] || 'build/bench/bare_window');
const messages = Number(process.argv[4] || 20);
const warmUps = 3;
const settleMs = 8000;
const REPLY = '这是一段用于测量长对话内存的回复。'.repeat(12);
const CHUNKS = 24;
const DELAY_MS = 25;

// The program's window and its WebKit processes render on the CPU here, as in the chat suite.
const RENDER_ENV = { WEBKIT_SKIA_ENABLE_CPU_RENDERING: '1' };

async function settled(pid) {
  await sleep(settleMs);
  return memoryOf(pid);
}

// Sends `count` messages from number `from` on, each once the previous reply has ended; `send(i)`
// sends one and resolves when its reply is complete on screen.
async function sendAll(from, count, send) {
  for (let i = from; i < from + count; i++) await send(i);
}

async function ours() {
  const app = await startChatApp({ binary });
  try {
    const { session, model } = app;
    await useFakeModelAsCustom(session, model);
    await model.control({ mode: 'normal', reply: REPLY, chunks: CHUNKS, delayMs: DELAY_MS });
    await click(session, '[data-menu="chat"]');
    const pid = programPid(app.home, path.basename(binary));
    if (!pid) throw new Error('the program process was not found');
    const send = async (i) => {
      await type(session, '[data-testid="chat-input"]', `第 ${i} 条消息` + KEYS.enter);
      await waitFor(
        () => session.execute(`return { replies: document.querySelectorAll('[data-message-id^="run-"]').length,
          idle: !!document.querySelector('[data-testid="send"]') }`),
        (s) => s && s.replies >= i + 1 && s.idle,
        { timeoutMs: 120000, intervalMs: 50, what: `the reply to message ${i}` });
    };
    await sendAll(0, warmUps, send);
    const before = await settled(pid);
    await sendAll(warmUps, messages, send);
    const after = await settled(pid);
    await click(session, '[data-testid="new-chat"]');
    const left = await settled(pid);
    return { before, after, left };
  } finally {
    await app.stop();
  }
}

// The floor's page: each message appends the user's line and a reply whose text grows in the
// same number of steps with the same pauses as the fake model's stream.
const FLOOR_PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>Kestrimon</title></head>
<body><div id="list"></div><script>
window.chat = async (i, reply, chunks, delayMs) => {
  const list = document.getElementById('list');
  const user = document.createElement('div');
  user.textContent = '第 ' + i + ' 条消息';
  list.appendChild(user);
  const bot = document.createElement('div');
  list.appendChild(bot);
  const chars = Array.from(reply);
  const size = Math.ceil(chars.length / chunks);
  for (let at = size; at < chars.length + size; at += size) {
    await new Promise((r) => setTimeout(r, delayMs));
    bot.textContent = chars.slice(0, at).join('');
  }
};
</script></body></html>`;

async function floor() {
  const home = mkdtempSync(path.join(tmpdir(), 'kestrimon-bench-'));
  const page = path.join(home, 'floor.html');
  writeFileSync(page, FLOOR_PAGE);
  const display = await startDisplay();
  const driver = await startDriver({ env: { ...isolatedHomeEnv(home, display), ...RENDER_ENV } });
  try {
    const session = await driver.newSession({ binary: bare, args: ['--automation', '--html', page] });
    await waitFor(() => session.title(), (t) => t === 'Kestrimon');
    const pid = programPid(home, path.basename(bare));
    if (!pid) throw new Error('the bare window process was not found');
    const send = (i) => session.executeAsync(`const done = arguments[arguments.length - 1];
      window.chat(${i}, ${JSON.stringify(REPLY)}, ${CHUNKS}, ${DELAY_MS}).then(done, done);`, [], 120000);
    await sendAll(0, warmUps, send);
    const before = await settled(pid);
    await sendAll(warmUps, messages, send);
    const after = await settled(pid);
    await session.execute("document.getElementById('list').textContent = ''");
    const left = await settled(pid);
    await session.quit().catch(() => {});
    return { before, after, left };
  } finally {
    await driver.stop();
    await display.stop();
    rmSync(home, { recursive: true, force: true });
  }
}

const o = await ours();
const b = await floor();
const perMessage = (r, key = 'pss') => (r.after[key] - r.before[key]) / messages;
const ratio = (x, y) => (y > 0 && x > 0 ? (x / y).toFixed(2) : '-');
console.log(`long chat, ${messages} messages after ${warmUps} warm-ups, read after ${settleMs} ms of quiet (KiB)`);
for (const [name, r] of [['ours', o], ['bare', b]]) {
  console.log(`  ${name}: PSS ${r.before.pss} → ${r.after.pss} (${perMessage(r).toFixed(0)} per message), ` +
    `anonymous ${r.before.anon} → ${r.after.anon} (${perMessage(r, 'anon').toFixed(0)} per message), ` +
    `own anonymous ${r.before.anonymous} → ${r.after.anonymous}, own heap ${r.before.heap} → ${r.after.heap}, ` +
    `own private ${r.before.private} → ${r.after.private}; web process anonymous ${r.before.webAnon} → ` +
    `${r.after.webAnon} (${perMessage(r, 'webAnon').toFixed(0)} per message), ${r.left.webAnon} after leaving the chat`);
  console.log(`    processes counted (PSS KiB): ${r.before.parts} → ${r.after.parts}`);
}
console.log(`ROW|long chat, PSS growth per message (KiB)|${perMessage(o).toFixed(0)}|${perMessage(b).toFixed(0)}|` +
  `${ratio(perMessage(o), perMessage(b))}|bare window, plain page`);
console.log(`ROW|long chat, anonymous growth per message (KiB)|${perMessage(o, 'anon').toFixed(0)}|${perMessage(b, 'anon').toFixed(0)}|` +
  `${ratio(perMessage(o, 'anon'), perMessage(b, 'anon'))}|bare window, plain page`);
console.log(`ROW|long chat, web process anonymous growth per message (KiB)|${perMessage(o, 'webAnon').toFixed(0)}|` +
  `${perMessage(b, 'webAnon').toFixed(0)}|${ratio(perMessage(o, 'webAnon'), perMessage(b, 'webAnon'))}|bare window, plain page`);
const returned = (r) => r.after.webAnon - r.left.webAnon;
console.log(`ROW|leaving the long chat, web process anonymous returned (KiB)|${returned(o)}|${returned(b)}|` +
  `${ratio(returned(o), returned(b))}|bare window, list emptied`);
console.log(`ROW|after a long chat, own anonymous (KiB)|${o.after.anonymous}|${b.after.anonymous}|` +
  `${ratio(o.after.anonymous, b.after.anonymous)}|bare window, plain page`);
console.log(`ROW|after a long chat, own heap (KiB)|${o.after.heap}|${b.after.heap}|${ratio(o.after.heap, b.after.heap)}|bare window, plain page`);
