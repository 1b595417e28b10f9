// Starts and stops the chat channels' stand-in (tools/standin/channels.mjs) for tests, and wraps
// its control API.
//
//   const channels = await startChannelsStandin();             // a free port
//   channels.base                                              // KESTRIMON_WEIXIN_BASE_URL / _FEISHU_
//   await channels.confirm();                                  // the newest bot code reads as scanned
//   await channels.message(botId, '你好');                      // from the bot's WeChat user
//   const items = await channels.sent(botId, { waitMs: 30000 });
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { controlClient } from './standin.mjs';

export const CHANNELS_SERVER = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../tools/standin/channels.mjs');

export async function startChannelsStandin({ port = 0, node = process.execPath, timeoutMs = 15000 } = {}) {
  const child = spawn(node, [CHANNELS_SERVER, '--port', String(port)], { stdio: ['ignore', 'pipe', 'pipe'] });
  const reap = () => { try { child.kill('SIGKILL'); } catch {} };
  process.once('exit', reap);
  child.once('exit', () => process.off('exit', reap));
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const actualPort = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the channels stand-in did not start: ${output}`)), timeoutMs);
    const check = () => {
      const m = output.match(/listening on 127\.0\.0\.1:(\d+)/);
      if (m) { clearTimeout(timer); resolve(Number(m[1])); }
    };
    child.stdout.on('data', check);
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`the channels stand-in exited with ${code}: ${output}`)); });
  });
  const base = `http://127.0.0.1:${actualPort}`;
  const control = controlClient(base, 'channels stand-in');
  const q = (o) => new URLSearchParams(Object.entries(o).filter(([, v]) => v !== undefined).map(([k, v]) => [k, String(v)]));
  return {
    base,
    output: () => output,
    control,
    state: () => control('GET', '/ilink/state'),
    confirm: (qrcode) => control('POST', '/ilink/confirm', qrcode ? { qrcode } : {}),
    // Waits (up to waitMs, at most 30 s a call) until the bot has polled more than `since` times.
    waitPoll: (botId, { since = 0, waitMs = 30000 } = {}) => control('GET', `/ilink/wait-poll?${q({ bot_id: botId, since, wait_ms: waitMs })}`),
    message: (botId, text) => control('POST', '/ilink/message', { bot_id: botId, text }),
    async sent(botId, { since = 0, waitMs = 0 } = {}) {
      return (await control('GET', `/ilink/sent?${q({ bot_id: botId, since, wait_ms: waitMs })}`)).items;
    },
    async stop(graceMs = 3000) {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
      await exited;
      clearTimeout(timer);
    },
  };
}
