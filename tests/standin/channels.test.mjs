// The chat channels' stand-in (tools/standin/channels.mjs) as a separate process: the WeChat bot
// login, the bot API the gateway's WeChat plugin uses, Feishu's tenant token call, the control API.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';
import { startChannelsStandin } from '../e2e/lib/standin.mjs';

// The stand-in on a free port, with `call` for its routes as any client reaches them.
async function start(args = []) {
  const server = await startChannelsStandin({ args });
  const { base } = server;
  const call = async (method, route, { body, token, headers = {} } = {}) => {
    const res = await fetch(`${base}${route}`, {
      method,
      headers: { ...(body === undefined ? {} : { 'content-type': 'application/json' }), ...(token ? { authorization: `Bearer ${token}` } : {}), ...headers },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: res.status, json: await res.json() };
  };
  return { base, call, output: server.output, stop: () => server.stop() };
}

// Logs a bot in through the code; its confirmed status answer.
async function loginBot(s) {
  const code = await s.call('GET', '/ilink/bot/get_bot_qrcode?bot_type=3');
  await s.call('POST', '/__control/ilink/confirm', { body: { qrcode: code.json.qrcode } });
  return (await s.call('GET', `/ilink/bot/get_qrcode_status?qrcode=${encodeURIComponent(code.json.qrcode)}`)).json;
}

describe('the chat channels stand-in', () => {
  let s;
  before(async () => { s = await start(); });
  after(async () => { await s?.stop(); });

  test('a bot code reads "wait" until it is confirmed, then hands out the bot with this service as its base', async () => {
    const code = await s.call('GET', '/ilink/bot/get_bot_qrcode?bot_type=3');
    assert.equal(code.json.ret, 0);
    assert.match(code.json.qrcode, /^[0-9a-f]{32}$/);
    assert.equal(code.json.qrcode_img_content, `${s.base}/standin/ilink-scan/${code.json.qrcode}`);
    const status = () => s.call('GET', `/ilink/bot/get_qrcode_status?qrcode=${code.json.qrcode}`);
    assert.deepEqual((await status()).json, { ret: 0, status: 'wait' });

    // Opening the code's address stands in for scanning it with a phone.
    const scanned = await fetch(code.json.qrcode_img_content);
    assert.equal(scanned.status, 200);
    const done = (await status()).json;
    assert.equal(done.status, 'confirmed');
    assert.equal(done.baseurl, s.base);
    assert.match(done.ilink_bot_id, /^[0-9a-f]{12}@im\.bot$/);
    assert.match(done.ilink_user_id, /@im\.wechat$/);
    assert.ok(done.bot_token.length >= 20);
    assert.deepEqual((await s.call('GET', '/ilink/bot/get_qrcode_status?qrcode=unknown')).json, { ret: 0, status: 'expired' });
    assert.ok(!s.output().includes(done.bot_token), 'the bot token reached the output');
  });

  test('the bot API answers only the token a login handed out', async () => {
    const bot = await loginBot(s);
    for (const token of [undefined, 'not-a-token', `${bot.bot_token}x`]) {
      const r = await s.call('POST', '/ilink/bot/getupdates', { body: { get_updates_buf: '' }, token });
      assert.deepEqual(r.json, { ret: -14, errcode: -14, errmsg: 'session timeout' }, String(token));
    }
    const config = await s.call('POST', '/ilink/bot/getconfig', { body: { ilink_user_id: bot.ilink_user_id }, token: bot.bot_token });
    assert.equal(config.json.ret, 0);
  });

  test('a queued message reaches a held poll once, and what the bot sends is kept for the control API', async () => {
    const bot = await loginBot(s);
    // A poll that is already waiting gets the message as soon as it is queued.
    const held = s.call('POST', '/ilink/bot/getupdates', { body: { get_updates_buf: '' }, token: bot.bot_token });
    const state = await s.call('GET', `/__control/ilink/wait-poll?bot_id=${encodeURIComponent(bot.ilink_bot_id)}&wait_ms=10000`);
    assert.equal(state.json.polls, 1);
    const queued = await s.call('POST', '/__control/ilink/message', { body: { bot_id: bot.ilink_bot_id, text: '你好，机器人' } });
    const first = (await held).json;
    assert.equal(first.ret, 0);
    assert.equal(first.msgs.length, 1);
    const [msg] = first.msgs;
    assert.equal(msg.from_user_id, bot.ilink_user_id);
    assert.equal(msg.to_user_id, bot.ilink_bot_id);
    assert.deepEqual(msg.item_list.map((i) => [i.type, i.text_item.text]), [[1, '你好，机器人']]);
    assert.equal(msg.seq, queued.json.seq);
    assert.ok(msg.context_token);

    // The cursor it handed back does not bring the same message again; a newer one comes.
    const second = s.call('POST', '/ilink/bot/getupdates', { body: { get_updates_buf: first.get_updates_buf }, token: bot.bot_token });
    await s.call('GET', `/__control/ilink/wait-poll?bot_id=${encodeURIComponent(bot.ilink_bot_id)}&since=1&wait_ms=10000`);
    await s.call('POST', '/__control/ilink/message', { body: { bot_id: bot.ilink_bot_id, text: '第二条' } });
    assert.deepEqual((await second).json.msgs.map((m) => m.item_list[0].text_item.text), ['第二条']);

    const reply = { msg: { to_user_id: bot.ilink_user_id, context_token: msg.context_token, message_state: 2, item_list: [{ type: 1, text_item: { text: '收到' } }] } };
    assert.deepEqual((await s.call('POST', '/ilink/bot/sendmessage', { body: reply, token: bot.bot_token })).json, { ret: 0 });
    const sent = (await s.call('GET', `/__control/ilink/sent?bot_id=${encodeURIComponent(bot.ilink_bot_id)}`)).json.items;
    assert.equal(sent.length, 1);
    assert.deepEqual({ to: sent[0].to_user_id, ctx: sent[0].context_token, text: sent[0].text }, { to: bot.ilink_user_id, ctx: msg.context_token, text: '收到' });
    const later = (await s.call('GET', `/__control/ilink/sent?bot_id=${encodeURIComponent(bot.ilink_bot_id)}&since=${sent[0].seq}`)).json.items;
    assert.deepEqual(later, []);
  });

  test('Feishu hands out a tenant token for a well-formed app and refuses the others by their codes', async () => {
    const cases = [
      { app_id: 'cli_a1b2c3', app_secret: 'secret-of-app', code: 0 },
      { app_id: 'app_a1b2c3', app_secret: 'secret-of-app', code: 10003 },
      { app_id: 'cli_a1b2c3', app_secret: 'short', code: 10004 },
      { app_id: 42, app_secret: 'secret-of-app', code: 10003 },
    ];
    for (const c of cases) {
      const r = await s.call('POST', '/open-apis/auth/v3/tenant_access_token/internal', { body: { app_id: c.app_id, app_secret: c.app_secret } });
      assert.equal(r.status, 200);
      assert.equal(r.json.code, c.code, JSON.stringify(c));
      assert.equal(typeof r.json.msg, 'string');
      if (c.code === 0) assert.match(r.json.tenant_access_token, /^t-/);
      else assert.equal(r.json.tenant_access_token, undefined);
    }
    const calls = (await s.call('GET', '/__control/feishu/calls')).json.calls;
    assert.deepEqual(calls.slice(-4).map((c) => c.code), cases.map((c) => c.code));
    assert.ok(!s.output().includes('secret-of-app'), 'an app secret reached the output');
  });

  test('it answers loopback names only, and its control API no page', async () => {
    const viaHost = (host) => new Promise((resolve, reject) => {
      const req = http.request(`${s.base}/ilink/bot/get_bot_qrcode`, { headers: { host } }, (res) => {
        res.resume();
        resolve(res.statusCode);
      });
      req.on('error', reject);
      req.end();
    });
    assert.equal(await viaHost('evil.example:80'), 403);
    assert.equal(await viaHost('localhost'), 200);
    const r = await s.call('GET', '/__control/ilink/state', { headers: { origin: 'http://evil.example' } });
    assert.equal(r.status, 403);
  });
});

describe('the chat channels stand-in with codes that confirm themselves', () => {
  let s;
  before(async () => { s = await start(['--confirm-after-ms', '50']); });
  after(async () => { await s?.stop(); });

  test('a code reads confirmed without a control call', async () => {
    const code = await s.call('GET', '/ilink/bot/get_bot_qrcode?bot_type=3');
    let status;
    for (;;) {
      status = (await s.call('GET', `/ilink/bot/get_qrcode_status?qrcode=${code.json.qrcode}`)).json;
      if (status.status !== 'wait') break;
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.equal(status.status, 'confirmed');
    assert.equal(status.baseurl, s.base);
  });
});
