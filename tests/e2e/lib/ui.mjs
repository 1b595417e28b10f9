// Driving the page as a person does, through WebDriver element commands: find, click, type (keys
// go through the real input path), read text. Built on a Session of webdriver.mjs.
//
// A target is a CSS selector, or button(text) for the button whose trimmed text is exactly `text`:
//
//   await type(session, 'input[name="phone"]', '13800138000');
//   await click(session, button('获取验证码'));
//   await waitForElement(session, '[data-testid="main-layout"]', { timeoutMs: 60000 });
import { waitFor } from './webdriver.mjs';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
export const KEYS = { enter: '\uE007', backspace: '\uE003', escape: '\uE00C' };

export function button(text) {
  if (text.includes('"')) throw new Error('button texts with double quotes are not supported');
  return { using: 'xpath', value: `//button[normalize-space(.)="${text}"]`, what: `a button "${text}"` };
}

function locate(target) {
  return typeof target === 'string' ? { using: 'css selector', value: target, what: target } : target;
}

// The first element matching `target`, without waiting (an error when there is none).
export async function find(session, target) {
  const { using, value } = locate(target);
  const found = await session.cmd('POST', '/element', { using, value });
  return found[ELEMENT];
}

export async function findAll(session, target) {
  const { using, value } = locate(target);
  const found = await session.cmd('POST', '/elements', { using, value });
  return found.map((e) => e[ELEMENT]);
}

// Waits until an element matching `target` exists (and, with `text`, its text contains it); its id.
export async function waitForElement(session, target, { text, timeoutMs = 30000 } = {}) {
  try {
    return await waitForElementOnce(session, target, { text, timeoutMs });
  } catch (e) {
    // What the page showed instead makes the failure readable.
    const shown = await bodyText(session).catch(() => '');
    e.message += `\n--- page text (end) ---\n${String(shown).slice(-1500)}`;
    throw e;
  }
}

async function waitForElementOnce(session, target, { text, timeoutMs }) {
  return waitFor(async () => {
    const ids = await findAll(session, target);
    for (const id of ids) {
      if (text === undefined) return id;
      const t = await session.cmd('GET', `/element/${id}/text`);
      if (t.includes(text)) return id;
    }
    return null;
  }, (v) => !!v, { timeoutMs, intervalMs: 100, what: `${locate(target).what}${text === undefined ? '' : ` with "${text}"`}` });
}

export async function click(session, target, options) {
  const id = await waitForElement(session, target, options);
  await session.cmd('POST', `/element/${id}/click`, {});
  return id;
}

// Types `text` into the element (after emptying it with `clear`); its id.
export async function type(session, target, text, { clear = false } = {}) {
  const id = await waitForElement(session, target);
  if (clear) await session.cmd('POST', `/element/${id}/clear`, {});
  await session.cmd('POST', `/element/${id}/value`, { text });
  return id;
}

export async function text(session, target) {
  const id = await find(session, target);
  return session.cmd('GET', `/element/${id}/text`);
}

export function bodyText(session) {
  return session.execute('return document.body.innerText');
}

// Waits until the page's text contains `needle`; that text.
export function waitForText(session, needle, { timeoutMs = 30000 } = {}) {
  return waitFor(() => bodyText(session), (t) => t.includes(needle), { timeoutMs, intervalMs: 200, what: `the text "${needle}"` });
}

// A script body that awaits `body` in the page (with `bridge` = the host bridge) and reports
// {ok, value} or {ok: false, error}; for session.executeAsync.
export function inPage(body) {
  return `const done = arguments[arguments.length - 1];
    const bridge = window.__KESTRIMON__;
    (async () => { ${body} })().then((value) => done({ ok: true, value }), (e) => done({ ok: false, error: String(e && e.message || e) }));`;
}
