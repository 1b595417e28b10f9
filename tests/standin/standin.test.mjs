// The local stand-in service as a separate process: the REST answers the page reads, its errors,
// the backend link and its control API, the model, and that nothing is served beyond loopback.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import http from 'node:http';
import net from 'node:net';
import { networkInterfaces } from 'node:os';
import { existsSync, readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { STANDIN_SERVER, startStandin } from '../e2e/lib/standin.mjs';

const WebSocket = createRequire(STANDIN_SERVER)('ws');
const PHONE = '13800138000';

let standin;
let api;

async function call(method, path, { token, body, headers = {}, raw } = {}) {
  const h = { ...headers };
  if (token) h.authorization = `Bearer ${token}`;
  if (body !== undefined || raw !== undefined) h['content-type'] = 'application/json';
  const res = await fetch(api + path, { method, headers: h, body: raw ?? (body === undefined ? undefined : JSON.stringify(body)) });
  const text = await res.text();
  let json = null;
  try { json = JSON.parse(text); } catch {}
  return { status: res.status, json, text, headers: res.headers };
}

// A raw request, for headers fetch will not let us set (Host).
function rawGet(path, headers) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: standin.port, path, method: 'GET', headers }, (res) => {
      let data = '';
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve({ status: res.statusCode, body: data }));
    });
    req.on('error', reject);
    req.end();
  });
}

async function login(phone = PHONE) {
  assert.equal((await call('POST', '/auth/send-code', { body: { phone } })).status, 200);
  const code = await standin.smsCode(phone);
  const res = await call('POST', '/auth/verify-login', { body: { phone, code } });
  assert.equal(res.status, 200, res.text);
  return res.json;
}

function openLink(query) {
  return new Promise((resolve) => {
    const ws = new WebSocket(`${standin.wsBase}/ws/connect?${new URLSearchParams(query)}`);
    ws.once('open', () => resolve({ ws, ok: true }));
    ws.once('unexpected-response', (_req, res) => resolve({ ok: false, status: res.statusCode }));
    ws.once('error', () => resolve({ ok: false, status: 0 }));
  });
}

before(async () => {
  standin = await startStandin({ port: 0, chunkDelayMs: 0 });
  api = standin.apiBase;
});

after(async () => {
  await standin?.stop();
});

