// The real program in a real window with its real gateway, a loopback fake model and a loopback
// fake of the login endpoints, logged in through the login screen: one setup shared by the chat
// suite and the chat latency benchmark.
//
//   const app = await startChatApp({ binary });
//   app.session (WebDriver), app.home, app.data (the data folder), app.model.control({...}),
//   await app.model.requests(), await app.stop()
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startLoginFake } from './login_fake.mjs';
import { inPage } from './ui.mjs';
import { waitFor } from './webdriver.mjs';
import { logIn, openWindow, passStartupGate } from './window.mjs';

const FAKE_MODEL = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../support/fake_model_server.mjs');
export const PHONE = '13800138000';

async function startFakeModel() {
  const child = spawn(process.execPath, [FAKE_MODEL], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  const port = await waitFor(() => Number(out.match(/listening (\d+)/)?.[1] ?? 0), (p) => p > 0,
    { timeoutMs: 10000, what: 'the fake model to listen' });
  const base = `http://127.0.0.1:${port}`;
  return {
    port,
    base: `${base}/v1`,
    async control(settings) {
      await fetch(`${base}/control`, { method: 'POST', body: JSON.stringify(settings) });
    },
    async requests() {
      return (await fetch(`${base}/requests`)).json();
    },
    stop() {
      child.kill('SIGTERM');
    },
  };
}

// Host-side exec approvals that always ask, in the file the gateway reads (under its home, the
// data folder), so a command the model asks for waits for the user's decision.
function writeExecApprovals(data) {
  mkdirSync(path.join(data, '.openclaw'), { recursive: true, mode: 0o700 });
  writeFileSync(path.join(data, '.openclaw', 'exec-approvals.json'),
    JSON.stringify({ version: 1, defaults: { security: 'allowlist', ask: 'always', askFallback: 'deny' } }, null, 2),
    { mode: 0o600 });
}

export async function startChatApp({ binary, loginPort = 18080 } = {}) {
  const parts = [];
  const stop = async () => {
    for (const p of parts.reverse()) {
      try { await p(); } catch {}
    }
  };
  try {
    const model = await startFakeModel();
    parts.push(() => model.stop());
    const login = await startLoginFake({
      port: loginPort,
      official: { apiKey: 'official-key', baseUrl: model.base },
      models: [{ model_id: 'fake-official', name: '假官方模型', description: '测试用', recommended: true, input_price: 1, output_price: 2 }],
    });
    parts.push(() => login.stop());
    // Software GL under Xvfb has crashed the web process now and then; plain CPU rendering is enough here.
    const win = await openWindow({
      binary, name: 'chat', env: { WEBKIT_SKIA_ENABLE_CPU_RENDERING: '1' }, scriptTimeoutMs: 120000, prepare: writeExecApprovals,
    });
    parts.push(() => win.close());
    const { session, home, data } = win;
    await passStartupGate(session, { timeoutMs: 420000, log: win.log });
    await logIn(session, { phone: PHONE, code: '123456' });
    return { session, home, data, model, login, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

// Points the program at the fake model as a custom model, behind the page's back (the benches
// measure the chat, not the model screen).
export async function useFakeModelAsCustom(session, model) {
  const set = await session.executeAsync(inPage(`return await bridge.invoke('set_model_config', {
    providerKey: 'custom', modelId: 'bench-model', modelName: 'Bench', apiKey: 'sk-bench', baseUrl: ${JSON.stringify(model.base)} });`), [], 60000);
  if (!set.ok) throw new Error(set.error);
}
