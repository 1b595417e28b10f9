// The real program in its window with its real gateway, when things go wrong around it: a second
// launch with the same data folder, and a gateway killed as a crash or the out-of-memory killer
// would kill it. The user logs in (against a small loopback stand-in of the maker's service), sees
// the sidebar tell that the gateway is not running, and brings it back with one click.
//
// Environment: KESTRIMON_BINARY, the built program (with node/ and openclaw/ beside it).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { isolatedHomeEnv, missingTools, processAlive, programPids, removeTree, startDisplay, startDriver, waitFor } from './lib/webdriver.mjs';

const binary = process.env.KESTRIMON_BINARY;
const missing = missingTools();
const skip = missing.length ? `missing tools: ${missing.join(', ')}` : false;
if (skip) console.log(`# recovery e2e skipped: ${skip}`);

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const PHONE = '13800138000';

// The few REST answers that a login needs, on the page's default base (127.0.0.1:18080).
function startLoginService() {
  const user = { id: 7, phone: PHONE, nickname: '恢复测试', quota: 3 };
  const answers = {
    'POST /api/v1/auth/send-code': { success: true },
    'POST /api/v1/auth/verify-login': {
      token: 'tok-e2e', user, api_llm_key: 'llm-e2e-key', api_llm_base_url: 'http://127.0.0.1:18990/v1',
    },
    'POST /api/v1/devices': { id: 42, device_name: 'Kestrimon-Linux', ws_connected: false },
    'GET /api/v1/devices/42': { id: 42, ws_connected: false },
    'GET /api/v1/models': { models: [{ model_id: 'bq-pro', name: 'BQ Pro' }] },
    'GET /api/v1/pay/user-info': { quota: 3 },
  };
  const cors = {
    'access-control-allow-origin': '*',
    'access-control-allow-headers': 'content-type, authorization',
    'access-control-allow-methods': 'GET, POST, PUT, DELETE, OPTIONS',
  };
  const server = createServer((req, res) => {
    req.resume();
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors).end();
      return;
    }
    const body = answers[`${req.method} ${new URL(req.url, 'http://x').pathname}`];
    res.writeHead(body ? 200 : 404, { ...cors, 'content-type': 'application/json' });
    res.end(JSON.stringify(body ?? { error: 'not found' }));
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(18080, '127.0.0.1', () => resolve(server));
  });
}

function inPage(body) {
  return `const done = arguments[arguments.length - 1];
    const bridge = window.__KESTRIMON__;
    (async () => { ${body} })().then((value) => done({ ok: true, value }), (e) => done({ ok: false, error: String(e && e.message || e) }));`;
}

// WebDriver element commands, as a person's typing and clicking.
async function find(session, css) {
  const found = await session.cmd('POST', '/element', { using: 'css selector', value: css });
  return found[ELEMENT];
}
async function findByText(session, css, text) {
  const all = await session.cmd('POST', '/elements', { using: 'css selector', value: css });
  for (const e of all) {
    const t = await session.cmd('GET', `/element/${e[ELEMENT]}/text`);
    if (t.trim() === text) return e[ELEMENT];
  }
  throw new Error(`no ${css} reading "${text}"`);
}
const click = (session, id) => session.cmd('POST', `/element/${id}/click`, {});
const type = (session, id, text) => session.cmd('POST', `/element/${id}/value`, { text });
const pageText = (session) => session.execute('return document.body.innerText');

const readLog = (data) =>
  readdirSync(path.join(data, 'logs')).map((f) => readFileSync(path.join(data, 'logs', f), 'utf8')).join('');

describe('recovery of the program in its window', { skip }, () => {
  let display;
  let driver;
  let session;
  let home;
  let data;
  let env;
  let login;

  before(async () => {
    assert.ok(binary && existsSync(binary), `KESTRIMON_BINARY must name the built program (got ${binary})`);
    login = await startLoginService();
    home = mkdtempSync(path.join(tmpdir(), 'kestrimon-recovery-e2e-'));
    data = path.join(home, '.kestrimon');
    // A model choice from an earlier run: the pinned gateway does not start without one.
    mkdirSync(data, { recursive: true, mode: 0o700 });
    writeFileSync(path.join(data, '.openclaw.json'), JSON.stringify({
      agents: { defaults: { model: { primary: 'bq/fake-model' } } },
      models: { providers: { bq: {
        api: 'openai-completions', apiKey: 'sk-e2e', baseUrl: 'http://127.0.0.1:18990/v1',
        models: [{ id: 'fake-model', input: ['text', 'image'], name: 'Fake Model' }],
      } } },
    }, null, 2));
    display = await startDisplay();
    env = isolatedHomeEnv(home, display);
    driver = await startDriver({ env });
    session = await driver.newSession({ binary, args: ['--automation'] });
    await session.setScriptTimeout(60000);
  });

  after(async () => {
    if (session) await session.quit();
    if (driver) await driver.stop();
    if (display) await display.stop();
    if (login) login.close();
    if (home) {
      for (const pid of programPids(home)) try { process.kill(pid, 'SIGKILL'); } catch {}
      if (process.env.KESTRIMON_E2E_KEEP) console.log(`# kept ${home}`);
      else removeTree(home);
    }
  });

  test('the user gets past the start-up gate and logs in', async () => {
    // On a loaded machine the gateway can take longer than the gate waits: the user then presses
    // the gate's retry, which finds the gateway that has come up meanwhile.
    for (let attempt = 1; ; ++attempt) {
      const text = await waitFor(() => pageText(session), (t) => t.includes('登录账号') || t.includes('重新启动'),
        { timeoutMs: 180000, intervalMs: 250, what: 'the login screen' });
      if (text.includes('登录账号')) break;
      assert.ok(attempt < 3, `the start-up gate failed: ${text}`);
      console.log(`# the start-up gate failed (${text.split('\n').filter((l) => l.includes('失败') || l.includes('超时')).join(' | ')}); retrying`);
      await click(session, await findByText(session, 'button', '重新启动'));
    }
    await type(session, await find(session, 'input[placeholder="请输入手机号"]'), PHONE);
    await click(session, await findByText(session, 'button', '获取验证码'));
    await type(session, await find(session, 'input[placeholder="请输入验证码"]'), '123456');
    await click(session, await findByText(session, 'button', '登录'));
    await waitFor(() => session.execute('return !!document.querySelector(\'[data-testid="sidebar"]\')'), (v) => v,
      { timeoutMs: 60000, what: 'the sidebar' });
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
    await waitFor(() => readLog(data), (t) => t.includes('[App] Another launch asked for the window; bringing it to the front'),
      { timeoutMs: 5000, what: 'the first program to present its window' });
    assert.doesNotMatch(readLog(data), /without in-memory manager/);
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
    await click(session, await find(session, '[data-testid="gateway-reconnect"]'));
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