describe('REST', () => {
  let session;
  let device;

  before(async () => {
    session = await login();
    const res = await call('POST', '/devices', {
      token: session.token,
      body: { device_name: 'Kestrimon-Linux x86_64', device_type: 'linux', device_serial_no: 'serial-1', client_version: '0.1.0' },
    });
    assert.equal(res.status, 200, res.text);
    device = res.json;
  });

  test('login prints the code, answers the session and the official provider', async () => {
    assert.match(standin.output(), /SMS code for 138\*\*\*\*8000: \d{6}/);
    assert.equal(typeof session.token, 'string');
    assert.deepEqual(Object.keys(session.user).sort(), ['id', 'nickname', 'phone', 'quota']);
    assert.equal(session.user.phone, PHONE);
    assert.equal(session.api_llm_base_url, `${standin.base}/v1`);
    assert.match(session.api_llm_key, /\S{20,}/);
    // Neither the session token nor the model key ever reach the output.
    assert.ok(!standin.output().includes(session.token));
    assert.ok(!standin.output().includes(session.api_llm_key));
    // The development code works for any number; the printed code works once.
    assert.equal((await call('POST', '/auth/verify-login', { body: { phone: '19900001111', code: '000000' } })).status, 200);
    await call('POST', '/auth/send-code', { body: { phone: '19900002222' } });
    const code = await standin.smsCode('19900002222');
    assert.equal((await call('POST', '/auth/verify-login', { body: { phone: '19900002222', code } })).status, 200);
    assert.equal((await call('POST', '/auth/verify-login', { body: { phone: '19900002222', code } })).json.error, '验证码错误或已过期');
  });

  test('each endpoint answers the fields the page reads', async () => {
    const t = session.token;
    const table = [
      ['GET', `/devices/${device.id}`, undefined, (j) => {
        assert.equal(j.id, device.id);
        for (const k of ['device_name', 'ws_connected', 'wechat_bind', 'siri_key']) assert.ok(k in j, k);
      }],
      ['POST', '/worker-connect-tokens', { bridge_device_id: device.id, label: '深圳工位', expires_in_hours: 72 }, (j) => {
        assert.equal(j.bridge_device_id, device.id);
        assert.match(j.secret, /^wct_/);
        assert.ok(Number.isInteger(j.id));
        assert.ok(Math.abs(Date.parse(j.expires_at) - Date.now() - 72 * 3600e3) < 60e3);
      }],
      ['POST', '/worker-connect-tokens', { bridge_device_id: device.id }, (j) => assert.equal('expires_at' in j, false)],
      ['GET', '/siri/command/shortcuts', undefined, (j) => { assert.equal(j.success, true); assert.match(j.data.shortcuts_url, /^http:\/\/127\.0\.0\.1:/); }],
      ['GET', '/wx/bind-status', undefined, (j) => { assert.equal(j.is_bound, false); assert.equal(j.data.is_bound, false); assert.ok(j.public_name); }],
      ['POST', '/wxmp/login/qrcode', undefined, (j) => {
        assert.equal(j.success, true);
        assert.match(j.data.scene_id, /\S/);
        assert.match(j.data.qrcode_url, /\.svg$/);
        assert.ok(j.data.expire_seconds > 0);
      }],
      ['POST', '/wx/unbind', undefined, (j) => assert.equal(j.success, false)],
      ['GET', '/models', undefined, (j) => {
        assert.ok(j.models.length >= 1);
        for (const m of j.models) for (const k of ['model_id', 'name', 'description', 'recommended', 'input_price', 'output_price']) assert.ok(k in m, k);
      }],
      ['GET', '/pay/methods', undefined, (j) => {
        assert.ok(j.data.amount_options.every(Number.isFinite));
        assert.ok(j.data.pay_methods.some((m) => m.type === 'alipay' && m.name));
        assert.equal(j.data.enable_online_topup, true);
      }],
      ['GET', '/pay/user-info', undefined, (j) => assert.equal(j.quota, 10)],
    ];
    for (const [method, path, body, check] of table) {
      const res = await call(method, path, { token: t, body });
      assert.equal(res.status, 200, `${method} ${path}: ${res.text}`);
      assert.match(res.headers.get('content-type'), /application\/json/);
      check(res.json);
    }
    // The same computer registered again keeps its record.
    const again = await call('POST', '/devices', {
      token: t, body: { device_name: 'renamed', device_type: 'linux', device_serial_no: 'serial-1', client_version: '0.2.0' },
    });
    assert.equal(again.json.id, device.id);
    assert.equal(again.json.siri_key, device.siri_key);
    // The official base is served under the real service's path too.
    assert.equal((await fetch(`${standin.base}/gateway/api/v1/models`, { headers: { authorization: `Bearer ${t}` } })).status, 200);
  });

  test('official account: code, scan through the control API, login handed out once, unbind', async () => {
    const qr = (await call('POST', '/wxmp/login/qrcode', { token: session.token })).json.data;
    assert.equal((await call('POST', '/wxmp/login/status', { body: { scene_id: qr.scene_id } })).json.data.status, 0);
    const img = await fetch(qr.qrcode_url);
    assert.equal(img.headers.get('content-type'), 'image/svg+xml');
    await standin.control('POST', '/wxmp-scan', { scene_id: qr.scene_id, nickname: '小明' });
    const done = (await call('POST', '/wxmp/login/status', { body: { scene_id: qr.scene_id } })).json;
    assert.equal(done.success, true);
    assert.equal(done.data.status, 1);
    assert.equal(done.data.user.id, session.user.id);
    assert.equal((await call('GET', '/pay/user-info', { token: done.data.token })).status, 200);
    assert.equal((await call('POST', '/wxmp/login/status', { body: { scene_id: qr.scene_id } })).status, 404);
    const bound = (await call('GET', '/wx/bind-status', { token: session.token })).json;
    assert.deepEqual([bound.is_bound, bound.nickname], [true, '小明']);
    assert.equal((await call('GET', `/devices/${device.id}`, { token: session.token })).json.wechat_bind, true);
    assert.equal((await call('POST', '/wx/unbind', { token: session.token })).json.success, true);
    assert.equal((await call('GET', '/wx/bind-status', { token: session.token })).json.is_bound, false);
  });

  test('top-up: an order is pending until paid, then the balance grows', async () => {
    const t = session.token;
    const before = (await call('GET', '/pay/user-info', { token: t })).json.quota;
    const order = (await call('POST', '/pay/create', { token: t, body: { amount: 50, payment_method: 'alipay' } })).json;
    assert.match(order.pay_url, /^http:\/\/127\.0\.0\.1:\d+\//);
    const status = () => call('GET', `/pay/status?trade_no=${order.trade_no}`, { token: t });
    assert.deepEqual([(await status()).json.status, (await status()).json.paid], ['pending', false]);
    await standin.control('POST', '/pay', { trade_no: order.trade_no });
    assert.deepEqual([(await status()).json.status, (await status()).json.paid], ['success', true]);
    assert.equal((await call('GET', '/pay/user-info', { token: t })).json.quota, before + 50);
    // Another user cannot see the order.
    const other = await login('13900139000');
    assert.equal((await call('GET', `/pay/status?trade_no=${order.trade_no}`, { token: other.token })).status, 404);
  });

  test('bad input gets an error answer the page shows', async () => {
    const t = session.token;
    const table = [
      ['POST', '/auth/send-code', { body: { phone: '12ab' } }, 400, '手机号格式不正确'],
      ['POST', '/auth/send-code', { body: {} }, 400, '缺少参数：phone'],
      ['POST', '/auth/send-code', { raw: '{not json' }, 400, '请求体不是有效的 JSON'],
      ['POST', '/auth/send-code', { raw: '[1]' }, 400, '请求体必须是 JSON 对象'],
      ['POST', '/auth/verify-login', { body: { phone: PHONE, code: '123' } }, 400, '验证码错误或已过期'],
      ['POST', '/auth/verify-login', { body: { phone: PHONE, code: 123456 } }, 400, '参数类型错误：code'],
      ['GET', '/models', {}, 401, '登录已失效，请重新登录'],
      ['GET', '/models', { token: 'forged' }, 401, '登录已失效，请重新登录'],
      ['GET', '/devices/999', { token: t }, 404, '设备不存在'],
      ['GET', '/devices/abc', { token: t }, 400, '设备编号不正确'],
      ['POST', '/devices', { token: t, body: { device_name: 'x', device_type: 'linux', client_version: '1' } }, 400, '缺少参数：device_serial_no'],
      ['POST', '/worker-connect-tokens', { token: t, body: { bridge_device_id: device.id, expires_in_hours: 1.5 } }, 400, '参数必须是整数：expires_in_hours'],
      ['POST', '/worker-connect-tokens', { token: t, body: { bridge_device_id: device.id, expires_in_hours: -1 } }, 400, '参数必须是整数：expires_in_hours'],
      ['POST', '/worker-connect-tokens', { token: t, body: { bridge_device_id: 999 } }, 404, '设备不存在'],
      ['POST', '/wxmp/login/status', { body: { scene_id: 'nope' } }, 404, '二维码不存在'],
      ['POST', '/pay/create', { token: t, body: { amount: 0, payment_method: 'alipay' } }, 400, '充值金额不正确'],
      ['POST', '/pay/create', { token: t, body: { amount: '50', payment_method: 'alipay' } }, 400, '充值金额不正确'],
      ['POST', '/pay/create', { token: t, body: { amount: 50, payment_method: 'wxpay' } }, 400, '微信充值暂不支持，请选择其他支付方式'],
      ['POST', '/pay/create', { token: t, body: { amount: 50, payment_method: 'bitcoin' } }, 400, '不支持的支付方式'],
      ['GET', '/pay/status', { token: t }, 400, '缺少参数：trade_no'],
      ['GET', '/pay/status?trade_no=T1', { token: t }, 404, '订单不存在'],
      ['GET', '/auth/send-code', {}, 405, '请求方法不支持'],
      ['GET', '/nowhere', {}, 404, '接口不存在'],
    ];
    for (const [method, path, opts, status, error] of table) {
      const res = await call(method, path, opts);
      assert.equal(res.status, status, `${method} ${path}: ${res.text}`);
      assert.equal(res.json.error, error, `${method} ${path}`);
    }
    const big = await call('POST', '/auth/send-code', { raw: JSON.stringify({ phone: PHONE, pad: 'x'.repeat(70000) }) });
    assert.equal(big.status, 413);
  });

  test('CORS answers the embedded page only; foreign origins and host names are refused', async () => {
    const pre = await fetch(`${api}/models`, { method: 'OPTIONS', headers: { origin: 'kestrimon://localhost', 'access-control-request-method': 'GET' } });
    assert.equal(pre.status, 204);
    assert.equal(pre.headers.get('access-control-allow-origin'), 'kestrimon://localhost');
    assert.match(pre.headers.get('access-control-allow-headers'), /Authorization/);
    const ok = await call('GET', '/models', { token: session.token, headers: { origin: 'kestrimon://localhost' } });
    assert.equal(ok.headers.get('access-control-allow-origin'), 'kestrimon://localhost');
    for (const origin of ['http://evil.example', 'null', 'kestrimon://localhost.evil']) {
      const res = await call('GET', '/models', { token: session.token, headers: { origin } });
      assert.equal(res.status, 403, origin);
      assert.equal(res.headers.get('access-control-allow-origin'), null);
    }
    // The control API is not for pages at all.
    assert.equal((await fetch(`${standin.base}/__control/sms-codes`, { headers: { origin: 'kestrimon://localhost' } })).status, 403);
    for (const host of ['evil.example', 'evil.example:18080', '127.0.0.1.evil.example', '10.0.0.5:18080']) {
      assert.equal((await rawGet('/api/v1/models', { host })).status, 403, host);
    }
    for (const host of ['localhost', `127.0.0.1:${standin.port}`, `[::1]:${standin.port}`]) {
      assert.equal((await rawGet('/api/v1/models', { host, authorization: `Bearer ${session.token}` })).status, 200, host);
    }
  });
});

describe('backend link and its control API', () => {
  let session;
  let device;

  before(async () => {
    session = await login('13700137000');
    device = (await call('POST', '/devices', {
      token: session.token,
      body: { device_name: 'link', device_type: 'linux', device_serial_no: 'serial-link', client_version: '0.1.0' },
    })).json;
  });

  test('only the session token with its own user and device opens the link', async () => {
    const good = { user_id: session.user.id, device_id: device.id, token: session.token };
    const table = [
      [{ ...good, token: 'forged' }, 401],
      [{ ...good, user_id: 1 }, 403],
      [{ ...good, device_id: 999 }, 403],
      [{ user_id: good.user_id, device_id: good.device_id }, 401],
    ];
    for (const [query, status] of table) assert.deepEqual(await openLink(query), { ok: false, status }, JSON.stringify({ ...query, token: undefined }));
    const wrongPath = await new Promise((resolve) => {
      const ws = new WebSocket(`${standin.wsBase}/elsewhere?${new URLSearchParams(good)}`);
      ws.once('unexpected-response', (_req, res) => resolve(res.statusCode));
      ws.once('error', () => resolve(0));
    });
    assert.equal(wrongPath, 404);
    assert.ok(!standin.output().includes(session.token), 'the token stays out of the output');
  });

  test('pushes reach the client, what it sends back is readable, the device shows connected', async () => {
    const { ws } = await openLink({ user_id: session.user.id, device_id: device.id, token: session.token });
    const inbox = [];
    ws.on('message', (d) => inbox.push(JSON.parse(d.toString())));
    assert.equal((await call('GET', `/devices/${device.id}`, { token: session.token })).json.ws_connected, true);
    assert.deepEqual((await standin.links()).map((l) => l.device_id), [device.id]);

    const pushed = await standin.push({ type: 'siri_command', command: '打开记事本' });
    assert.equal(pushed.device_id, device.id);
    assert.ok(Number.isInteger(pushed.message.message_id));
    const worker = { type: 'worker_node_hello', source_device_id: 42, payload: { worker: { displayName: 'w' } } };
    await standin.push(worker, device.id);
    await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual(inbox, [pushed.message, worker]);

    const since = (await standin.received()).at(-1)?.seq ?? 0;
    const waiting = standin.received({ since, type: 'siri_reply', waitMs: 5000 });
    ws.send(JSON.stringify({ type: 'worker_node_invoke', target_device_id: 42, payload: { id: 'i1' } }));
    ws.send(JSON.stringify({ message_id: pushed.message.message_id, result: '已打开', type: 'siri_reply' }));
    ws.send('not json');
    const replies = await waiting;
    assert.deepEqual(replies.map((i) => [i.device_id, i.message]), [[device.id, { message_id: pushed.message.message_id, result: '已打开', type: 'siri_reply' }]]);
    await new Promise((r) => setTimeout(r, 100));
    const all = await standin.received({ since });
    assert.deepEqual(all.map((i) => i.message.type ?? i.message.unparsed), ['worker_node_invoke', 'siri_reply', 'not json']);

    const closed = new Promise((r) => ws.once('close', (code) => r(code)));
    await standin.control('POST', '/close-link', { device_id: device.id });
    assert.equal(await closed, 1000);
    await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(await standin.links(), []);
    await assert.rejects(standin.push({ type: 'wx_command', command: 'x' }), /409 no backend link is connected/);
  });
});

describe('model', () => {
  let key;

  before(async () => {
    key = (await login('13600136000')).api_llm_key;
  });

  const complete = (body, token = key) => fetch(`${standin.modelBase}/chat/completions`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', authorization: `Bearer ${token}` },
    body: JSON.stringify(body),
  });

  async function streamed(res) {
    const text = await res.text();
    const events = text.split('\n\n').filter(Boolean).map((e) => e.replace(/^data: /, ''));
    assert.equal(events.at(-1), '[DONE]');
    return events.slice(0, -1).map((e) => JSON.parse(e));
  }

  const exec = [{ type: 'function', function: { name: 'exec', parameters: { type: 'object' } } }];

  // As the gateway sends a user's message: a time stamp in front, the sender's metadata after it.
  const fromGateway = (text) => [
    { role: 'system', content: 'You are a personal assistant. Tools: exec: Run shell commands' },
    { role: 'user', content: [{ type: 'text', text: `[Thu 2026-12-17 09:03 UTC] ${text}` }] },
    { role: 'user', content: [{ type: 'text', text: 'Sender (untrusted metadata):\n```json\n{\n  "label": "openclaw-macos",\n  "id": "openclaw-macos"\n}\n```' }] },
  ];

  test('a greeting gets the canned Chinese reply, streamed and not', async () => {
    const plain = await (await complete({ model: 'standin-chat', tools: exec, messages: fromGateway('你好') })).json();
    assert.equal(plain.object, 'chat.completion');
    assert.match(plain.choices[0].message.content, /本地替身模型.*「你好」/);
    assert.equal(plain.choices[0].finish_reason, 'stop');

    const chunks = await streamed(await complete({ model: 'standin-chat', stream: true, messages: [{ role: 'user', content: [{ type: 'text', text: '你好' }] }] }));
    const text = chunks.map((c) => c.choices[0].delta.content ?? '').join('');
    assert.equal(text, plain.choices[0].message.content);
    assert.ok(chunks.length > 3, 'the reply comes in pieces');
    assert.equal(chunks.at(-1).choices[0].finish_reason, 'stop');
  });

  test('asking for a command gets an exec tool call; the tool result gets a summary', async () => {
    for (const words of ['帮我运行一个命令', 'please run something', '执行 ls']) {
      const chunks = await streamed(await complete({ model: 'standin-chat', stream: true, tools: exec, messages: fromGateway(words) }));
      const calls = chunks.flatMap((c) => c.choices[0].delta.tool_calls ?? []);
      assert.equal(calls[0].function.name, 'exec', words);
      assert.deepEqual(JSON.parse(calls.map((c) => c.function.arguments).join('')), { command: 'echo hello from the local stand-in model' });
      assert.equal(chunks.at(-1).choices[0].finish_reason, 'tool_calls');
    }
    const noTools = await (await complete({ model: 'standin-chat', messages: [{ role: 'user', content: '运行 ls' }] })).json();
    assert.match(noTools.choices[0].message.content, /不能运行命令/);
    const after = await (await complete({ model: 'standin-chat', tools: exec, messages: [
      { role: 'user', content: '运行' },
      { role: 'assistant', tool_calls: [{ id: 'c', type: 'function', function: { name: 'exec', arguments: '{}' } }] },
      { role: 'tool', tool_call_id: 'c', content: 'hello from the local stand-in model' },
    ] })).json();
    assert.match(after.choices[0].message.content, /命令已经执行[\s\S]*hello from the local stand-in model/);
    const log = (await standin.control('GET', '/model-requests')).requests;
    assert.ok(log.some((r) => r.answer === 'tool_call') && log.some((r) => r.answer === 'text'));
  });

  test('bad requests get OpenAI-style errors', async () => {
    const table = [
      [{ model: 'standin-chat', messages: [{ role: 'user', content: 'x' }] }, 'wrong-key', 401],
      [{ model: 'standin-chat', messages: [] }, key, 400],
      [{ model: 'standin-chat' }, key, 400],
      [{ model: 'gpt-4o', messages: [{ role: 'user', content: 'x' }] }, key, 404],
    ];
    for (const [body, token, status] of table) {
      const res = await complete(body, token);
      assert.equal(res.status, status, JSON.stringify(body));
      assert.equal(typeof (await res.json()).error.message, 'string');
    }
  });
});

