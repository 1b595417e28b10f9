// The real program in its window under Xvfb, for the window suites: the suite's skip rule, a fresh
// home with the data folder, the display, WebKitWebDriver and the session; the start-up gate and
// the login as a person goes through them; the program's own log; and the clean-up.
//
//   const { binary, skip } = windowSuite('chat');
//   const win = await openWindow({ binary, name: 'chat', env: { ... } });
//   await passStartupGate(win.session, { log: win.log });
//   await logIn(win.session, { phone, code: () => standin.smsCode(phone) });
//   ...
//   await win.close();
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { bodyText, button, click, type, waitForElement } from './ui.mjs';
import { isolatedHomeEnv, killProcessesOfHome, missingTools, removeTree, startDisplay, startDriver, waitFor } from './webdriver.mjs';

// The built program (KESTRIMON_BINARY) and why the suite is skipped (false when it runs).
export function windowSuite(name) {
  const missing = missingTools();
  const skip = missing.length ? `missing tools: ${missing.join(', ')}` : false;
  if (skip) console.log(`# ${name} e2e skipped: ${skip}`);
  return { binary: process.env.KESTRIMON_BINARY, skip };
}

// The program's log files in `data`, oldest first: [{ name, text }].
function logFiles(data) {
  const logs = path.join(data, 'logs');
  return existsSync(logs)
    ? readdirSync(logs).filter((f) => f.endsWith('.log')).sort().map((name) => ({ name, text: readFileSync(path.join(logs, name), 'utf8') }))
    : [];
}

// Prints the last `lines` lines of `text` (a log, a stand-in's output) under `title`, as comments
// of the test report.
export function printTail(title, text, lines = Infinity) {
  const tail = text.split('\n').filter(Boolean).slice(-lines);
  console.log(`# --- ${title} (last ${tail.length} lines)\n${tail.map((l) => `# ${l}`).join('\n')}`);
}

// Starts the program in a window with a home of its own (HOME/.kestrimon is its data folder).
// Options: name (of the temp home), env (added to the program's), scriptTimeoutMs, prepare(data)
// (runs before the program starts).
export async function openWindow({ binary, name, env = {}, scriptTimeoutMs = 60000, prepare } = {}) {
  assert.ok(binary && existsSync(binary), `KESTRIMON_BINARY must name the built program (got ${binary})`);
  const home = mkdtempSync(path.join(tmpdir(), `kestrimon-${name}-e2e-`));
  const data = path.join(home, '.kestrimon');
  const win = {
    home,
    data,
    // The program's whole log so far.
    log: () => logFiles(data).map((f) => f.text).join(''),
    // Prints the last `lines` lines of each log file, for a failure's report.
    printLog(lines = 80) {
      for (const f of logFiles(data)) printTail(f.name, f.text, lines);
    },
    // Ends the session, the driver, the display and every process of the home, runs `report`
    // (the program's log is complete then), and removes the home (kept with KESTRIMON_E2E_KEEP or
    // KESTRIMON_KEEP_E2E_HOME set, for a look afterwards).
    async close({ report } = {}) {
      if (win.session) await win.session.quit();
      if (win.driver) await win.driver.stop();
      if (win.display) await win.display.stop();
      killProcessesOfHome(home);
      if (report) report();
      if (process.env.KESTRIMON_E2E_KEEP || process.env.KESTRIMON_KEEP_E2E_HOME) {
        console.log(`# kept ${home}`);
        return;
      }
      try {
        removeTree(home);
      } catch (error) {
        console.log(`# left ${home} behind: ${error.message}`);
      }
    },
  };
  try {
    if (prepare) prepare(data);
    win.display = await startDisplay();
    win.env = { ...isolatedHomeEnv(home, win.display), ...env };
    win.driver = await startDriver({ env: win.env });
    win.session = await win.driver.newSession({ binary, args: ['--automation'] });
    await win.session.setScriptTimeout(scriptTimeoutMs);
    return win;
  } catch (error) {
    error.message += `\n--- program log (end) ---\n${win.log().split('\n').slice(-40).join('\n')}`;
    await win.close();
    throw error;
  }
}

// Waits until the start-up gate leads to the login screen. On a loaded machine the gateway can
// start too slowly for the gate; a person then presses "重新启动", and so does this (`retries`
// times at most). A failure carries the page's text and, with `log`, the program's log.
export async function passStartupGate(session, { retries = 2, timeoutMs = 300000, log } = {}) {
  try {
    await waitFor(async () => {
      const shown = await bodyText(session);
      if (shown.includes('登录账号')) return true;
      if (shown.includes('重新启动') && retries > 0) {
        retries -= 1;
        console.log(`# the start-up gate stopped (${shown.split('\n').filter((l) => /失败|超时/.test(l)).join('; ')}); pressing 重新启动`);
        await click(session, button('重新启动'));
        await waitFor(() => bodyText(session), (t) => !t.includes('重新启动'), { timeoutMs: 10000, what: 'the gate to run again' });
      }
      return false;
    }, (v) => v, { timeoutMs, intervalMs: 500, what: 'the login screen' });
  } catch (error) {
    const shown = await bodyText(session).catch(() => '');
    error.message += `\n--- page text ---\n${shown}`;
    if (log) error.message += `\n--- program log (end) ---\n${log().split('\n').slice(-40).join('\n')}`;
    throw error;
  }
}

// Logs in on the login screen as a person does: the phone number, "获取验证码", the code (a text,
// or a function that finds the code sent), "登录"; waits for the main layout.
export async function logIn(session, { phone, code }) {
  await type(session, 'input[name="phone"]', phone, { clear: true });
  await click(session, button('获取验证码'));
  const typed = typeof code === 'function'
    ? await waitFor(code, (c) => typeof c === 'string', { what: 'the code to be sent' })
    : code;
  await type(session, 'input[name="code"]', typed, { clear: true });
  await click(session, button('登录'));
  await waitForElement(session, '[data-testid="main-layout"] [data-testid="sidebar"]', { timeoutMs: 60000 });
}
