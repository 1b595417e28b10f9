// The real program in a real window with its real gateway, a loopback fake model and a loopback
// fake of the login endpoints, logged in through the login screen: one setup shared by the chat
// suite and the chat latency benchmark.
//
//   const app = await startChatApp({ binary });
//   app.session (WebDriver), app.home, app.data (the data folder), app.model.control({...}),
//   await app.model.requests(), await app.stop()
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startLoginFake } from './login_fake.mjs';
import { click, findAll, type, waitForElement } from './ui.mjs';
import { isolatedHomeEnv, removeTree, startDisplay, startDriver, waitFor } from './webdriver.mjs';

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
  const home = mkdtempSync(path.join(tmpdir(), 'kestrimon-chat-e2e-'));
  const data = path.join(home, '.kestrimon');
  const parts = [];
  const stop = async () => {
    for (const p of parts.reverse()) {
      try { await p(); } catch {}
    }
    // KESTRIMON_KEEP_E2E_HOME=1 keeps the program's folder (logs, gateway state) for a look afterwards.
    if (process.env.KESTRIMON_KEEP_E2E_HOME) console.log(`# kept ${home}`);
    else removeTree(home);
  };
  try {
    writeExecApprovals(data);
    const model = await startFakeModel();
    parts.push(() => model.stop());
    const login = await startLoginFake({
      port: loginPort,
      official: { apiKey: 'official-key', baseUrl: model.base },
      models: [{ model_id: 'fake-official', name: '假官方模型', description: '测试用', recommended: true, input_price: 1, output_price: 2 }],
    });
    parts.push(() => login.stop());
    const display = await startDisplay();
    parts.push(() => display.stop());
    // Software GL under Xvfb has crashed the web process now and then; plain CPU rendering is enough here.
    const driver = await startDriver({ env: { ...isolatedHomeEnv(home, display), WEBKIT_SKIA_ENABLE_CPU_RENDERING: '1' } });
    parts.push(() => driver.stop());
    const session = await driver.newSession({ binary, args: ['--automation'] });
    parts.push(() => session.quit());
    await session.setScriptTimeout(120000);

    // Log in as a person does.
    // On a loaded machine the gateway can miss its start-up deadline; a person presses "重新启动".
    let retries = 2;
    await waitFor(async () => {
      if ((await findAll(session, '[data-testid="login-screen"]')).length) return true;
      const restart = await findAll(session, '.startup button');
      for (const id of restart) {
        if (retries > 0 && (await session.cmd('GET', `/element/${id}/text`)).includes('重新启动')) {
          retries -= 1;
          await session.cmd('POST', `/element/${id}/click`, {});
        }
      }
      return false;
    }, (v) => v, { timeoutMs: 420000, intervalMs: 1000, what: 'the login screen' }).catch(async (e) => {
      const shown = await session.execute('return document.body.innerText').catch(() => '');
      e.message += `\n--- page text ---\n${shown}`;
      throw e;
    });
    await type(session, 'input[name="phone"]', PHONE);
    await click(session, '.code-button');
    await type(session, 'input[name="code"]', '123456');
    await click(session, 'button[type="submit"]');
    await waitForElement(session, '[data-testid="main-layout"]', { timeoutMs: 60000 });
    return { session, home, data, model, login, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}