// The local addresses of every listening TCP socket on `port` (hex as /proc/net/tcp* writes them).
function listeningAddresses(port) {
  const out = [];
  for (const file of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try { text = readFileSync(file, 'utf8'); } catch { continue; }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 4 || f[3] !== '0A') continue;
      const [addr, p] = f[1].split(':');
      if (parseInt(p, 16) === port) out.push(addr);
    }
  }
  return out;
}

describe('loopback only', () => {
  test('the one listening socket is bound to 127.0.0.1', { skip: !existsSync('/proc/net/tcp') }, () => {
    assert.deepEqual(listeningAddresses(standin.port), ['0100007F']);
  });

  test('the port answers on 127.0.0.1 and on no other address of this machine', async () => {
    const others = Object.values(networkInterfaces()).flat().filter((a) => a && !a.internal && a.family === 'IPv4').map((a) => a.address);
    for (const host of others) {
      const reached = await new Promise((resolve) => {
        const s = net.connect({ host, port: standin.port, timeout: 2000 });
        s.once('connect', () => { s.destroy(); resolve(true); });
        s.once('error', () => resolve(false));
        s.once('timeout', () => { s.destroy(); resolve(false); });
      });
      assert.equal(reached, false, `reachable on ${host}`);
    }
    const local = await new Promise((resolve) => {
      const s = net.connect({ host: '127.0.0.1', port: standin.port }, () => { s.destroy(); resolve(true); });
      s.once('error', () => resolve(false));
    });
    assert.equal(local, true);
  });
});
