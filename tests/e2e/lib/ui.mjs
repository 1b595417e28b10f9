// Driving the page as a person does, through WebDriver element commands: find by CSS, click, type
// (keys go through the real input path), read text. Built on a Session of webdriver.mjs.
import { waitFor } from './webdriver.mjs';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
export const KEYS = { enter: '\uE007', backspace: '\uE003', escape: '\uE00C' };

export async function find(session, css) {
  const found = await session.cmd('POST', '/element', { using: 'css selector', value: css });
  return found[ELEMENT];
}

export async function findAll(session, css) {
  const found = await session.cmd('POST', '/elements', { using: 'css selector', value: css });
  return found.map((e) => e[ELEMENT]);
}

// Waits until an element matching `css` exists (and, with `text`, its text contains it); its id.
export async function waitForElement(session, css, { text, timeoutMs = 30000 } = {}) {
  try {
    return await waitForElementOnce(session, css, { text, timeoutMs });
  } catch (e) {
    // What the page showed instead makes the failure readable.
    const shown = await session.execute('return document.body.innerText').catch(() => '');
    e.message += `\n--- page text (end) ---\n${String(shown).slice(-1500)}`;
    throw e;
  }
}

async function waitForElementOnce(session, css, { text, timeoutMs }) {
  return waitFor(async () => {
    const ids = await findAll(session, css);
    for (const id of ids) {
      if (text === undefined) return id;
      const t = await session.cmd('GET', `/element/${id}/text`);
      if (t.includes(text)) return id;
    }
    return null;
  }, (v) => !!v, { timeoutMs, intervalMs: 100, what: `${css}${text === undefined ? '' : ` with "${text}"`}` });
}

export async function click(session, css, options) {
  const id = await waitForElement(session, css, options);
  await session.cmd('POST', `/element/${id}/click`, {});
  return id;
}

export async function type(session, css, text) {
  const id = await waitForElement(session, css);
  await session.cmd('POST', `/element/${id}/value`, { text });
  return id;
}

export async function clear(session, css) {
  const id = await waitForElement(session, css);
  await session.cmd('POST', `/element/${id}/clear`, {});
}

export async function text(session, css) {
  const id = await find(session, css);
  return session.cmd('GET', `/element/${id}/text`);
}

export async function enabled(session, css) {
  const id = await find(session, css);
  return session.cmd('GET', `/element/${id}/enabled`);
}

export function bodyText(session) {
  return session.execute('return document.body.innerText');
}

// A script body that awaits `body` in the page (with `bridge` = the host bridge) and reports
// {ok, value} or {ok: false, error}.
export function inPage(body) {
  return `const done = arguments[arguments.length - 1];
    const bridge = window.__KESTRIMON__;
    (async () => { ${body} })().then((value) => done({ ok: true, value }), (e) => done({ ok: false, error: String(e && e.message || e) }));`;
}
