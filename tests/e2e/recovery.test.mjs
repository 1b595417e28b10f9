// The real program in its window with its real gateway, when things go wrong around it: a second
// launch with the same data folder, and a gateway killed as a crash or the out-of-memory killer
// would kill it. The user logs in (against a small loopback stand-in of the maker's service), sees
// the sidebar tell that the gateway is not running, and brings it back with one click.
//
// Environment: KESTRIMON_BINARY, the built program (with node/ and openclaw/ beside it).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startLoginFake } from './lib/login_fake.mjs';
import { click, inPage } from './lib/ui.mjs';
import { processAlive, programPids, waitFor } from './lib/webdriver.mjs';
import { logIn, openWindow, passStartupGate, windowSuite } from './lib/window.mjs';

const { binary, skip } = windowSuite('recovery');

const PHONE = '13800138000';

describe('recovery of the program in its window', { skip }, () => {
  let win;
  let session;
  let home;
  let data;
  let env;
  let login;

  before(async () => {
    // The few REST answers that a login needs, on the page's default base (127.0.0.1:18080).
    login = await startLoginFake({
      official: { apiKey: 'llm-e2e-key', baseUrl: 'http://127.0.0.1:18990/v1' },
      models: [{ model_id: 'bq-pro', name: 'BQ Pro' }],
    });
    win = await openWindow({
      binary,
      name: 'recovery',
      // A model choice from an earlier run: the pinned gateway does not start without one.
      prepare: (folder) => {
        mkdirSync(folder, { recursive: true, mode: 0o700 });
        writeFileSync(path.join(folder, '.openclaw.json'), JSON.stringify({
          agents: { defaults: { model: { primary: 'bq/fake-model' } } },
          models: { providers: { bq: {
            api: 'openai-completions', apiKey: 'sk-e2e', baseUrl: 'http://127.0.0.1:18990/v1',
            models: [{ id: 'fake-model', input: ['text', 'image'], name: 'Fake Model' }],
          } } },
        }, null, 2));
      },
    });
    ({ session, home, data, env } = win);
  });

  after(async () => {
    if (win) await win.close();
    if (login) await login.stop();
  });

  test('the user gets past the start-up gate and logs in', async () => {
    // On a loaded machine the gateway can take longer than the gate waits: the user then presses
    // the gate's retry, which finds the gateway that has come up meanwhile.
    await passStartupGate(session, { log: win.log });
    await logIn(session, { phone: PHONE, code: '123456' });
  });

  test('a second launch with the same data folder leaves at once and presents the first window', async () => {
    const record = JSON.parse(readFileSync(path.join(data, 'openclaw-gateway.pid.json'), 'utf8'));
    const before = programPids(home);
    const started = Date.now();
    const second = spawn(binary, [], { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    second.stderr.on('data', (d) => { stderr += d; });
    const code = await new Promise((resolve) => second.once('exit', (c) => resolve(c)));
    const took = Date.now() - started;
    console.log(`# the second launch ended after ${took} ms`);
    assert.equal(code, 0);
    assert.ok(took < 5000, `the second launch took ${took} ms`);
    assert.match(stderr, /Kestrimon is already running with the data folder .*; its window was brought to the front\./);
    assert.deepEqual(programPids(home), before, 'the first program runs on, alone');
    assert.ok(processAlive(record.pid), 'the first gateway keeps running');
    const now = JSON.parse(readFileSync(path.join(data, 'openclaw-gateway.pid.json'), 'utf8'));
    assert.deepEqual(now, record, 'the pid file is untouched');
    await waitFor(win.log, (t) => t.includes('[App] Another launch asked for the window; bringing it to the front'),
      { timeoutMs: 5000, what: 'the first program to present its window' });
    assert.doesNotMatch(win.log(), /without in-memory manager/);
  });

  test('a killed gateway shows in the sidebar, and one click on its reconnect control brings it back', async () => {
    const record = JSON.parse(readFileSync(path.join(data, 'openclaw-gateway.pid.json'), 'utf8'));
    assert.equal(await session.execute('return !!document.querySelector(\'[data-testid="gateway-status"]\')'), false,
      'no alert while the gateway runs');
    const killedAt = Date.now();
    process.kill(record.pid, 'SIGKILL');

    const alert = await waitFor(
      () => session.execute('const e = document.querySelector(\'[data-testid="gateway-status"]\'); return e && e.innerText'),
      (t) => typeof t === 'string' && t.includes('本地网关未运行'), { timeoutMs: 15000, what: 'the sidebar to show the gateway stopped' });
    console.log(`# the sidebar showed the stopped gateway ${Date.now() - killedAt} ms after the kill`);
    assert.match(alert, /OpenClaw 进程已退出: 信号 9 \(SIGKILL\)/);
    const status = await session.executeAsync(inPage("return await bridge.invoke('get_openclaw_startup_status');"));
    assert.equal(status.ok, true, status.error);
    assert.match(status.value.Failed, /^OpenClaw 进程已退出: 信号 9 \(SIGKILL\)。kestrimon 日志：/);

    const clickedAt = Date.now();
    await click(session, '[data-testid="gateway-reconnect"]');
    await waitFor(() => session.execute('return !!document.querySelector(\'[data-testid="gateway-status"]\')'), (v) => v === false,
      { timeoutMs: 120000, intervalMs: 250, what: 'the gateway to come back' });
    console.log(`# one click brought the gateway back in ${Date.now() - clickedAt} ms`);
    assert.ok(await session.execute('return !!document.querySelector(\'[data-testid="sidebar"]\')'), 'the main screens stay');
    const ready = await session.executeAsync(inPage("return await bridge.invoke('get_openclaw_startup_status');"));
    assert.deepEqual(ready, { ok: true, value: 'Ready' });
    const fresh = JSON.parse(readFileSync(path.join(data, 'openclaw-gateway.pid.json'), 'utf8'));
    assert.notEqual(fresh.pid, record.pid);
    assert.ok(processAlive(fresh.pid));
    const ws = await session.executeAsync(inPage("return await bridge.invoke('get_openclaw_ws_status');"));
    assert.deepEqual(ws, { ok: true, value: { connected: true, error: null } });
  });
});
