// End-to-end smoke test of the desktop host: the real GTK window of tests/host/host_smoke, driven
// through WebKitWebDriver under a private Xvfb display.
//
// Environment: HOST_SMOKE_BINARY, the built host_smoke program; HOST_FIXTURES, tests/host/fixtures.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { inPage } from './lib/ui.mjs';
import { findXWindow, isolatedHomeEnv, killProcessesOfHome, missingTools, processAlive, removeTree, startDisplay, startDriver, waitFor } from './lib/webdriver.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = process.env.HOST_SMOKE_BINARY;
const fixtures = process.env.HOST_FIXTURES;
const missing = missingTools();
const skip = missing.length ? `missing tools: ${missing.join(', ')}` : false;
if (skip) console.log(`# host smoke e2e skipped: ${skip}`);

const PAGE_TITLE = 'Kestrimon Smoke';

describe('host smoke', { skip }, () => {
  let display;
  let root;

  before(async () => {
    assert.ok(binary && existsSync(binary), `HOST_SMOKE_BINARY must name the built host_smoke (got ${binary})`);
    root = mkdtempSync(path.join(tmpdir(), 'kestrimon-host-e2e-'));
    display = await startDisplay();
  });

  after(async () => {
    if (display) await display.stop();
    if (root) {
      // The web processes of a program that has just ended may still write into its caches.
      for (const name of readdirSync(root)) killProcessesOfHome(path.join(root, name));
      removeTree(root);
    }
  });

  // One program run: its own home, data folders and run-event log.
  function programEnv(home) {
    return {
      ...isolatedHomeEnv(home, display),
      HOST_SMOKE_EVENTS: path.join(home, 'events.log'),
      // Sanitizer builds: the desktop libraries' own leaks at exit are not ours.
      LSAN_OPTIONS: process.env.LSAN_OPTIONS || `suppressions=${path.join(here, 'lsan.supp')}:print_suppressions=0`,
    };
  }

  function eventLines(home) {
    const file = path.join(home, 'events.log');
    return existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean) : [];
  }

  async function launch(name, extraEnv = {}) {
    const home = path.join(root, name);
    const driver = await startDriver({ env: { ...programEnv(home), ...extraEnv } });
    const lines = () => eventLines(home);
    let session;
    let pid;
    try {
      session = await driver.newSession({ binary, args: ['--automation'] });
      await session.setScriptTimeout(20000);
      pid = Number((lines().find((l) => l.startsWith('pid ')) || 'pid 0').slice(4));
      assert.ok(pid > 0, 'host_smoke logs its pid');
    } catch (e) {
      const log = driver.log();
      if (session) await session.quit();
      await driver.stop();
      throw new Error(`${e.message}\n${log}`);
    }
    const run = async (body) => session.executeAsync(inPage(body));
    const ended = async () => {
      await waitFor(() => !processAlive(pid) && lines().some((l) => l.startsWith('end ')), (v) => v,
        { what: 'host_smoke to end' });
      return lines().filter((l) => !l.startsWith('pid '));
    };
    const stop = async () => {
      await session.quit();
      await driver.stop();
    };
    return { home, session, run, ended, stop, pid };
  }

  test('the page runs in a 1010x900 window, and the bridge answers', async () => {
    const p = await launch('bridge');
    try {
      await waitFor(() => p.session.title(), (t) => t === PAGE_TITLE, { what: 'the page title' });
      const status = await waitFor(() => p.session.execute("return document.getElementById('status').textContent"),
        (s) => s !== 'starting', { what: 'the page script' });
      assert.equal(status, 'ready');

      const win = findXWindow(display.display, display.xauthority, PAGE_TITLE);
      if (win) {
        assert.deepEqual([win.width, win.height], [1010, 900]);
        assert.deepEqual([win.x, win.y], [(1920 - 1010) / 2, (1080 - 900) / 2], 'centred on the 1920x1080 screen');
      } else {
        console.log('# xwininfo is missing: the window size is not checked');
      }

      // Commands: results arrive exactly as sent (keys such as __proto__ included), also when
      // they are answered from another thread; unknown commands and failures reject with text.
      const sent = '{"__proto__":{"x":1},"a":1,"arr":[1,"二",null],"s":"文字\\u2028"}';
      assert.deepEqual(await p.run(`return JSON.stringify(await bridge.invoke('echo', JSON.parse(${JSON.stringify(sent)})));`),
        { ok: true, value: JSON.stringify(JSON.parse(sent)) });
      assert.deepEqual(await p.run("return await bridge.invoke('echo_later', {n: 7});"), { ok: true, value: { n: 7 } });
      assert.deepEqual(await p.run("return await bridge.invoke('echo');"), { ok: true, value: {} });
      assert.deepEqual(await p.run("return await bridge.invoke('nope', {});"), { ok: false, error: 'Command nope not found' });
      assert.deepEqual(await p.run("return await bridge.invoke('fail');"), { ok: false, error: 'boom' });

      // Host operations outside the capability are refused; the opener refuses other schemes.
      assert.deepEqual(await p.run("return await bridge.host('app.version');"), { ok: true, value: '0.2.34' });
      assert.deepEqual(await p.run("return await bridge.host('opener.open_path', {path: '/etc/hostname'});"),
        { ok: false, error: 'host operation opener.open_path is not allowed by capability main-capability' });
      const opened = await p.run("return await bridge.host('opener.open_url', {url: 'file:///etc/passwd'});");
      assert.equal(opened.ok, false);
      assert.match(opened.error, /only http, https, mailto and tel links are opened/);

      // Events from a back-end thread reach listeners as {event, payload} until they unlisten.
      const events = await p.run(`
        const got = [];
        const unlisten = await bridge.listen('smoke-event', (e) => got.push(e));
        await bridge.invoke('emit', {event: 'smoke-event', payload: {k: 'v'}});
        await bridge.invoke('emit', {event: 'other-event', payload: 1});
        await unlisten();
        await bridge.invoke('emit', {event: 'smoke-event', payload: 'late'});
        return got;`);
      assert.deepEqual(events, { ok: true, value: [{ event: 'smoke-event', payload: { k: 'v' } }] });

      // The asset protocol serves files inside the scope only.
      const inside = path.join(p.home, 'tmp', 'pics', 'a b.txt');
      mkdirSync(path.dirname(inside), { recursive: true });
      writeFileSync(inside, 'inside scope');
      const outside = path.join(root, 'outside.txt');
      writeFileSync(outside, 'secret');
      const fetchText = (file) => p.run(`
        const r = await fetch(bridge.convertFileSrc(${JSON.stringify(file)}));
        return r.status + ' ' + (r.ok ? await r.text() : '');`);
      assert.deepEqual(await fetchText(inside), { ok: true, value: '200 inside scope' });
      assert.deepEqual(await fetchText(outside), { ok: true, value: '403 ' });
      assert.deepEqual(await fetchText(path.join(p.home, 'missing.txt')), { ok: true, value: '404 ' });

      // Closing the window through the page ends the program with the run events in order.
      // The window may go before WebDriver has read the script's answer: only the end counts.
      await p.run("return await bridge.host('window.close');").catch(() => {});
      assert.deepEqual(await p.ended(), ['setup', 'WindowCloseRequested main', 'ExitRequested', 'Exit', 'end 0']);
    } finally {
      await p.stop();
    }
  });

  test('a page that listens for close requests decides when the window goes', async () => {
    const p = await launch('close-listener');
    try {
      await waitFor(() => p.session.title(), (t) => t === PAGE_TITLE, { what: 'the page title' });
      const first = await p.run(`
        const got = [];
        await bridge.listen('window:close-requested', (e) => got.push(e));
        await bridge.host('window.close');
        await bridge.invoke('echo');
        await new Promise((resolve) => { const tick = () => got.length ? resolve() : setTimeout(tick, 20); tick(); });
        return got;`);
      assert.deepEqual(first, { ok: true, value: [{ event: 'window:close-requested', payload: { label: 'main' } }] });
      assert.ok(processAlive(p.pid), 'the window stays open while the page decides');
      assert.deepEqual(await p.run("return await bridge.invoke('echo', {still: 'open'});"), { ok: true, value: { still: 'open' } });

      // The window goes while the script waits: WebDriver's answer does not matter.
      await p.run("await bridge.host('window.destroy');").catch(() => {});
      assert.deepEqual(await p.ended(), ['setup', 'WindowCloseRequested main', 'ExitRequested', 'Exit', 'end 0']);
    } finally {
      await p.stop();
    }
  });

  test('closing the window through WebDriver ends the program', async () => {
    const p = await launch('webdriver-close');
    try {
      await waitFor(() => p.session.title(), (t) => t === PAGE_TITLE, { what: 'the page title' });
      await p.session.closeWindow().catch(() => {});
      assert.deepEqual(await p.ended(), ['setup', 'WindowCloseRequested main', 'ExitRequested', 'Exit', 'end 0']);
    } finally {
      await p.stop();
    }
  });
  test('updates are checked, downloaded with progress and verified, then not installed here', async () => {
    assert.ok(fixtures && existsSync(fixtures), `HOST_FIXTURES must name tests/host/fixtures (got ${fixtures})`);
    const pkg = readFileSync(path.join(fixtures, 'package.bin'));
    const sig = readFileSync(path.join(fixtures, 'package.bin.prehashed.minisig')).toString('base64');
    const server = createServer((req, res) => {
      const base = `http://127.0.0.1:${server.address().port}`;
      if (req.url === '/update.json') {
        res.setHeader('content-type', 'application/json');
        res.end(JSON.stringify({ version: '0.3.0', notes: 'notes', pub_date: '2026-05-01T00:00:00Z',
          platforms: { 'linux-x86_64': { url: `${base}/pkg.bin`, signature: sig },
            'linux-aarch64': { url: `${base}/pkg.bin`, signature: sig } } }));
      } else if (req.url === '/pkg.bin') {
        res.end(pkg);
      } else {
        res.statusCode = 404;
        res.end();
      }
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const p = await launch('updater', {
      HOST_SMOKE_UPDATE_URL: `http://127.0.0.1:${server.address().port}/update.json`,
      HOST_SMOKE_PUBKEY: readFileSync(path.join(fixtures, 'key.pub')).toString('base64'),
    });
    try {
      await waitFor(() => p.session.title(), (t) => t === PAGE_TITLE, { what: 'the page title' });
      const result = await p.run(`
        const progress = [];
        await bridge.listen('updater:download-progress', (e) => progress.push(e.payload));
        const update = await bridge.host('updater.check');
        let installError = null;
        try { await bridge.host('updater.download_and_install'); } catch (e) { installError = String(e); }
        const total = progress.filter((e) => e.event === 'Progress').reduce((n, e) => n + e.data.chunkLength, 0);
        return { update, installError, first: progress[0], last: progress[progress.length - 1], total };`);
      assert.deepEqual(result, { ok: true, value: {
        update: { version: '0.3.0', currentVersion: '0.2.34', date: '2026-05-01T00:00:00Z', body: 'notes' },
        installError: 'Installing updates is not supported on this platform; please download the new version manually',
        first: { event: 'Started', data: { contentLength: pkg.length } },
        last: { event: 'Finished' },
        total: pkg.length,
      } });
    } finally {
      await p.stop();
      server.close();
    }
  });

  test('a requested restart starts the program again in place', async () => {
    const home = path.join(root, 'restart');
    const env = { ...process.env, ...programEnv(home), HOST_SMOKE_RESTART_ONCE: path.join(home, 'restarted') };
    const child = spawn(binary, [], { env, stdio: 'ignore' });
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
    try {
      await waitFor(() => eventLines(home).filter((l) => l === 'setup').length, (n) => n === 2,
        { what: 'the restarted program to run' });
      child.kill('SIGTERM');
      assert.deepEqual(await exited, { code: 0, signal: null });
      const pid = `pid ${child.pid}`;
      assert.deepEqual(eventLines(home), [pid, 'setup', 'ExitRequested', 'Exit', pid, 'setup', 'ExitRequested', 'Exit', 'end 0']);
    } finally {
      child.kill('SIGKILL');
    }
  });
});
