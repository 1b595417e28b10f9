// Memory of a program and the processes it started, read from /proc: the proportional set size
// (PSS, /proc/<pid>/smaps_rollup) of the program and its WebKit processes, the gateway (node and
// its children) counted apart, and the program process's own private and anonymous memory.
//
//   const pid = programPid(home, 'kestrimon');   // the program started with HOME=home
//   const m = memoryOf(pid);   // { pss, anon, webAnon, parts, private, anonymous, heap, gatewayPss } in KiB
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';

// Parent pid to child pids, for every process.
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

// Fields of /proc/<pid>/smaps_rollup in KiB.
export function rollup(pid) {
  const out = {};
  try {
    for (const line of readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').split('\n')) {
      const m = /^(\w+):\s+(\d+) kB/.exec(line);
      if (m) out[m[1]] = Number(m[2]);
    }
  } catch {}
  return out;
}

// Resident KiB of the [heap] mapping of /proc/<pid>/smaps (the main malloc arena).
export function heapOf(pid) {
  try {
    const smaps = readFileSync(`/proc/${pid}/smaps`, 'utf8');
    const at = smaps.search(/ \[heap\]\n/);
    if (at < 0) return 0;
    return Number(/\nRss:\s+(\d+) kB/.exec(smaps.slice(at))?.[1] ?? 0);
  } catch {
    return 0;
  }
}

export function comm(pid) {
  try { return readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch { return '?'; }
}

// The process whose program file is named `name` and that runs with HOME=home; 0 when none.
export function programPid(home, name) {
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const cmd = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0')[0];
      const env = readFileSync(`/proc/${entry}/environ`, 'utf8');
      if (path.basename(cmd) === name && env.includes(`HOME=${home}\0`)) return Number(entry);
    } catch {}
  }
  return 0;
}

// Anonymous KiB of one process, swapped out or not.
function anonOf(pid) {
  const r = rollup(pid);
  return (r.Anonymous || 0) + (r.Swap || 0);
}

// PSS and anonymous memory of the program and everything it started except the gateway (node
// and its children). What a process allocates is anonymous; unlike PSS, that figure does not move
// when other processes map the same libraries or the machine drops file pages from memory. Also
// the program process's own private memory, anonymous memory (its heap and other anonymous maps), and
// resident heap.
export function memoryOf(root) {
  const tree = children();
  const all = [];
  const walk = (pid) => { all.push(pid); for (const c of tree.get(pid) || []) walk(c); };
  if (root) walk(root);
  const gatewayTree = new Set();
  for (const g of all.filter((p) => comm(p).startsWith('node') || comm(p).startsWith('openclaw'))) {
    const w = (p) => { gatewayTree.add(p); for (const c of tree.get(p) || []) w(c); };
    w(g);
  }
  const program = all.filter((p) => !gatewayTree.has(p));
  const own = rollup(root);
  return {
    pss: program.reduce((s, p) => s + (rollup(p).Pss || 0), 0),
    anon: program.reduce((s, p) => s + anonOf(p), 0),
    // The web processes alone: where the page's documents, scripts and rendering live.
    webAnon: program.filter((p) => comm(p).startsWith('WebKitWebProces')).reduce((s, p) => s + anonOf(p), 0),
    parts: program.map((p) => `${comm(p)} ${rollup(p).Pss || 0}`).join(', '),
    private: (own.Private_Clean || 0) + (own.Private_Dirty || 0),
    anonymous: own.Anonymous || 0,
    heap: heapOf(root),
    gatewayPss: [...gatewayTree].reduce((s, p) => s + (rollup(p).Pss || 0), 0),
  };
}
