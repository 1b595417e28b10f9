// The real program in a real window under Xvfb, driven through WebKitWebDriver, with its real
// gateway beside it: the title, the bridge, the capability, the start-up gate reaching the login
// screen, and the exit clean-up when the window closes.
//
// Environment: KESTRIMON_BINARY, the built program (with node/ and openclaw/ beside it).
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { inPage } from './lib/ui.mjs';
import { processAlive, programPids, waitFor } from './lib/webdriver.mjs';
import { openWindow, windowSuite } from './lib/window.mjs';

const { binary, skip } = windowSuite('app');

// Every live process whose environment carries `marker` as OPENCLAW_MANAGED_MARKER.
function processesWithMarker(marker) {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const env = readFileSync(`/proc/${name}/environ`, 'utf8').split('\0');
      if (env.includes(`OPENCLAW_MANAGED_MARKER=${marker}`) && processAlive(Number(name))) out.push(Number(name));
    } catch {}
  }
  return out;
}

describe('the program in its window', { skip }, () => {
  let win;
  let session;
  let home;

  before(async () => {
    win = await openWindow({ binary, name: 'app' });
    ({ session, home } = win);
  });

  after(async () => {
    if (win) await win.close();
  });

  test('the window takes the product name and the bridge answers', async () => {
    // Everything the page shows from now on is recorded, so the gate's rows can be checked later.
    await session.execute(`
      window.__seen = new Set();
      const note = () => { for (const line of document.body.innerText.split('\\n')) if (line.trim()) window.__seen.add(line.trim()); };
      note();
      new MutationObserver(note).observe(document.body, { childList: true, subtree: true, characterData: true });`);
    await waitFor(() => session.title(), (t) => t === 'Kestrimon', { what: 'the title "Kestrimon"' });
    const serial = await session.executeAsync(inPage("return await bridge.invoke('get_device_serial');"));
    assert.equal(serial.ok, true, serial.error);
    assert.match(serial.value, /\S/);
    const nope = await session.executeAsync(inPage("return await bridge.invoke('nope');"));
    assert.deepEqual(nope, { ok: false, error: 'Command nope not found' });
    const version = await session.executeAsync(inPage("return await bridge.host('app.version');"));
    assert.deepEqual(version, { ok: true, value: '0.2.34' });
  });

  test('the start-up gate shows its steps with the real gateway and reaches the login screen', async () => {
    await waitFor(() => session.execute('return document.body.innerText'), (t) => t.includes('登录账号'),
      { timeoutMs: 180000, intervalMs: 250, what: 'the login screen' });
    const seen = await session.execute('return Array.from(window.__seen)');
    for (const step of ['OpenClaw 运行时检查通过', 'OpenClaw 配置已就绪', 'OpenClaw 进程已启动', 'OpenClaw 网关已就绪',
      'OpenClaw 内部权限链路已校验', '连接 OpenClaw 网关']) {
      assert.ok(seen.some((line) => line.includes(step)), `the gate showed "${step}" (saw: ${seen.join(' | ')})`);
    }
    const status = await session.executeAsync(inPage("return await bridge.invoke('get_openclaw_startup_status');"));
    assert.deepEqual(status, { ok: true, value: 'Ready' });
  });

  test('closing the window ends the program and its gateway, with the clean-up logged', async () => {
    const data = path.join(home, '.kestrimon');
    const record = JSON.parse(readFileSync(path.join(data, 'openclaw-gateway.pid.json'), 'utf8'));
    assert.ok(processAlive(record.pid), 'the gateway runs while the window is open');
    const pids = programPids(home);
    assert.ok(pids.length >= 1, 'the program runs');
    await session.closeWindow().catch(() => {});
    await waitFor(() => programPids(home).length === 0, (v) => v, { timeoutMs: 30000, what: 'the program to end' });
    await waitFor(() => processesWithMarker(record.marker).length === 0, (v) => v, { timeoutMs: 10000, what: 'the gateway to end' });
    assert.equal(existsSync(path.join(data, 'openclaw-gateway.pid.json')), false, 'no pid file is left behind');
    const logs = win.log();
    assert.match(logs, /\[INFO\] \[App\] window-close-requested: cleaning up OpenClaw\.\.\./);
    assert.match(logs, /\[INFO\] \[App\] window-close-requested: stopping OpenClaw manager-owned process/);
    assert.match(logs, /\[App\] exit(-requested)?: OpenClaw cleanup already handled, skip/);
    win.session = null;
  });
});
