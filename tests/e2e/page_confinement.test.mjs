// What the page keeps and may reach, in the real window with the real gateway and the local
// stand-in service: after a login the page's storage (with the login token) lies only in a private
// folder of the data folder, the device is registered under the program's real version, and a page
// script can neither reveal files outside the places the page may show nor take the window to an
// empty page.
//
// Environment: KESTRIMON_BINARY, the built program (with node/ and openclaw/ beside it). The page
// must keep its loopback base addresses (no VITE_API_BASE_URL / VITE_WS_BASE_URL at build time).
import assert from 'node:assert/strict';
import { lstatSync, readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startStandin } from './lib/standin.mjs';
import { bodyText, click, inPage } from './lib/ui.mjs';
import { waitFor } from './lib/webdriver.mjs';
import { logIn, openWindow, passStartupGate, printTail, windowSuite } from './lib/window.mjs';

const { binary, skip } = windowSuite('page confinement');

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
  let win;
  let session;
  let home;
  let data;
  let allPassed = false;

  const logText = () => win.log();
  // The program's log and the stand-in's output tell why the window did not get where the test expected.
  const reportFailure = () => {
    win.printLog();
    printTail('stand-in output', standin.output());
  };

  before(async () => {
    standin = await startStandin({ port: 18080 });
    win = await openWindow({ binary, name: 'confinement' });
    ({ session, home, data } = win);
  });

  after(async () => {
    try {
      if (win) await win.close({ report: () => allPassed || reportFailure() });
    } finally {
      if (standin) await standin.stop();
    }
  });

  test('a new user logs in by typing the phone number and the printed code', async () => {
    await passStartupGate(session, { log: logText });
    await logIn(session, { phone: PHONE, code: () => standin.smsCode(PHONE) });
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
    await click(session, '[data-testid="user-button"]');
    await waitFor(() => bodyText(session), (t) => t.includes('设置中心'), { what: 'the settings screen' });
    allPassed = true;
  });
});
