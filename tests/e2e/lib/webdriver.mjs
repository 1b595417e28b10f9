// A small WebDriver client for end-to-end tests of the real window: starts a private Xvfb display
// (with its own xauth cookie), starts WebKitWebDriver on a free port, and drives the program that
// WebKitWebDriver launches with `--automation`. Node built-ins only.
//
//   const env = await startDisplay();                       // { display, xauthority, stop() }
//   const driver = await startDriver({ env: { ...env.vars, HOME: home } });
//   const session = await driver.newSession({ binary: '/path/to/program', args: ['--automation'] });
//   await session.waitFor(() => session.title(), (t) => t === 'Kestrimon');
//   const value = await session.executeAsync('const done = arguments[arguments.length - 1]; done(1 + 1);');
//   await session.quit(); await driver.stop(); await env.stop();
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const DEFAULT_TIMEOUT_MS = 30000;

// The path of tool `name` on PATH (or `name` itself when it is a path that exists), else null.
export function findTool(name) {
  if (name.includes('/')) return existsSync(name) ? name : null;
  for (const dir of (process.env.PATH || '').split(':')) {
    if (!dir) continue;
    const candidate = path.join(dir, name);
    if (existsSync(candidate)) return candidate;
  }
  return null;
}

// The tools an end-to-end run needs that are missing; empty when everything is there.
export function missingTools(extra = []) {
  return ['Xvfb', 'xauth', 'WebKitWebDriver', ...extra].filter((t) => !findTool(t));
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Waits until `probe()` returns a value accepted by `accept` (default: truthy); the last value,
// or an error naming `what` when `timeoutMs` passes.
export async function waitFor(probe, accept = (v) => !!v, { timeoutMs = DEFAULT_TIMEOUT_MS, intervalMs = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  let lastError;
  while (Date.now() < deadline) {
    try {
      last = await probe();
      if (accept(last)) return last;
    } catch (e) {
      lastError = e;
    }
    await sleep(intervalMs);
  }
  const detail = lastError ? ` (last error: ${lastError.message})` : ` (last value: ${JSON.stringify(last)})`;
  throw new Error(`timed out waiting for ${what}${detail}`);
}

function onceExit(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => child.once('exit', () => resolve()));
}

async function stopChild(child, graceMs = 3000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = onceExit(child);
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
  await exited;
  clearTimeout(timer);
}

// Starts Xvfb on a display it picks itself (-displayfd), guarded by a fresh xauth cookie.
export async function startDisplay({ width = 1920, height = 1080, depth = 24, timeoutMs = 15000 } = {}) {
  const missing = ['Xvfb', 'xauth'].filter((t) => !findTool(t));
  if (missing.length) throw new Error(`missing tools: ${missing.join(', ')}`);
  const dir = mkdtempSync(path.join(tmpdir(), 'kestrimon-xvfb-'));
  const xauthority = path.join(dir, 'Xauthority');
  const cookie = randomBytes(16).toString('hex');
  // The server accepts every cookie of the file; the display number is fixed up once it is known.
  const add = (display) => {
    const r = spawnSync('xauth', ['-q', '-f', xauthority, 'add', display, '.', cookie], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`xauth failed: ${r.stderr}`);
  };
  add(':0');
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x${depth}`, '-nolisten', 'tcp',
    '-auth', xauthority, '-noreset'], { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  let stderr = '';
  xvfb.stderr.on('data', (d) => { stderr += d; });
  const number = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`Xvfb did not start: ${stderr}`)), timeoutMs);
    xvfb.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) {
        clearTimeout(timer);
        resolve(out.trim());
      }
    });
    xvfb.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`Xvfb exited with ${code}: ${stderr}`));
    });
  });
  const display = `:${number}`;
  add(display);
  return {
    display,
    xauthority,
    vars: { DISPLAY: display, XAUTHORITY: xauthority },
    async stop() {
      await stopChild(xvfb);
      removeTree(dir);
    },
  };
}

class WebDriverError extends Error {
  constructor(status, body) {
    const v = body && body.value;
    super(v && v.message ? `${v.error}: ${v.message}` : `HTTP ${status}: ${JSON.stringify(body)}`);
    this.status = status;
    this.error = v && v.error;
  }
}

async function request(base, method, pathname, body, timeoutMs = DEFAULT_TIMEOUT_MS) {
  const res = await fetch(base + pathname, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json; charset=utf-8' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(timeoutMs),
  });
  const text = await res.text();
  let parsed;
  try {
    parsed = text ? JSON.parse(text) : {};
  } catch {
    parsed = { value: { error: 'unparsable answer', message: text } };
  }
  if (!res.ok) throw new WebDriverError(res.status, parsed);
  return parsed.value;
}

export class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
    this.prefix = `/session/${id}`;
  }
  cmd(method, pathname, body, timeoutMs) {
    return request(this.base, method, this.prefix + pathname, body, timeoutMs);
  }
  // Runs a function body in the page; its return value (JSON) is the result.
  execute(script, args = []) {
    return this.cmd('POST', '/execute/sync', { script, args });
  }
  // Runs a function body that calls its last argument with the result.
  executeAsync(script, args = [], timeoutMs = DEFAULT_TIMEOUT_MS) {
    return this.cmd('POST', '/execute/async', { script, args }, timeoutMs + 5000);
  }
  setScriptTimeout(ms) {
    return this.cmd('POST', '/timeouts', { script: ms });
  }
  title() {
    return this.cmd('GET', '/title');
  }
  url() {
    return this.cmd('GET', '/url');
  }
  windowRect() {
    return this.cmd('GET', '/window/rect');
  }
  // Closes the current window (the web content's close, as a script's window.close() would).
  closeWindow() {
    return this.cmd('DELETE', '/window');
  }
  waitFor(probe, accept, options) {
    return waitFor(probe, accept, options);
  }
  async quit() {
    try {
      await request(this.base, 'DELETE', this.prefix, undefined, 15000);
    } catch {
      // The browser may already be gone.
    }
  }
}

// Starts WebKitWebDriver on a free port with `env` added to our environment (the program it
// launches inherits it).
export async function startDriver({ env = {}, timeoutMs = 15000, driver = 'WebKitWebDriver' } = {}) {
  if (!findTool(driver)) throw new Error(`missing tool: ${driver}`);
  const port = await freePort();
  const child = spawn(driver, [`--port=${port}`, '--host=127.0.0.1'], {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  child.stdout.on('data', (d) => { log += d; });
  child.stderr.on('data', (d) => { log += d; });
  const base = `http://127.0.0.1:${port}`;
  try {
    await waitFor(async () => {
      if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited: ${log}`);
      const status = await request(base, 'GET', '/status', undefined, 2000);
      return status && status.ready !== false;
    }, (v) => v === true, { timeoutMs, what: 'WebKitWebDriver to answer' });
  } catch (e) {
    await stopChild(child);
    throw e;
  }
  return {
    base,
    port,
    log: () => log,
    // Starts `binary` with `args` (it must accept --automation) and attaches to its window.
    async newSession({ binary, args = ['--automation'], timeoutMs: t = 60000 } = {}) {
      const value = await request(base, 'POST', '/session', {
        capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
      }, t);
      return new Session(base, value.sessionId);
    },
    async stop() {
      await stopChild(child);
    },
  };
}

// The environment of a program run that keeps everything it writes under `home`: HOME, TMPDIR and
// the XDG folders (created here), plus the display's variables.
// The live processes of the program started with `home` as its HOME.
export function programPids(home) {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const exe = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0')[0];
      const env = readFileSync(`/proc/${name}/environ`, 'utf8').split('\0');
      if (path.basename(exe) === 'kestrimon' && env.includes(`HOME=${home}`) && processAlive(Number(name))) out.push(Number(name));
    } catch {}
  }
  return out;
}

// Ends with SIGKILL every process that runs with `home` as its HOME (the program, its web
// processes and its gateway), so that nothing writes into the folder while it is removed.
export function killProcessesOfHome(home) {
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    try {
      const env = readFileSync(`/proc/${name}/environ`, 'utf8').split('\0');
      if (env.includes(`HOME=${home}`)) process.kill(Number(name), 'SIGKILL');
    } catch {}
  }
}

// Removes a test's folder. A web process that is still ending may write into its caches for a
// moment, so a folder that is not empty yet is tried again.
export function removeTree(dir) {
  rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 300 });
}

export function isolatedHomeEnv(home, display) {
  for (const d of ['tmp', 'config', 'data', 'cache']) mkdirSync(path.join(home, d), { recursive: true });
  return {
    ...display.vars,
    HOME: home,
    TMPDIR: path.join(home, 'tmp'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
  };
}

// True while the process exists and is not a zombie.
export function processAlive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const state = stat.slice(stat.lastIndexOf(')') + 2).split(' ')[0];
    return state !== 'Z' && state !== 'X';
  } catch {
    return false;
  }
}

// The top-level X window whose name is `name` on `display`: { id, width, height, x, y } (x and y
// relative to the screen), or null. Needs xwininfo.
export function findXWindow(display, xauthority, name) {
  if (!findTool('xwininfo')) return null;
  const r = spawnSync('xwininfo', ['-root', '-tree'], {
    encoding: 'utf8',
    env: { ...process.env, DISPLAY: display, XAUTHORITY: xauthority },
  });
  if (r.status !== 0) return null;
  for (const line of r.stdout.split('\n')) {
    const m = line.match(/^\s*(0x[0-9a-f]+) "(.*)": \(.*\)\s+(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+([+-]-?\d+)([+-]-?\d+)\s*$/);
    if (m && m[2] === name) {
      return { id: m[1], width: Number(m[3]), height: Number(m[4]), x: Number(m[5]), y: Number(m[6]) };
    }
  }
  return null;
}
