// A new user in the real window, with the real gateway and the local stand-in service on its
// loopback port: start, pass the start-up gate, log in with the code the stand-in printed, and
// land in the main layout with the official model the stand-in handed out.
//
// Environment: KESTRIMON_BINARY, the built program (with node/ and openclaw/ beside it). The page
// must keep its loopback base addresses (no VITE_API_BASE_URL / VITE_WS_BASE_URL at build time).
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { click, elementText, findButton, findCss, typeInto } from './lib/elements.mjs';
import { startStandin } from './lib/standin.mjs';
import { isolatedHomeEnv, missingTools, processAlive, programPids, removeTree, startDisplay, startDriver, waitFor } from './lib/webdriver.mjs';

const binary = process.env.KESTRIMON_BINARY;
const missing = missingTools();
const skip = missing.length ? `missing tools: ${missing.join(', ')}` : false;
if (skip) console.log(`# stand-in login e2e skipped: ${skip}`);

const PHONE = '13812345678';

function inPage(body) {
  return `const done = arguments[arguments.length - 1];
    const bridge = window.__KESTRIMON__;
    (async () => { ${body} })().then((value) => done({ ok: true, value }), (e) => done({ ok: false, error: String(e && e.message || e) }));`;
}

describe('a new user logs in against the local stand-in', { skip }, () => {
  let standin;
  let display;
  let driver;
  let session;
  let home;
  let passed = 0;
  let allPassed = false;

  before(async () => {
    assert.ok(binary && existsSync(binary), `KESTRIMON_BINARY must name the built program (got ${binary})`);
    standin = await startStandin({ port: 18080 });
    home = mkdtempSync(path.join(tmpdir(), 'kestrimon-standin-e2e-'));
    display = await startDisplay();
    driver = await startDriver({ env: isolatedHomeEnv(home, display) });
    session = await driver.newSession({ binary, args: ['--automation'] });
    await session.setScriptTimeout(60000);
  });

  after(async () => {
    try {
      if (session) await session.quit();
      if (driver) await driver.stop();
      if (display) await display.stop();
      if (home && !allPassed) {
        // The program's own log tells why the window did not get where the test expected.
        const logs = path.join(home, '.kestrimon', 'logs');
        for (const f of existsSync(logs) ? readdirSync(logs).filter((n) => n.endsWith('.log')) : []) {
          const lines = readFileSync(path.join(logs, f), 'utf8').split('\n').filter(Boolean).slice(-80);
          console.log(`# --- ${f} (last ${lines.length} lines)\n${lines.map((l) => `# ${l}`).join('\n')}`);
        }
        console.log(`# --- stand-in output\n${(standin?.output() ?? '').split('\n').map((l) => `# ${l}`).join('\n')}`);
      }
    } finally {
      if (standin) await standin.stop();
      if (home) {
        for (const pid of programPids(home)) try { process.kill(pid, 'SIGKILL'); } catch {}
        // Processes of the window may still be writing their caches for a moment.
        removeTree(home);
      }
    }
  });

  test('the start-up gate leads to the login screen', async () => {
    // On a busy machine the gateway can start too slowly for the gate; a person then
    // presses "重新启动", and so does this test (twice at most).
    let retries = 0;
    await waitFor(async () => {
      const t = await session.execute('return document.body.innerText');
      if (!t.includes('登录账号') && t.includes('重新启动') && retries < 2) {
        retries += 1;
        console.log(`# the start-up gate stopped (${t.split('\n').filter((l) => /失败|超时/.test(l)).join('; ')}); pressing 重新启动`);
        await click(session, await findButton(session, '重新启动'));
      }
      return t;
    }, (t) => t.includes('登录账号'), { timeoutMs: 300000, intervalMs: 500, what: 'the login screen' });
    passed += 1;
  });

  test('typing the phone number and the printed code logs in and shows the main layout', async () => {
    await typeInto(session, await findCss(session, 'input[name="phone"]'), PHONE);
    await click(session, await findButton(session, '获取验证码'));
    const code = await waitFor(() => standin.smsCode(PHONE), (c) => typeof c === 'string', { what: 'the stand-in to send a code' });
    // The code is what a person reads on the stand-in's terminal.
    assert.match(standin.output(), new RegExp(`SMS code for 138\\*\\*\\*\\*5678: ${code}`));
    await typeInto(session, await findCss(session, 'input[name="code"]'), code);
    await click(session, await findButton(session, '登录'));

    await findCss(session, '[data-testid="main-layout"] [data-testid="sidebar"]', { timeoutMs: 60000 });
    // The balance the stand-in keeps for a new account.
    const balance = await waitFor(async () => elementText(session, await findCss(session, '[data-testid="balance"]')),
      (t) => /10/.test(t), { what: 'the balance from the stand-in' });
    assert.match(balance, /10/);
    // This computer was registered as the user's device.
    await waitFor(() => standin.output(), (o) => /device \d+ registered for user \d+/.test(o), { what: 'the device registration' });
    const stored = await session.execute("return JSON.parse(localStorage.getItem('currentDevice') || 'null')");
    assert.ok(stored && Number.isInteger(stored.id), 'the page keeps the device record');
    passed += 1;
  });

  test('the program took the official model the stand-in handed out', async () => {
    const config = await waitFor(async () => {
      const r = await session.executeAsync(inPage("return await bridge.invoke('get_model_config');"));
      assert.equal(r.ok, true, r.error);
      return r.value;
    }, (c) => c && c.model_id === 'standin-chat', { timeoutMs: 30000, what: 'the official model in the model settings' });
    assert.equal(config.provider_key, 'bq');
    assert.equal(config.base_url, `${standin.base}/v1`);
    assert.equal(config.official_provider.base_url, `${standin.base}/v1`);
    assert.deepEqual(config.official_provider.models.map((m) => m.model_id), ['standin-chat', 'standin-chat-mini']);
    assert.match(config.api_key, /^sk-standin-/);
    assert.equal(config.api_key, config.official_provider.api_key);
    passed += 1;
    allPassed = passed === 3;
  });
});
