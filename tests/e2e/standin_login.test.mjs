// A new user in the real window, with the real gateway and the local stand-in service on its
// loopback port: start, pass the start-up gate, log in with the code the stand-in printed, land in
// the main layout with the official model the stand-in handed out, see the official account's code
// and chat; then the service restarts (a new model key), the page says the login ended, and a new
// login gives the official model the new key.
//
// Environment: KESTRIMON_BINARY, the built program (with node/ and openclaw/ beside it). The page
// must keep its loopback base addresses (no VITE_API_BASE_URL / VITE_WS_BASE_URL at build time).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { startStandin } from './lib/standin.mjs';
import { button, click, inPage, text, type, waitForElement } from './lib/ui.mjs';
import { waitFor } from './lib/webdriver.mjs';
import { openWindow, printTail, windowSuite } from './lib/window.mjs';

const { binary, skip } = windowSuite('stand-in login');

const PHONE = '13812345678';

describe('a new user logs in against the local stand-in', { skip }, () => {
  let standin;
  let win;
  let session;
  let passed = 0;
  let firstKey = null;
  let allPassed = false;

  before(async () => {
    standin = await startStandin({ port: 18080 });
    win = await openWindow({ binary, name: 'standin' });
    ({ session } = win);
  });

  after(async () => {
    try {
      // The program's own log tells why the window did not get where the test expected.
      if (win) await win.close({ report: () => allPassed || (win.printLog(), printTail('stand-in output', standin.output())) });
    } finally {
      if (standin) await standin.stop();
    }
  });

  test('the start-up gate leads to the login screen', async () => {
    // On a busy machine the gateway can start too slowly for the gate; a person then
    // presses "重新启动", and so does this test (twice at most).
    let retries = 0;
    await waitFor(async () => {
      const t = await session.execute('return document.body.innerText');
      if (!t.includes('登录账号') && t.includes('重新启动') && retries < 2) {
        retries += 1;
        console.log(`# the start-up gate stopped (${t.split('\n').filter((l) => /失败|超时/.test(l)).join('; ')}); pressing 重新启动`);
        await click(session, button('重新启动'));
      }
      return t;
    }, (t) => t.includes('登录账号'), { timeoutMs: 300000, intervalMs: 500, what: 'the login screen' });
    passed += 1;
  });

  test('typing the phone number and the printed code logs in and shows the main layout', async () => {
    await type(session, 'input[name="phone"]', PHONE, { clear: true });
    await click(session, button('获取验证码'));
    const code = await waitFor(() => standin.smsCode(PHONE), (c) => typeof c === 'string', { what: 'the stand-in to send a code' });
    // The code is what a person reads on the stand-in's terminal.
    assert.match(standin.output(), new RegExp(`SMS code for 138\\*\\*\\*\\*5678: ${code}`));
    await type(session, 'input[name="code"]', code, { clear: true });
    await click(session, button('登录'));

    await waitForElement(session, '[data-testid="main-layout"] [data-testid="sidebar"]', { timeoutMs: 60000 });
    // The balance the stand-in keeps for a new account.
    const balance = await waitFor(async () => text(session, '[data-testid="balance"]'),
      (t) => /10/.test(t), { what: 'the balance from the stand-in' });
    assert.match(balance, /10/);
    // This computer was registered as the user's device.
    await waitFor(() => standin.output(), (o) => /device \d+ registered for user \d+/.test(o), { what: 'the device registration' });
    const stored = await session.execute("return JSON.parse(localStorage.getItem('currentDevice') || 'null')");
    assert.ok(stored && Number.isInteger(stored.id), 'the page keeps the device record');
    passed += 1;
  });

  test('the program took the official model the stand-in handed out', async () => {
    const config = await waitFor(async () => {
      const r = await session.executeAsync(inPage("return await bridge.invoke('get_model_config');"));
      assert.equal(r.ok, true, r.error);
      return r.value;
    }, (c) => c && c.model_id === 'standin-chat', { timeoutMs: 30000, what: 'the official model in the model settings' });
    assert.equal(config.provider_key, 'bq');
    assert.equal(config.base_url, `${standin.base}/v1`);
    assert.equal(config.official_provider.base_url, `${standin.base}/v1`);
    assert.deepEqual(config.official_provider.models.map((m) => m.model_id), ['standin-chat', 'standin-chat-mini']);
    assert.match(config.api_key, /^sk-standin-/);
    assert.equal(config.api_key, config.official_provider.api_key);
    firstKey = config.api_key;
    passed += 1;
  });

  test('the official account\'s code is a picture on the screen', async () => {
    await click(session, '[data-menu="control"]');
    await click(session, '[data-channel="wechat"]');
    await click(session, button('获取绑定二维码'));
    await waitForElement(session, '[data-testid="wechat-qr"]');
    const picture = await waitFor(
      () => session.execute('const img = document.querySelector(\'[data-testid="wechat-qr"]\'); return img && img.complete ? { src: img.getAttribute("src"), width: img.naturalWidth } : null'),
      (p) => p !== null, { what: 'the code picture to load or fail' });
    assert.match(picture.src, /^http:\/\/127\.0\.0\.1:18080\/standin\/wxmp-qrcode\/.+\.svg$/);
    assert.ok(picture.width > 0, `the code picture loaded (naturalWidth ${picture.width})`);
    passed += 1;
  });

  // Types `text` into a new chat, sends it, and answers the reply that follows (or the failure shown).
  async function sayInNewChat(text) {
    await click(session, '[data-menu="chat"]');
    await click(session, '[data-testid="new-chat"]');
    const bots = 'document.querySelectorAll(\'[data-testid="chat-message"].from-bot\')';
    const before = await session.execute(`return ${bots}.length`);
    await type(session, '[data-testid="chat-input"]', text);
    await click(session, '[data-testid="send"]');
    return waitFor(
      () => session.execute(`const all = ${bots}; return all.length > ${before} ? all[all.length - 1].innerText : ''`),
      (t) => /本地替身模型|HTTP \d{3}|失败/.test(t), { timeoutMs: 180000, intervalMs: 500, what: 'the model\'s reply' });
  }

  test('a message is answered by the official model', async () => {
    const reply = await sayInNewChat('你好，第一次登录');
    assert.match(reply, /本地替身模型/);
    passed += 1;
  });

  test('after the service restarts the user is told and logs in again; the official model takes the new key', async () => {
    // While the service is away the badge says so.
    await waitFor(async () => text(session, '[data-testid="connection-badge"]'),
      (t) => t === '在线', { timeoutMs: 60000, intervalMs: 500, what: 'the badge to read online' });
    await standin.stop();
    await waitFor(async () => text(session, '[data-testid="connection-badge"]'),
      (t) => t === '离线', { timeoutMs: 60000, intervalMs: 500, what: 'the badge to read offline' });
    // The restarted stand-in forgets every login and hands out a new model key.
    standin = await startStandin({ port: 18080 });
    // The sidebar's next look at the service finds the login gone and says so.
    const notice = await waitFor(async () => {
      const t = await session.execute('return document.body.innerText');
      return t.includes('登录账号') ? t : null;
    }, (t) => t !== null, { timeoutMs: 60000, intervalMs: 500, what: 'the login screen after the restart' });
    assert.match(notice, /登录已失效，请重新登录/);

    await type(session, 'input[name="phone"]', PHONE, { clear: true });
    await click(session, button('获取验证码'));
    const code = await waitFor(() => standin.smsCode(PHONE), (c) => typeof c === 'string', { what: 'the new code' });
    await type(session, 'input[name="code"]', code, { clear: true });
    await click(session, button('登录'));
    await waitForElement(session, '[data-testid="main-layout"] [data-testid="sidebar"]', { timeoutMs: 60000 });

    const config = await waitFor(async () => {
      const r = await session.executeAsync(inPage("return await bridge.invoke('get_model_config');"));
      assert.equal(r.ok, true, r.error);
      return r.value;
    }, (c) => c && c.official_provider && c.official_provider.api_key !== firstKey && c.api_key === c.official_provider.api_key,
    { timeoutMs: 30000, what: 'the official model with the new key' });
    assert.equal(config.provider_key, 'bq');
    assert.equal(config.model_id, 'standin-chat');
    assert.notEqual(config.api_key, firstKey);
    assert.deepEqual(config.custom_models, [], 'the old key did not become a custom model');
    passed += 1;
  });

  // The gateway runs on the configuration it holds in memory and takes a change of its file in only
  // after its file watcher has seen the write and waited out its debounce; it also keeps a provider's
  // key in its own models file (agents/main/agent/models.json) once a run has written it there, and
  // with `models.mode` "merge" keeps that key over a new one in the configuration. The new login's
  // write gives that copy the new key, and the login's model change is answered only once the gateway
  // has reported the reload: the first message right after the login goes out with the new key.
  test('a message after the new login is answered with the new key', async () => {
    const reply = await sayInNewChat('你好，换了登录还能聊吗');
    assert.match(reply, /本地替身模型/);
    assert.doesNotMatch(reply, /HTTP 401/);
    const { requests } = await standin.control('GET', '/model-requests');
    assert.ok(requests.some((r) => r.user_text.includes('换了登录还能聊吗')), 'the restarted stand-in\'s model answered');
    passed += 1;
    allPassed = passed === 7;
  });
});
