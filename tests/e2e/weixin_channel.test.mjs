// The WeChat bot channel end to end: in the real window a new user binds a WeChat bot through its
// code against the stand-in of the WeChat bot service; the real gateway restarts with its WeChat
// plugin, which polls the stand-in with the bot's token; a WeChat user's message reaches the agent
// (the stand-in's model reads it) and the agent's reply comes back to the bot service; "重新绑定"
// and a new binding leave the old bot behind.
//
// Environment: KESTRIMON_BINARY, the built program (with node/ and openclaw/ beside it, and the
// WeChat plugin beside the gateway package). The page must keep its loopback base addresses.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startChannelsStandin, startStandin } from './lib/standin.mjs';
import { bodyText, click, waitForElement } from './lib/ui.mjs';
import { waitFor } from './lib/webdriver.mjs';
import { logIn, openWindow, passStartupGate, printTail, windowSuite } from './lib/window.mjs';

const { binary, skip } = windowSuite('WeChat channel');

const PHONE = '13712345678';
// A gateway restart with the plugin's first load (compiling its sources) may take minutes on a
// loaded two-core machine.
const RESTART_MS = 300000;

describe('a WeChat bot bound in the window carries messages through the real gateway', { skip }, () => {
  let standin;
  let channels;
  let win;
  let session;
  let home;
  let data;
  let firstBot;
  let allPassed = false;
  let passed = 0;

  const programLog = () => win.log();

  // The gateway's own account of its channels, through its own command line client.
  const channelsStatus = () => new Promise((resolve, reject) => {
    const config = JSON.parse(readFileSync(path.join(data, '.openclaw.json'), 'utf8'));
    const dir = path.dirname(binary);
    const child = spawn(path.join(dir, 'node', 'node'),
      [path.join(dir, 'openclaw', 'openclaw.mjs'), 'gateway', 'call', 'channels.status', '--json', '--params', '{"probe":false}'], {
        cwd: path.join(dir, 'openclaw'),
        env: {
          PATH: process.env.PATH,
          HOME: home,
          TMPDIR: path.join(home, 'tmp'),
          NO_COLOR: '1',
          OPENCLAW_CONFIG_PATH: path.join(data, '.openclaw.json'),
          OPENCLAW_HOME: data,
          OPENCLAW_STATE_DIR: data,
          OPENCLAW_GATEWAY_PORT: '18889',
          OPENCLAW_GATEWAY_TOKEN: config.gateway.auth.token,
        },
        stdio: ['ignore', 'pipe', 'pipe'],
      });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    child.once('error', reject);
    child.once('exit', (code) => {
      const start = out.indexOf('{');
      if (code !== 0 || start < 0) return reject(new Error(`channels.status: exit ${code}: ${err}${out}`));
      resolve(JSON.parse(out.slice(start)));
    });
  });

  // Clicks through the bot code: the page shows the code, the "phone" scans it, the page saves
  // the bot and waits for the gateway's restart. The confirmed bot.
  const bindThroughCode = async () => {
    await click(session, '[data-testid="weixin-unbound"] .btn-primary', { text: '获取绑定二维码' });
    await waitForElement(session, '[data-testid="weixin-qr"]');
    const src = await session.execute('return document.querySelector(\'[data-testid="weixin-qr"]\').getAttribute("src")');
    assert.match(src, /^data:image\/svg\+xml;base64,/);
    const pending = (await channels.state()).codes.filter((c) => !c.confirmed);
    assert.equal(pending.length, 1, 'the page asked for one code');
    await channels.confirm(pending[0].qrcode);
    await waitForElement(session, '[data-testid="weixin-bound"]', { timeoutMs: RESTART_MS });
    assert.ok(!(await bodyText(session)).includes('保存配置失败'), await bodyText(session));
    // What the page received for the bot: the same answer once more, from the service.
    const answer = await (await fetch(`${channels.base}/ilink/bot/get_qrcode_status?qrcode=${pending[0].qrcode}`)).json();
    return { bot_id: answer.ilink_bot_id, user_id: answer.ilink_user_id, token: answer.bot_token };
  };

  before(async () => {
    standin = await startStandin({ port: 18080 });
    channels = await startChannelsStandin();
    win = await openWindow({
      binary, name: 'weixin', env: { KESTRIMON_WEIXIN_BASE_URL: channels.base, KESTRIMON_FEISHU_BASE_URL: channels.base },
    });
    ({ session, home, data } = win);
    await passStartupGate(session, { log: programLog });
    await logIn(session, { phone: PHONE, code: () => standin.smsCode(PHONE) });
  });

  after(async () => {
    try {
      if (win) {
        await win.close({
          report: () => {
            if (allPassed) return;
            win.printLog(120);
            printTail('channels stand-in', channels.output());
          },
        });
      }
    } finally {
      if (standin) await standin.stop();
      if (channels) await channels.stop();
    }
  });

  test('binding through the code restarts the gateway with its WeChat plugin polling for the bot', async () => {
    await click(session, '[data-menu="control"]');
    await click(session, '[data-channel="weixin"]');
    await waitForElement(session, '[data-testid="weixin-unbound"]');
    firstBot = await bindThroughCode();

    // The restarted gateway loaded the plugin from beside its package, and the plugin polls the
    // bot service named by the bot's login with the bot's token.
    // (The gateway opens its port before the plugin has finished loading.)
    const polled = await waitFor(() => channels.waitPoll(firstBot.bot_id), (b) => b.polls >= 1,
      { timeoutMs: RESTART_MS, intervalMs: 0, what: 'the plugin to poll the stand-in' });
    assert.ok(polled.polls >= 1);
    const log = await waitFor(programLog, (l) => /http server listening \(\d+ plugins: [^)]*openclaw-weixin/.test(l),
      { timeoutMs: 60000, intervalMs: 500, what: 'the gateway to list the plugin as loaded' });
    assert.match(log, /\[plugins\] loading openclaw-weixin from \S*\/@tencent-weixin\/openclaw-weixin\/index\.ts/);
    assert.doesNotMatch(log, /plugin not found: openclaw-weixin/);

    const accountId = firstBot.bot_id.replace(/[@.]/g, '-');
    const status = await waitFor(channelsStatus, (s) => s.channelAccounts?.['openclaw-weixin']?.some((a) => a.running),
      { timeoutMs: 120000, intervalMs: 2000, what: 'the gateway to report the WeChat account running' });
    const accounts = status.channelAccounts['openclaw-weixin'];
    assert.deepEqual(accounts.map((a) => [a.accountId, a.enabled, a.configured, a.running]), [[accountId, true, true, true]]);
    assert.ok(!log.includes(firstBot.token), 'no bot token in the log');
    passed += 1;
  });

  test('a WeChat user\'s message reaches the agent and the reply comes back to the bot service', async () => {
    const text = `微信用户的问候 ${Date.now().toString(36)}`;
    await channels.message(firstBot.bot_id, text);
    const sent = await waitFor(() => channels.sent(firstBot.bot_id, { waitMs: 30000 }), (items) => items.length > 0,
      { timeoutMs: 240000, intervalMs: 0, what: 'the agent\'s reply at the bot service' });
    // The stand-in's model read the message as the user's words and answered it.
    const asked = (await standin.control('GET', '/model-requests')).requests.filter((r) => r.user_text.includes(text));
    assert.equal(asked.length, 1, 'the model read the message once');
    assert.equal(sent.length, 1);
    assert.equal(sent[0].to_user_id, firstBot.user_id);
    assert.match(sent[0].context_token, /^ctx-/);
    assert.ok(sent[0].text.includes(text), `the reply answers the message: ${sent[0].text}`);
    passed += 1;
  });

  test('"重新绑定" and a new binding leave the old bot behind', async () => {
    await click(session, '[data-testid="weixin-bound"] button', { text: '重新绑定' });
    await waitForElement(session, '[data-testid="weixin-unbound"]');
    assert.equal(existsSync(path.join(data, 'openclaw-weixin')), false, 'the bot store is gone');

    const secondBot = await bindThroughCode();
    assert.notEqual(secondBot.bot_id, firstBot.bot_id);
    const accountId = secondBot.bot_id.replace(/[@.]/g, '-');
    const status = await waitFor(channelsStatus, (s) => s.channelAccounts?.['openclaw-weixin']?.some((a) => a.running),
      { timeoutMs: 120000, intervalMs: 2000, what: 'the gateway to report the new account running' });
    assert.deepEqual(status.channelAccounts['openclaw-weixin'].map((a) => a.accountId), [accountId]);

    // A message to the old bot stays with the service; one to the new bot is answered.
    await channels.message(firstBot.bot_id, '旧机器人还在吗');
    const text = `新机器人的问候 ${Date.now().toString(36)}`;
    await channels.message(secondBot.bot_id, text);
    const sent = await waitFor(() => channels.sent(secondBot.bot_id, { waitMs: 30000 }), (items) => items.length > 0,
      { timeoutMs: 240000, intervalMs: 0, what: 'the new bot\'s reply' });
    assert.ok(sent[0].text.includes(text));
    const old = (await channels.state()).bots.find((b) => b.bot_id === firstBot.bot_id);
    assert.equal(old.queued, 1, 'nobody fetched the old bot\'s message');
    assert.equal((await channels.sent(firstBot.bot_id)).length, 1, 'the old bot sent nothing more');
    passed += 1;
    allPassed = passed === 3;
  });
});
