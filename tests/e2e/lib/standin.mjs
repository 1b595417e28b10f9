// Starts and stops the local stand-ins for tests and wraps their control APIs: the maker's service
// (tools/standin/server.mjs) and the chat channels' services (tools/standin/channels.mjs). Node
// built-ins only; the stand-ins themselves need tools/standin/node_modules (scripts/setup.sh
// installs it).
//
//   const standin = await startStandin({ port: 18080 });    // port 0 picks a free one
//   await fetch(`${standin.apiBase}/auth/send-code`, ...);
//   const code = await standin.smsCode('13800138000');      // the code it printed for that phone
//   await standin.push({ type: 'siri_command', command: '你好' });
//   const replies = await standin.received({ type: 'siri_reply', waitMs: 30000 });
//   await standin.stop();
//
//   const channels = await startChannelsStandin();             // a free port
//   channels.base                                              // KESTRIMON_WEIXIN_BASE_URL / _FEISHU_
//   await channels.confirm();                                  // the newest bot code reads as scanned
//   await channels.message(botId, '你好');                      // from the bot's WeChat user
//   const items = await channels.sent(botId, { waitMs: 30000 });
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const STANDIN_SERVER = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../tools/standin/server.mjs');

export const CHANNELS_SERVER = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../tools/standin/channels.mjs');

// Calls of a stand-in's loopback control API (`/__control…`), answered JSON; an error status throws.
export function controlClient(base, name) {
  return async function control(method, route, body) {
    const res = await fetch(`${base}/__control${route}`, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const value = await res.json();
    if (!res.ok) throw new Error(`${name} control ${method} ${route}: ${res.status} ${value.error ?? ''}`);
    return value;
  };
}

// Starts `script` with `args` under `node` and waits until it says where it listens; a test that
// dies without stopping it leaves nothing behind.
async function startServer(script, args, { name, node, env = {}, timeoutMs }) {
  const child = spawn(node, [script, ...args], { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const reap = () => { try { child.kill('SIGKILL'); } catch {} };
  process.once('exit', reap);
  child.once('exit', () => process.off('exit', reap));
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });

  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => { cleanup(); reject(new Error(`the ${name} did not start: ${output}`)); }, timeoutMs);
    const check = () => {
      const m = output.match(/listening on 127\.0\.0\.1:(\d+)/);
      if (m) { cleanup(); resolve(Number(m[1])); }
    };
    const exited = (code) => { cleanup(); reject(new Error(`the ${name} exited with ${code}: ${output}`)); };
    const cleanup = () => {
      clearTimeout(timer);
      child.stdout.off('data', check);
      child.off('exit', exited);
    };
    child.stdout.on('data', check);
    child.once('exit', exited);
    check();
  });

  const base = `http://127.0.0.1:${port}`;
  return {
    child,
    port,
    base,
    output: () => output,
    control: controlClient(base, name),
    async stop(graceMs = 3000) {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const exited = new Promise((resolve) => child.once('exit', () => resolve()));
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
      await exited;
      clearTimeout(timer);
    },
  };
}

// Options: port (default 18080; 0 for a free one), devCode (the development code; '' turns it off),
// autoPaySeconds (default 0 here: orders are paid only through the control API), chunkDelayMs,
// node (the Node binary, default this one), env (added to the environment), timeoutMs.
export async function startStandin({ port = 18080, devCode, autoPaySeconds = 0, chunkDelayMs, node = process.execPath, env = {}, timeoutMs = 15000 } = {}) {
  const args = ['--port', String(port), '--auto-pay-seconds', String(autoPaySeconds)];
  if (devCode !== undefined) args.push('--dev-code', devCode);
  if (chunkDelayMs !== undefined) args.push('--chunk-delay-ms', String(chunkDelayMs));
  const server = await startServer(STANDIN_SERVER, args, { name: 'stand-in', node, env, timeoutMs });
  const { base, control } = server;
  return {
    ...server,
    pid: server.child.pid,
    apiBase: `${base}/api/v1`,
    wsBase: `ws://127.0.0.1:${server.port}`,
    modelBase: `${base}/v1`,
    // The last code the stand-in printed for `phone`, or null.
    async smsCode(phone) {
      const { codes } = await control('GET', '/sms-codes');
      return codes.find((c) => c.phone === phone)?.code ?? null;
    },
    links: async () => (await control('GET', '/links')).links,
    // Sends `message` (an object) to the connected client; siri/wx commands get a message_id.
    push: (message, deviceId) => control('POST', '/push', { message, device_id: deviceId }),
    // What the client sent, after `since` (a seq), optionally of one `type`, waiting up to waitMs.
    async received({ since = 0, type, deviceId, waitMs = 0 } = {}) {
      const q = new URLSearchParams({ since: String(since) });
      if (type) q.set('type', type);
      if (deviceId !== undefined) q.set('device_id', String(deviceId));
      if (waitMs) q.set('wait_ms', String(waitMs));
      return (await control('GET', `/received?${q}`)).items;
    },
  };
}

// Options: port (default 0, a free one), args (more of the script's options), node, timeoutMs.
export async function startChannelsStandin({ port = 0, args = [], node = process.execPath, timeoutMs = 15000 } = {}) {
  const server = await startServer(CHANNELS_SERVER, ['--port', String(port), ...args], { name: 'channels stand-in', node, timeoutMs });
  const { control } = server;
  const q = (o) => new URLSearchParams(Object.entries(o).filter(([, v]) => v !== undefined).map(([k, v]) => [k, String(v)]));
  return {
    ...server,
    state: () => control('GET', '/ilink/state'),
    confirm: (qrcode) => control('POST', '/ilink/confirm', qrcode ? { qrcode } : {}),
    // Waits (up to waitMs, at most 30 s a call) until the bot has polled more than `since` times.
    waitPoll: (botId, { since = 0, waitMs = 30000 } = {}) => control('GET', `/ilink/wait-poll?${q({ bot_id: botId, since, wait_ms: waitMs })}`),
    message: (botId, text) => control('POST', '/ilink/message', { bot_id: botId, text }),
    async sent(botId, { since = 0, waitMs = 0 } = {}) {
      return (await control('GET', `/ilink/sent?${q({ bot_id: botId, since, wait_ms: waitMs })}`)).items;
    },
  };
}
