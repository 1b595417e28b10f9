// What the page keeps and may reach, in the real window with the real gateway and the local
// stand-in service: after a login the page's storage (with the login token) lies only in a private
// folder of the data folder, the device is registered under the program's real version, and a page
// script can neither reveal files outside the places the page may show nor take the window to an
// empty page.
//
// Environment: KESTRIMON_BINARY, the built program (with node/ and openclaw/ beside it). The page
// must keep its loopback base addresses (no VITE_API_BASE_URL / VITE_WS_BASE_URL at build time).
import assert from 'node:assert/strict';
import { existsSync, lstatSync, mkdtempSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { click, findButton, findCss, typeInto } from './lib/elements.mjs';
import { startStandin } from './lib/standin.mjs';
import { bodyText, inPage } from './lib/ui.mjs';
import { isolatedHomeEnv, missingTools, programPids, removeTree, startDisplay, startDriver, waitFor } from './lib/webdriver.mjs';

const binary = process.env.KESTRIMON_BINARY;
const missing = missingTools();
const skip = missing.length ? `missing tools: ${missing.join(', ')}` : false;
if (skip) console.log(`# page confinement e2e skipped: ${skip}`);

const PHONE = '13812345678';
const PAGE = 'kestrimon://localhost/';

// Every regular file below `dir` (links are not followed).
function filesBelow(dir) {
  const out = [];
  const walk = (d) => {
    let names;
    try { names = readdirSync(d); } catch { return; }
    for (const name of names) {
      const p = path.join(d, name);
      let st;
      try { st = lstatSync(p); } catch { continue; }
      if (st.isDirectory()) walk(p);
      else if (st.isFile()) out.push(p);
    }
  };
  walk(dir);
  return out;
}

// The files below `dir` that hold `secret`, as UTF-8 or as UTF-16 (the web engine's storage
// keeps texts in either form).
function filesHolding(dir, secret) {
  const forms = [Buffer.from(secret, 'utf8'), Buffer.from(secret, 'utf16le')];
  return filesBelow(dir).filter((f) => {
    let bytes;
    try { bytes = readFileSync(f); } catch { return false; }
    return forms.some((form) => bytes.includes(form));
  });
}

describe('the page keeps its login privately and stays confined', { skip }, () => {
  let standin;
  let display;
  let driver;
  let session;
  let home;
  let data;
  let allPassed = false;

  const logText = () => {
    const logs = path.join(data, 'logs');
    return existsSync(logs)
      ? readdirSync(logs).filter((n) => n.endsWith('.log')).map((f) => readFileSync(path.join(logs, f), 'utf8')).join('')
      : '';
  };

  before(async () => {
    assert.ok(binary && existsSync(binary), `KESTRIMON_BINARY must name the built program (got ${binary})`);
    standin = await startStandin({ port: 18080 });
    home = mkdtempSync(path.join(tmpdir(), 'kestrimon-confinement-e2e-'));
    data = path.join(home, '.kestrimon');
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
        const lines = logText().split('\n').filter(Boolean).slice(-80);
        console.log(`# --- program log (last ${lines.length} lines)\n${lines.map((l) => `# ${l}`).join('\n')}`);
        console.log(`# --- stand-in output\n${(standin?.output() ?? '').split('\n').map((l) => `# ${l}`).join('\n')}`);
      }
    } finally {
      if (standin) await standin.stop();
      if (home) {
        for (const pid of programPids(home)) try { process.kill(pid, 'SIGKILL'); } catch {}
        removeTree(home);
      }
    }
  });

  test('a new user logs in by typing the phone number and the printed code', async () => {
    // On a busy machine the gateway can start too slowly for the gate; a person then presses
    // "重新启动", and so does this test (twice at most).
    let retries = 0;
    await waitFor(async () => {
      const t = await bodyText(session);
      if (!t.includes('登录账号') && t.includes('重新启动') && retries < 2) {
        retries += 1;
        await click(session, await findButton(session, '重新启动'));
      }
      return t;
    }, (t) => t.includes('登录账号'), { timeoutMs: 300000, intervalMs: 500, what: 'the login screen' });
    await typeInto(session, await findCss(session, 'input[name="phone"]'), PHONE);
    await click(session, await findButton(session, '获取验证码'));
    const code = await waitFor(() => standin.smsCode(PHONE), (c) => typeof c === 'string', { what: 'the stand-in to send a code' });
    await typeInto(session, await findCss(session, 'input[name="code"]'), code);
    await click(session, await findButton(session, '登录'));
    await findCss(session, '[data-testid="main-layout"] [data-testid="sidebar"]', { timeoutMs: 60000 });
  });

  test('the device is registered under the program version', async () => {
    const device = await waitFor(() => session.execute("return JSON.parse(localStorage.getItem('currentDevice') || 'null')"),
      (d) => d && Number.isInteger(d.id), { what: 'the device record' });
    assert.equal(device.client_version, '0.2.34');
    assert.deepEqual(await session.executeAsync(inPage("return await bridge.host('app.version');")), { ok: true, value: '0.2.34' });
  });

  test('the login token is stored only in a private folder of the data folder', async () => {
    const token = await session.execute("return localStorage.getItem('token')");
    assert.ok(typeof token === 'string' && token.length >= 16, 'the page holds a login token');
    const webview = path.join(data, 'webview');
    // The web engine writes its storage a little after the page: wait until it is on disk.
    await waitFor(() => filesHolding(webview, token), (f) => f.length > 0, { timeoutMs: 60000, intervalMs: 500,
      what: 'the page storage with the token in the data folder' });
    assert.equal(statSync(webview).mode & 0o777, 0o700);
    assert.equal(statSync(data).mode & 0o777, 0o700);
    for (const shared of ['data', 'cache', 'config']) {
      assert.deepEqual(filesHolding(path.join(home, shared), token), [], `nothing under $XDG_${shared.toUpperCase()}_HOME holds the token`);
    }
    // Outside the data folder, nowhere in the home folder.
    const elsewhere = filesHolding(home, token).filter((f) => !f.startsWith(data + path.sep));
    assert.deepEqual(elsewhere, []);
  });

  test('revealing a file works only inside the places the page may show', async () => {
    const cases = ['/etc/hostname', path.join(data, 'kestrimon.json'), path.join(data, 'logs'), path.join(home, 'missing.txt'), 'relative.txt'];
    for (const file of cases) {
      const r = await session.executeAsync(inPage(`return await bridge.host('opener.reveal_item_in_dir', {path: ${JSON.stringify(file)}});`));
      assert.deepEqual(r, { ok: false, error: 'the path does not exist or is outside the folders the page may show' }, file);
    }
  });

  test('a page script cannot take the window to an empty page', async () => {
    for (const script of ["location.href = 'about:blank'", "location.replace('about:blank')"]) {
      const refusals = () => logText().split('refused a navigation away from the embedded page').length - 1;
      const before = refusals();
      await session.execute(`window.__stays = 'here'; ${script};`);
      await waitFor(refusals, (n) => n > before, { what: `the program to refuse ${script}` });
      assert.ok((await session.url()).startsWith(PAGE), `the window still shows the page after ${script}`);
      assert.equal(await session.execute('return window.__stays'), 'here');
    }
    // The page still works: a person can still move between its screens.
    await click(session, await findCss(session, '[data-testid="user-button"]'));
    await waitFor(() => bodyText(session), (t) => t.includes('设置中心'), { what: 'the settings screen' });
    allPassed = true;
  });
});
