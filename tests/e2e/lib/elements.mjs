// WebDriver element commands for a Session of ./webdriver.mjs: find elements by CSS or by their
// text, type into them and click them as a person would.
//
//   const phone = await findCss(session, 'input[name="phone"]');
//   await typeInto(session, phone, '13800138000');
//   await click(session, await findButton(session, '获取验证码'));
import { waitFor } from './webdriver.mjs';

const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';

function elementId(value) {
  const id = value && value[ELEMENT_KEY];
  if (!id) throw new Error(`not an element reference: ${JSON.stringify(value)}`);
  return id;
}

async function findOnce(session, using, value) {
  return elementId(await session.cmd('POST', '/element', { using, value }));
}

// The first element matching `css`, waiting up to timeoutMs for it to appear.
export function findCss(session, css, { timeoutMs = 30000 } = {}) {
  return waitFor(() => findOnce(session, 'css selector', css), (v) => !!v, { timeoutMs, what: `an element "${css}"` });
}

// A button whose trimmed text is exactly `text`.
export function findButton(session, text, { timeoutMs = 30000 } = {}) {
  if (text.includes('"')) throw new Error('button texts with double quotes are not supported');
  const xpath = `//button[normalize-space(.)="${text}"]`;
  return waitFor(() => findOnce(session, 'xpath', xpath), (v) => !!v, { timeoutMs, what: `a button "${text}"` });
}

export function click(session, id) {
  return session.cmd('POST', `/element/${id}/click`, {});
}

export async function typeInto(session, id, text, { clear = true } = {}) {
  if (clear) await session.cmd('POST', `/element/${id}/clear`, {});
  return session.cmd('POST', `/element/${id}/value`, { text });
}

export function elementText(session, id) {
  return session.cmd('GET', `/element/${id}/text`);
}

export function isEnabled(session, id) {
  return session.cmd('GET', `/element/${id}/enabled`);
}
