// Start-up of the real program under Xvfb: time from launch to the window showing the product name,
// to the first answered command, and to the login screen (the gateway bootstrapped); then the
// resident memory of the program's processes at idle. Prints the figures.
//
//   tests/e2e/in_private_network.sh node bench/startup_bench.mjs build/src/shell/kestrimon [runs]
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { isolatedHomeEnv, startDisplay, startDriver, waitFor } from '../tests/e2e/lib/webdriver.mjs';

const binary = path.resolve(process.argv[2] || 'build/src/shell/kestrimon');
const runs = Number(process.argv[3] || 3);

function children() {
  const map = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!map.has(ppid)) map.set(ppid, []);
      map.get(ppid).push(Number(name));
    } catch {}
  }
  return map;
}

function rssKiB(pid) {
  try {
    const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmRSS:'));
    return line ? Number(line.split(/\s+/)[1]) : 0;
  } catch {
    return 0;
  }
}

function comm(pid) {
  try { return readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch { return '?'; }
}

function programPid(home) {
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const cmd = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0')[0];
      const env = readFileSync(`/proc/${name}/environ`, 'utf8');
      if (path.basename(cmd) === 'kestrimon' && env.includes(`HOME=${home}\0`)) return Number(name);
    } catch {}
  }
  return 0;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const results = { window: [], invoke: [], login: [] };
let memory = null;

const display = await startDisplay();
try {
  for (let i = 0; i < runs; ++i) {
    const home = mkdtempSync(path.join(tmpdir(), 'kestrimon-bench-'));
    const driver = await startDriver({ env: isolatedHomeEnv(home, display) });
    const t0 = performance.now();
    const session = await driver.newSession({ binary, args: ['--automation'] });
    await waitFor(() => session.title(), (t) => t === 'Kestrimon', { intervalMs: 5 });
    results.window.push(performance.now() - t0);
    await session.executeAsync("const done = arguments[arguments.length - 1]; window.__KESTRIMON__.invoke('get_device_serial').then(done, done);");
    results.invoke.push(performance.now() - t0);
    await waitFor(() => session.execute('return document.body.innerText'), (t) => t.includes('登录账号'), { timeoutMs: 180000, intervalMs: 50 });
    results.login.push(performance.now() - t0);
    if (i === runs - 1) {
      await sleep(5000);  // idle
      const tree = children();
      const root = programPid(home);
      const all = [];
      const walk = (pid) => { all.push(pid); for (const c of tree.get(pid) || []) walk(c); };
      if (root) walk(root);
      const gateway = all.filter((p) => comm(p).startsWith('node') || comm(p).startsWith('openclaw'));
      const gatewayTree = new Set();
      for (const g of gateway) { const w = (p) => { gatewayTree.add(p); for (const c of tree.get(p) || []) w(c); }; w(g); }
      const program = all.filter((p) => !gatewayTree.has(p));
      memory = {
        program: program.map((p) => `${comm(p)} ${rssKiB(p)} KiB`),
        programTotal: program.reduce((s, p) => s + rssKiB(p), 0),
        gatewayTotal: [...gatewayTree].reduce((s, p) => s + rssKiB(p), 0),
      };
    }
    await session.closeWindow().catch(() => {});
    await sleep(1500);
    await session.quit();
    await driver.stop();
    rmSync(home, { recursive: true, force: true });
  }
} finally {
  await display.stop();
}

const fmt = (xs) => `median ${median(xs).toFixed(0)} ms (runs: ${xs.map((x) => x.toFixed(0)).join(', ')})`;
console.log(`Kestrimon start-up, ${runs} runs (launch through WebKitWebDriver, Xvfb)`);
console.log(`  window titled "Kestrimon":   ${fmt(results.window)}`);
console.log(`  first answered invoke:       ${fmt(results.invoke)}`);
console.log(`  login screen (gateway ready): ${fmt(results.login)}`);
if (memory) {
  console.log(`  resident memory at idle, program and its web processes: ${memory.programTotal} KiB`);
  for (const line of memory.program) console.log(`    ${line}`);
  console.log(`  resident memory at idle, the gateway (node): ${memory.gatewayTotal} KiB`);
}
