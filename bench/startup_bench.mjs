// Start-up and idle memory of the real program under Xvfb, next to its floor: bench/bare_window, a
// bare GTK window with a WebKit view showing the same embedded page from the same scheme. The two
// run alternately, `runs` times each, launched the same way through WebKitWebDriver.
//
// Figures: launch to the window showing the page (title "Kestrimon"); for ours also launch to the
// first answered command and to the login screen (the gateway bootstrapped); at idle the
// proportional set size (PSS, /proc/<pid>/smaps_rollup) of the program and its WebKit processes
// (the gateway not counted) and the program process's own private memory. Prints medians, the
// ratio, and lines starting with "ROW|" for bench/run.sh.
//
//   tests/e2e/in_private_network.sh node bench/startup_bench.mjs build/src/shell/kestrimon build/bench/bare_window [runs]
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { isolatedHomeEnv, startDisplay, startDriver, waitFor } from '../tests/e2e/lib/webdriver.mjs';
import { memoryOf, programPid } from './process_memory.mjs';

const binary = path.resolve(process.argv[2] || 'build/src/shell/kestrimon');
const bare = path.resolve(process.argv[3] || 'build/bench/bare_window');
const runs = Number(process.argv[4] || 3);
const idleMs = 4000;

const median = (xs) => (xs.length ? [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)] : NaN);
const fresh = () => ({ window: [], invoke: [], login: [], pss: [], private: [], gatewayPss: [], parts: '' });
const results = { ours: fresh(), bare: fresh() };

async function once(kind, display) {
  const r = results[kind];
  const program = kind === 'ours' ? binary : bare;
  const home = mkdtempSync(path.join(tmpdir(), 'kestrimon-bench-'));
  const driver = await startDriver({ env: isolatedHomeEnv(home, display) });
  try {
    const t0 = performance.now();
    const session = await driver.newSession({ binary: program, args: ['--automation'] });
    await waitFor(() => session.title(), (t) => t === 'Kestrimon', { intervalMs: 5 });
    r.window.push(performance.now() - t0);
    if (kind === 'ours') {
      await session.executeAsync("const done = arguments[arguments.length - 1]; window.__KESTRIMON__.invoke('get_device_serial').then(done, done);");
      r.invoke.push(performance.now() - t0);
      await waitFor(() => session.execute('return document.body.innerText'), (t) => t.includes('登录账号'), { timeoutMs: 180000, intervalMs: 50 });
      r.login.push(performance.now() - t0);
    }
    await sleep(idleMs);
    const m = memoryOf(programPid(home, path.basename(program)));
    r.pss.push(m.pss);
    r.private.push(m.private);
    r.gatewayPss.push(m.gatewayPss);
    r.parts = m.parts;
    await session.closeWindow().catch(() => {});
    await sleep(1000);
    await session.quit().catch(() => {});
    rmSync(home, { recursive: true, force: true });
  } catch (e) {
    // A run that fails (the gateway can fail its own start on a loaded machine) is not counted.
    console.error(`# ${kind} run failed, not counted (its home stays for a look: ${home}): ${e.message.slice(0, 300)}`);
  } finally {
    await driver.stop();
  }
}

const display = await startDisplay();
try {
  for (let i = 0; i < runs; ++i) {
    await once('ours', display);
    await once('bare', display);
  }
} finally {
  await display.stop();
}

const list = (xs) => xs.map((x) => x.toFixed(0)).join(', ');
const line = (label, o, b, unit) => {
  const mo = median(o);
  const mb = b.length ? median(b) : NaN;
  const ratio = b.length ? (mo / mb).toFixed(2) : '-';
  console.log(`  ${label.padEnd(34)} ours ${mo.toFixed(0)} ${unit} [${list(o)}]` +
    (b.length ? `, bare ${mb.toFixed(0)} ${unit} [${list(b)}], ratio ${ratio}` : ''));
  return { mo, mb, ratio };
};
const o = results.ours, b = results.bare;
console.log(`start-up and idle memory, ${runs} alternating runs each (WebKitWebDriver, Xvfb); medians [runs]`);
const rows = [
  ['window shown (ms)', line('launch to window shown', o.window, b.window, 'ms')],
  ['first answered command (ms)', line('launch to first answered command', o.invoke, [], 'ms')],
  ['login screen, gateway ready (ms)', line('launch to login screen', o.login, [], 'ms')],
  ['idle PSS, program + WebKit (KiB)', line('idle PSS, program + WebKit', o.pss, b.pss, 'KiB')],
  ['idle private, program process (KiB)', line('idle private memory, own process', o.private, b.private, 'KiB')],
];
line('idle PSS of the gateway (not counted)', o.gatewayPss, [], 'KiB');
console.log(`  processes counted (PSS KiB), ours: ${o.parts}`);
console.log(`  processes counted (PSS KiB), bare: ${b.parts}`);
for (const [name, { mo, mb, ratio }] of rows)
  console.log(`ROW|${name}|${mo.toFixed(0)}|${Number.isNaN(mb) ? '-' : mb.toFixed(0)}|${ratio}|${Number.isNaN(mb) ? '' : 'bare window'}`);
