// A local stand-in for the maker's backend service and for a model, so that the program logs in,
// picks the official model and chats on a machine without the maker's service or any network.
//
//   node tools/standin/server.mjs [--port 18080] [--dev-code 000000] [--auto-pay-seconds 8]
//
// It answers, on 127.0.0.1 only:
//   - the page's REST API under /api/v1 (and /gateway/api/v1): login by SMS code, devices, models,
//     remote-control bindings, worker connect tokens, payment;
//   - the backend link's WebSocket at /ws/connect (and /gateway/ws/connect);
//   - an OpenAI-compatible model at POST /v1/chat/completions (streaming and not);
//   - a control API under /__control for tests and people (see README.md beside this file).
// Everything lives in memory; a restart starts from nothing. Tokens, keys and secrets never reach
// its output; the SMS codes do, since printing them is what stands in for the text message.
import { randomBytes, randomUUID } from 'node:crypto';
import http from 'node:http';
import { pathToFileURL } from 'node:url';

import { WebSocketServer } from 'ws';

import { closeServer, createTimers, listenOnLoopback, runFromCommandLine, sameSecret } from './service.mjs';

export const PAGE_ORIGIN = 'kestrimon://localhost';
export const DEFAULT_PORT = 18080;
export const DEFAULT_DEV_CODE = '000000';
const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '[::1]']);
const API_PREFIXES = ['/gateway/api/v1', '/api/v1'];
const LINK_PATHS = new Set(['/ws/connect', '/gateway/ws/connect']);
const MAX_API_BODY = 64 * 1024;
const MAX_MODEL_BODY = 32 * 1024 * 1024;
const CODE_TTL_MS = 5 * 60 * 1000;
const WXMP_QR_SECONDS = 120;
const MAX_RECEIVED = 1000;
const MAX_WAIT_MS = 30000;

export const OFFICIAL_MODELS = Object.freeze([
  Object.freeze({
    model_id: 'standin-chat',
    name: '本地替身模型',
    description: '在本机回答的替身模型，不连接任何外部服务',
    recommended: true,
    input_price: 0,
    output_price: 0,
  }),
  Object.freeze({
    model_id: 'standin-chat-mini',
    name: '本地替身模型 Mini',
    description: '同一个本地替身模型，回答更短',
    recommended: false,
    input_price: 0,
    output_price: 0,
  }),
]);

// The one command the model ever asks to run: harmless on every platform.
export const DEMO_COMMAND = 'echo hello from the local stand-in model';
const COMMAND_WORDS = /运行|执行|命令|\b(run|exec|execute|command)\b/i;

class HttpError extends Error {
  constructor(status, message, extra = {}) {
    super(message);
    this.status = status;
    this.extra = extra;
  }
}

const token = (bytes = 24) => randomBytes(bytes).toString('base64url');
const nowIso = () => new Date().toISOString();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function maskPhone(phone) {
  return phone.length >= 7 ? `${phone.slice(0, 3)}****${phone.slice(-4)}` : '****';
}

// The host name of a Host header without its port ("[::1]" keeps its brackets); null when absent.
function hostName(header) {
  if (typeof header !== 'string' || header === '') return null;
  const h = header.trim().toLowerCase();
  if (h.startsWith('[')) {
    const end = h.indexOf(']');
    return end < 0 ? null : h.slice(0, end + 1);
  }
  const colon = h.indexOf(':');
  return colon < 0 ? h : h.slice(0, colon);
}

export function isLoopbackHost(header) {
  return LOOPBACK_HOSTS.has(hostName(header));
}

// ---------------------------------------------------------------------------------------------
// Settings

export function parseSettings(argv = [], env = {}) {
  const flags = {};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const m = a.match(/^--([a-z-]+)(?:=(.*))?$/);
    if (!m) throw new Error(`unknown argument: ${a}`);
    const value = m[2] !== undefined ? m[2] : argv[++i];
    if (value === undefined) throw new Error(`missing value for --${m[1]}`);
    flags[m[1]] = value;
  }
  const known = new Set(['port', 'dev-code', 'auto-pay-seconds', 'chunk-delay-ms', 'allow-origin']);
  for (const k of Object.keys(flags)) if (!known.has(k)) throw new Error(`unknown option: --${k}`);
  const pick = (flag, envName, fallback) => flags[flag] ?? env[envName] ?? fallback;
  const int = (name, text, min, max) => {
    const n = Number(text);
    if (!/^\d+$/.test(String(text)) || n < min || n > max) throw new Error(`${name} must be a whole number from ${min} to ${max}`);
    return n;
  };
  const devCode = String(pick('dev-code', 'STANDIN_DEV_CODE', DEFAULT_DEV_CODE)).trim();
  if (devCode !== '' && !/^\d{4,8}$/.test(devCode)) throw new Error('the development code must be 4 to 8 digits, or empty');
  const extraOrigins = String(pick('allow-origin', 'STANDIN_ALLOW_ORIGINS', ''))
    .split(',').map((s) => s.trim()).filter(Boolean);
  return {
    port: int('the port', pick('port', 'STANDIN_PORT', String(DEFAULT_PORT)), 0, 65535),
    devCode,
    autoPayMs: int('the auto-pay delay', pick('auto-pay-seconds', 'STANDIN_AUTO_PAY_SECONDS', '8'), 0, 3600) * 1000,
    chunkDelayMs: int('the chunk delay', pick('chunk-delay-ms', 'STANDIN_CHUNK_DELAY_MS', '40'), 0, 5000),
    origins: [PAGE_ORIGIN, ...extraOrigins],
  };
}

// ---------------------------------------------------------------------------------------------
// The stand-in

export function createStandin(options = {}) {
  const settings = { ...parseSettings([], {}), ...options };
  const log = settings.log ?? ((line) => process.stdout.write(`[standin] ${line}\n`));
  const allowedOrigins = new Set(settings.origins ?? [PAGE_ORIGIN]);
  let baseUrl = '';

  // State, all in memory.
  const usersByPhone = new Map();
  const usersById = new Map();
  const sessions = new Map(); // session token -> user id
  const smsCodes = new Map(); // phone -> {code, sentAt, expiresAt}
  const devices = new Map(); // id -> device
  const workerTokens = [];
  const wxmpScenes = new Map(); // scene id -> {userId, createdAt, expiresAt, status, token}
  const orders = new Map(); // trade_no -> order
  const links = new Map(); // device id -> Set of sockets
  const received = [];
  const modelRequests = [];
  const waiters = new Set();
  const timers = createTimers();
  let nextUserId = 1001;
  let nextDeviceId = 1;
  let nextTokenId = 1;
  let nextMessageId = 1;
  let nextSeq = 1;
  const apiKey = `sk-standin-${randomBytes(18).toString('hex')}`;

  function publicUser(u) {
    return { id: u.id, phone: u.phone, nickname: u.nickname, quota: u.quota };
  }

  function publicDevice(d) {
    const user = usersById.get(d.user_id);
    return {
      id: d.id,
      user_id: d.user_id,
      device_name: d.device_name,
      device_type: d.device_type,
      device_serial_no: d.device_serial_no,
      client_version: d.client_version,
      ws_connected: (links.get(d.id)?.size ?? 0) > 0,
      wechat_bind: Boolean(user?.wechat),
      siri_key: d.siri_key,
      created_at: d.created_at,
      updated_at: d.updated_at,
    };
  }

  function userFromToken(value) {
    if (typeof value !== 'string' || value === '') return null;
    const id = sessions.get(value);
    return id === undefined ? null : usersById.get(id) ?? null;
  }

  function requireUser(req) {
    const header = req.headers.authorization ?? '';
    const m = /^Bearer\s+(\S+)$/i.exec(header);
    const user = m ? userFromToken(m[1]) : null;
    if (!user) throw new HttpError(401, '登录已失效，请重新登录');
    return user;
  }

  function newSession(user) {
    const t = token(32);
    sessions.set(t, user.id);
    return t;
  }

  function text(body, key, { required = true, max = 200 } = {}) {
    const v = body?.[key];
    if (v === undefined || v === null) {
      if (required) throw new HttpError(400, `缺少参数：${key}`);
      return null;
    }
    if (typeof v !== 'string') throw new HttpError(400, `参数类型错误：${key}`);
    const t = v.trim();
    if (required && t === '') throw new HttpError(400, `参数不能为空：${key}`);
    if (t.length > max) throw new HttpError(400, `参数过长：${key}`);
    return t;
  }

  function wholeNumber(value, key, { min = 0, max = Number.MAX_SAFE_INTEGER } = {}) {
    if (typeof value !== 'number' || !Number.isInteger(value) || value < min || value > max) {
      throw new HttpError(400, `参数必须是整数：${key}`);
    }
    return value;
  }

  function ownDevice(user, id) {
    const d = devices.get(id);
    if (!d || d.user_id !== user.id) throw new HttpError(404, '设备不存在');
    return d;
  }

  function payOrder(order) {
    if (order.status === 'success') return;
    order.status = 'success';
    order.paid_at = nowIso();
    const user = usersById.get(order.user_id);
    if (user) user.quota = Math.round((user.quota + order.amount) * 100) / 100;
    log(`order ${order.trade_no} paid: ${order.amount}`);
  }

  // --- REST API -------------------------------------------------------------------------------

  const payMethods = [
    { type: 'alipay', name: '支付宝', color: '#1677ff', min_topup: '1' },
    { type: 'wxpay', name: '微信支付', color: '#07c160', min_topup: '1' },
  ];

  const api = {
    'POST /auth/send-code': ({ body }) => {
      const phone = text(body, 'phone', { max: 20 });
      if (!/^\+?\d{5,15}$/.test(phone)) throw new HttpError(400, '手机号格式不正确');
      const code = String(Math.floor(Math.random() * 1e6)).padStart(6, '0');
      const at = Date.now();
      smsCodes.set(phone, { code, sentAt: at, expiresAt: at + CODE_TTL_MS });
      const dev = settings.devCode ? ` (the development code ${settings.devCode} is accepted too)` : '';
      log(`SMS code for ${maskPhone(phone)}: ${code}${dev}`);
      return { success: true, message: '验证码已发送' };
    },

    'POST /auth/verify-login': ({ body }) => {
      const phone = text(body, 'phone', { max: 20 });
      const code = text(body, 'code', { max: 10 });
      if (!/^\+?\d{5,15}$/.test(phone)) throw new HttpError(400, '手机号格式不正确');
      const sent = smsCodes.get(phone);
      const fresh = sent && sent.expiresAt > Date.now() && sameSecret(sent.code, code);
      const dev = settings.devCode !== '' && sameSecret(settings.devCode, code);
      if (!fresh && !dev) throw new HttpError(400, '验证码错误或已过期');
      if (fresh) smsCodes.delete(phone);
      let user = usersByPhone.get(phone);
      if (!user) {
        user = { id: nextUserId++, phone, nickname: `用户${phone.slice(-4)}`, quota: 10, wechat: null };
        usersByPhone.set(phone, user);
        usersById.set(user.id, user);
        log(`new user ${user.id} (${maskPhone(phone)})`);
      }
      return {
        success: true,
        token: newSession(user),
        user: publicUser(user),
        api_llm_key: apiKey,
        api_llm_base_url: `${baseUrl}/v1`,
      };
    },

    'POST /devices': ({ req, body }) => {
      const user = requireUser(req);
      const fields = {
        device_name: text(body, 'device_name'),
        device_type: text(body, 'device_type', { max: 40 }),
        device_serial_no: text(body, 'device_serial_no'),
        client_version: text(body, 'client_version', { max: 40 }),
      };
      // One record per user and serial: logging in again on the same computer keeps its id and key.
      let d = [...devices.values()].find((x) => x.user_id === user.id && x.device_serial_no === fields.device_serial_no);
      if (d) {
        Object.assign(d, fields, { updated_at: nowIso() });
      } else {
        d = { id: nextDeviceId++, user_id: user.id, ...fields, siri_key: randomBytes(8).toString('hex'), created_at: nowIso(), updated_at: nowIso() };
        devices.set(d.id, d);
        log(`device ${d.id} registered for user ${user.id}`);
      }
      return publicDevice(d);
    },

    'GET /devices/:id': ({ req, params }) => {
      const user = requireUser(req);
      if (!/^\d+$/.test(params.id)) throw new HttpError(400, '设备编号不正确');
      return publicDevice(ownDevice(user, Number(params.id)));
    },

    'POST /worker-connect-tokens': ({ req, body }) => {
      const user = requireUser(req);
      const bridge = ownDevice(user, wholeNumber(body?.bridge_device_id, 'bridge_device_id', { min: 1 }));
      const label = text(body, 'label', { required: false, max: 100 });
      let expiresAt;
      if (body?.expires_in_hours !== undefined && body?.expires_in_hours !== null) {
        const hours = wholeNumber(body.expires_in_hours, 'expires_in_hours', { max: 24 * 365 * 10 });
        expiresAt = new Date(Date.now() + hours * 3600 * 1000).toISOString();
      }
      const record = { id: nextTokenId++, secret: `wct_${token(24)}`, bridge_device_id: bridge.id, created_at: nowIso() };
      if (label) record.label = label;
      if (expiresAt) record.expires_at = expiresAt;
      workerTokens.push({ ...record, user_id: user.id });
      log(`worker connect token ${record.id} for device ${bridge.id}`);
      return record;
    },

    'GET /siri/command/shortcuts': ({ req }) => {
      requireUser(req);
      return { success: true, data: { shortcuts_url: `${baseUrl}/standin/siri-shortcut` }, message: 'ok' };
    },

    'GET /wx/bind-status': ({ req }) => {
      const user = requireUser(req);
      const state = {
        is_bound: Boolean(user.wechat),
        public_name: '本地替身公众号',
        nickname: user.wechat?.nickname ?? null,
      };
      return { success: true, ...state, data: state };
    },

    'POST /wxmp/login/qrcode': ({ req }) => {
      const user = requireUser(req);
      const sceneId = `scene_${token(9)}`;
      const at = Date.now();
      wxmpScenes.set(sceneId, { sceneId, userId: user.id, createdAt: at, expiresAt: at + WXMP_QR_SECONDS * 1000, status: 0, token: null });
      return {
        success: true,
        data: { scene_id: sceneId, qrcode_url: `${baseUrl}/standin/wxmp-qrcode/${sceneId}.svg`, expire_seconds: WXMP_QR_SECONDS },
        message: 'ok',
      };
    },

    'POST /wxmp/login/status': ({ body }) => {
      const sceneId = text(body, 'scene_id', { max: 100 });
      const scene = wxmpScenes.get(sceneId);
      if (!scene) throw new HttpError(404, '二维码不存在', { success: false });
      if (scene.status === 0 && scene.expiresAt <= Date.now()) scene.status = 2;
      if (scene.status === 2) return { success: false, message: '二维码已过期', data: { status: 2 } };
      if (scene.status === 0) return { success: true, data: { status: 0 } };
      const user = usersById.get(scene.userId);
      // The login that the scan produced is handed out once.
      const answer = { success: true, data: { status: 1, token: scene.token, user: publicUser(user) } };
      wxmpScenes.delete(sceneId);
      return answer;
    },

    'POST /wx/unbind': ({ req }) => {
      const user = requireUser(req);
      if (!user.wechat) return { success: false, message: '当前账号未绑定公众号' };
      user.wechat = null;
      return { success: true, message: '已解除绑定' };
    },

    'GET /models': ({ req }) => {
      requireUser(req);
      return { success: true, models: OFFICIAL_MODELS };
    },

    'GET /pay/methods': ({ req }) => {
      requireUser(req);
      return { success: true, data: { amount_options: [10, 50, 100, 200], pay_methods: payMethods, min_topup: 1, enable_online_topup: true } };
    },

    'POST /pay/create': ({ req, body }) => {
      const user = requireUser(req);
      const amount = body?.amount;
      if (typeof amount !== 'number' || !Number.isFinite(amount) || amount <= 0) throw new HttpError(400, '充值金额不正确');
      if (amount < 1) throw new HttpError(400, '最低充值金额为 ¥1');
      if (amount > 100000) throw new HttpError(400, '单笔充值金额不能超过 ¥100000');
      const method = text(body, 'payment_method', { max: 40 });
      if (!payMethods.some((m) => m.type === method)) throw new HttpError(400, '不支持的支付方式');
      if (method === 'wxpay') throw new HttpError(400, '微信充值暂不支持，请选择其他支付方式');
      const tradeNo = `T${Date.now()}${randomBytes(3).toString('hex')}`;
      const order = { trade_no: tradeNo, user_id: user.id, amount: Math.round(amount * 100) / 100, method, status: 'pending', created_at: nowIso() };
      orders.set(tradeNo, order);
      log(`order ${tradeNo} created: ${order.amount} by ${method}`);
      if (settings.autoPayMs > 0) timers.later(settings.autoPayMs, () => payOrder(order));
      return { success: true, pay_url: `${baseUrl}/standin/pay/${tradeNo}`, trade_no: tradeNo, amount: order.amount };
    },

    'GET /pay/status': ({ req, query }) => {
      const user = requireUser(req);
      const tradeNo = query.get('trade_no');
      if (!tradeNo) throw new HttpError(400, '缺少参数：trade_no');
      const order = orders.get(tradeNo);
      if (!order || order.user_id !== user.id) throw new HttpError(404, '订单不存在');
      return { success: true, trade_no: order.trade_no, status: order.status, paid: order.status === 'success', amount: order.amount };
    },

    'GET /pay/user-info': ({ req }) => {
      const user = requireUser(req);
      return { success: true, ...publicUser(user) };
    },
  };

  const routes = Object.entries(api).map(([key, handler]) => {
    const [method, pattern] = key.split(' ');
    const names = [];
    const re = new RegExp(`^${pattern.replace(/:(\w+)/g, (_, n) => { names.push(n); return '([^/]+)'; })}$`);
    return { method, re, names, handler };
  });

  function findRoute(method, path) {
    let pathMatched = false;
    for (const r of routes) {
      const m = r.re.exec(path);
      if (!m) continue;
      pathMatched = true;
      if (r.method !== method) continue;
      const params = {};
      r.names.forEach((n, i) => { params[n] = decodeURIComponent(m[i + 1]); });
      return { route: r, params };
    }
    return { pathMatched };
  }

  // --- the backend link -------------------------------------------------------------------------

  function record(deviceId, message) {
    const item = { seq: nextSeq++, at: nowIso(), device_id: deviceId, message };
    received.push(item);
    if (received.length > MAX_RECEIVED) received.shift();
    for (const w of [...waiters]) w();
  }

  function openLinks() {
    const out = [];
    for (const [deviceId, set] of links) for (const ws of set) out.push({ deviceId, ws });
    return out;
  }

  function acceptLink(ws, device) {
    if (!links.has(device.id)) links.set(device.id, new Set());
    links.get(device.id).add(ws);
    ws.connectedAt = nowIso();
    ws.userId = device.user_id;
    log(`backend link of device ${device.id} connected`);
    ws.on('message', (data, isBinary) => {
      if (isBinary) return;
      const raw = data.toString('utf8');
      let message;
      try {
        message = JSON.parse(raw);
      } catch {
        message = { unparsed: raw.slice(0, 2000) };
      }
      record(device.id, message);
    });
    ws.on('close', () => {
      links.get(device.id)?.delete(ws);
      if (links.get(device.id)?.size === 0) links.delete(device.id);
      log(`backend link of device ${device.id} closed`);
    });
    ws.on('error', () => {});
  }

  // --- the model ----------------------------------------------------------------------------------

  function messageText(message) {
    const c = message?.content;
    if (typeof c === 'string') return c;
    if (Array.isArray(c)) return c.filter((p) => p && p.type === 'text' && typeof p.text === 'string').map((p) => p.text).join('\n');
    return '';
  }

  // What the user typed. The gateway puts a time stamp in front of the text and sends the sender's
  // metadata (a line naming it and a fenced JSON block) as a user message of its own.
  function userWords(text) {
    return text
      .replace(/```[\s\S]*?```/g, '')
      .split('\n')
      .filter((line) => !/untrusted metadata/i.test(line))
      .join('\n')
      .replace(/^\s*\[[^\]\n]{0,80}\]\s*/, '')
      .trim();
  }

  // The words of the latest user message that has any, since the assistant last spoke.
  function lastUserWords(messages) {
    for (let i = messages.length - 1; i >= 0; i--) {
      if (messages[i]?.role === 'assistant') break;
      if (messages[i]?.role !== 'user') continue;
      const words = userWords(messageText(messages[i]));
      if (words !== '') return words;
    }
    return '';
  }

  function planReply(body) {
    const messages = body.messages;
    const last = messages[messages.length - 1];
    const model = OFFICIAL_MODELS.find((m) => m.model_id === body.model);
    const short = model?.model_id === 'standin-chat-mini';
    if (last?.role === 'tool') {
      const output = messageText(last).trim().slice(0, 500);
      return { kind: 'text', text: output ? `命令已经执行，输出如下：\n\n${output}\n\n（这是本地替身模型的固定回复。）` : '命令已经执行，没有输出。（这是本地替身模型的固定回复。）' };
    }
    const words = lastUserWords(messages);
    const canRunTools = Array.isArray(body.tools) && body.tools.some((t) => t?.function?.name === 'exec');
    if (COMMAND_WORDS.test(words)) {
      if (canRunTools) return { kind: 'tool', command: DEMO_COMMAND, words };
      return { kind: 'text', text: '我是本地替身模型。这次请求没有提供 exec 工具，所以不能运行命令。', words };
    }
    const quoted = words.length > 60 ? `${Array.from(words).slice(0, 60).join('')}…` : words;
    if (short) return { kind: 'text', text: `你好，我是本地替身模型 Mini，在这台电脑上回答。你说的是：「${quoted}」。`, words };
    return {
      kind: 'text',
      words,
      text: `你好！我是本地替身模型，在这台电脑上回答，不连接任何外部服务。你刚才说：「${quoted}」。` +
        '想看看命令审批卡片，可以对我说“运行一个命令”。',
    };
  }

  function chunk(id, model, delta, finish = null) {
    return `data: ${JSON.stringify({
      id, object: 'chat.completion.chunk', created: Math.floor(Date.now() / 1000), model,
      choices: [{ index: 0, delta, finish_reason: finish }],
    })}\n\n`;
  }

  function pieces(textValue, size = 6) {
    const chars = Array.from(textValue);
    const out = [];
    for (let i = 0; i < chars.length; i += size) out.push(chars.slice(i, i + size).join(''));
    return out;
  }

  async function answerModel(req, res, body) {
    const m = /^Bearer\s+(\S+)$/i.exec(req.headers.authorization ?? '');
    if (!m || !sameSecret(m[1], apiKey)) {
      return sendJson(req, res, 401, { error: { message: 'invalid api key', type: 'invalid_request_error', code: 'invalid_api_key' } });
    }
    if (!body || typeof body !== 'object' || Array.isArray(body)) {
      return sendJson(req, res, 400, { error: { message: 'the body must be a JSON object', type: 'invalid_request_error' } });
    }
    if (!Array.isArray(body.messages) || body.messages.length === 0) {
      return sendJson(req, res, 400, { error: { message: 'messages must be a non-empty array', type: 'invalid_request_error' } });
    }
    if (!OFFICIAL_MODELS.some((x) => x.model_id === body.model)) {
      return sendJson(req, res, 404, { error: { message: 'model not found', type: 'invalid_request_error', code: 'model_not_found' } });
    }
    const plan = planReply(body);
    modelRequests.push({
      at: nowIso(),
      model: body.model,
      stream: body.stream === true,
      last_role: body.messages.at(-1)?.role ?? null,
      user_text: (plan.words ?? '').slice(0, 200),
      answer: plan.kind === 'tool' ? 'tool_call' : 'text',
    });
    if (modelRequests.length > MAX_RECEIVED) modelRequests.shift();
    const id = `chatcmpl-${randomUUID()}`;
    const usage = { prompt_tokens: 0, completion_tokens: 0, total_tokens: 0 };
    const toolCall = { id: `call_${token(9)}`, type: 'function', function: { name: 'exec', arguments: JSON.stringify({ command: plan.command }) } };

    if (body.stream !== true) {
      const message = plan.kind === 'tool'
        ? { role: 'assistant', content: null, tool_calls: [toolCall] }
        : { role: 'assistant', content: plan.text };
      return sendJson(req, res, 200, {
        id, object: 'chat.completion', created: Math.floor(Date.now() / 1000), model: body.model,
        choices: [{ index: 0, message, finish_reason: plan.kind === 'tool' ? 'tool_calls' : 'stop' }],
        usage,
      });
    }

    res.writeHead(200, { 'content-type': 'text/event-stream; charset=utf-8', 'cache-control': 'no-cache', connection: 'keep-alive' });
    if (plan.kind === 'tool') {
      res.write(chunk(id, body.model, { role: 'assistant', content: null, tool_calls: [{ index: 0, id: toolCall.id, type: 'function', function: { name: 'exec', arguments: '' } }] }));
      res.write(chunk(id, body.model, { tool_calls: [{ index: 0, function: { arguments: toolCall.function.arguments } }] }));
      res.write(chunk(id, body.model, {}, 'tool_calls'));
    } else {
      res.write(chunk(id, body.model, { role: 'assistant', content: '' }));
      for (const piece of pieces(plan.text)) {
        if (res.destroyed) return;
        if (settings.chunkDelayMs) await sleep(settings.chunkDelayMs);
        res.write(chunk(id, body.model, { content: piece }));
      }
      res.write(chunk(id, body.model, {}, 'stop'));
    }
    if (body.stream_options?.include_usage) {
      res.write(`data: ${JSON.stringify({ id, object: 'chat.completion.chunk', created: Math.floor(Date.now() / 1000), model: body.model, choices: [], usage })}\n\n`);
    }
    res.write('data: [DONE]\n\n');
    res.end();
  }

  // --- the control API ------------------------------------------------------------------------------

  function waitForReceived(filter, waitMs) {
    return new Promise((resolve) => {
      const check = () => {
        const items = received.filter(filter);
        if (items.length > 0) { done(); resolve(items); }
      };
      const timer = setTimeout(() => { done(); resolve(received.filter(filter)); }, waitMs);
      const done = () => { clearTimeout(timer); waiters.delete(check); };
      waiters.add(check);
      check();
    });
  }

  function pickLink(deviceId) {
    const open = openLinks();
    if (deviceId !== undefined && deviceId !== null) {
      const id = wholeNumber(deviceId, 'device_id', { min: 1 });
      const mine = open.filter((l) => l.deviceId === id);
      if (mine.length === 0) throw new HttpError(409, `no backend link of device ${id} is connected`);
      return mine[mine.length - 1];
    }
    if (open.length === 0) throw new HttpError(409, 'no backend link is connected');
    return open[open.length - 1];
  }

  const control = {
    'GET /sms-codes': () => ({
      codes: [...smsCodes.entries()].map(([phone, c]) => ({ phone, code: c.code, sent_at: new Date(c.sentAt).toISOString() })),
      dev_code: settings.devCode || null,
    }),

    'GET /links': () => ({
      links: openLinks().map(({ deviceId, ws }) => ({ device_id: deviceId, user_id: ws.userId, connected_at: ws.connectedAt })),
    }),

    'POST /push': ({ body }) => {
      const link = pickLink(body?.device_id);
      if (typeof body?.raw === 'string') {
        link.ws.send(body.raw);
        return { ok: true, device_id: link.deviceId, raw: body.raw };
      }
      const message = body?.message;
      if (!message || typeof message !== 'object' || Array.isArray(message)) throw new HttpError(400, 'message must be a JSON object (or give raw text)');
      const sent = { ...message };
      if ((sent.type === 'siri_command' || sent.type === 'wx_command') && !('message_id' in sent)) sent.message_id = nextMessageId++;
      link.ws.send(JSON.stringify(sent));
      return { ok: true, device_id: link.deviceId, message: sent };
    },

    'GET /received': async ({ query }) => {
      const since = Number(query.get('since') ?? 0);
      const type = query.get('type');
      const device = query.get('device_id');
      const waitMs = Math.min(Number(query.get('wait_ms') ?? 0) || 0, MAX_WAIT_MS);
      if (!Number.isFinite(since)) throw new HttpError(400, 'since must be a number');
      const filter = (i) => i.seq > since && (!type || i.message?.type === type) && (!device || String(i.device_id) === device);
      const items = waitMs > 0 ? await waitForReceived(filter, waitMs) : received.filter(filter);
      return { items, last_seq: nextSeq - 1 };
    },

    'POST /close-link': ({ body }) => {
      const link = pickLink(body?.device_id);
      link.ws.close(1000, 'closed by the control API');
      return { ok: true, device_id: link.deviceId };
    },

    'POST /wxmp-scan': ({ body }) => {
      const sceneId = body?.scene_id;
      const pending = [...wxmpScenes.values()].filter((s) => s.status === 0 && s.expiresAt > Date.now());
      const scene = sceneId ? pending.find((s) => s.sceneId === sceneId) : pending[pending.length - 1];
      if (!scene) throw new HttpError(404, 'no pending official-account code');
      const user = usersById.get(scene.userId);
      user.wechat = { nickname: typeof body?.nickname === 'string' && body.nickname.trim() ? body.nickname.trim().slice(0, 40) : '微信用户' };
      scene.status = 1;
      scene.token = newSession(user);
      log(`official account bound for user ${user.id}`);
      return { ok: true, scene_id: scene.sceneId };
    },

    'POST /pay': ({ body }) => {
      const tradeNo = body?.trade_no;
      const pending = [...orders.values()].filter((o) => o.status === 'pending');
      const order = tradeNo ? orders.get(tradeNo) : pending[pending.length - 1];
      if (!order) throw new HttpError(404, 'no such pending order');
      payOrder(order);
      return { ok: true, trade_no: order.trade_no, amount: order.amount };
    },

    'GET /model-requests': () => ({ requests: modelRequests }),
  };

  // --- HTTP plumbing -------------------------------------------------------------------------------

  function corsHeaders(req) {
    const origin = req.headers.origin;
    return origin && allowedOrigins.has(origin) ? { 'access-control-allow-origin': origin, vary: 'Origin' } : {};
  }

  function sendJson(req, res, status, value, extra = {}) {
    if (res.headersSent) return;
    const payload = JSON.stringify(value);
    res.writeHead(status, { 'content-type': 'application/json; charset=utf-8', 'cache-control': 'no-store', ...corsHeaders(req), ...extra });
    res.end(payload);
  }

  function sendText(req, res, status, textValue, type = 'text/plain; charset=utf-8') {
    res.writeHead(status, { 'content-type': type, 'cache-control': 'no-store', ...corsHeaders(req) });
    res.end(textValue);
  }

  async function readJsonBody(req, limit) {
    const parts = [];
    let size = 0;
    for await (const part of req) {
      size += part.length;
      if (size > limit) throw new HttpError(413, '请求体过大');
      parts.push(part);
    }
    const raw = Buffer.concat(parts).toString('utf8').trim();
    if (raw === '') return undefined;
    try {
      return JSON.parse(raw);
    } catch {
      throw new HttpError(400, '请求体不是有效的 JSON');
    }
  }

  // Refuses what a loopback service must not serve: a foreign Host (DNS rebinding) or a foreign
  // page's Origin. Answers the reason, or null when the request may go on.
  function refusal(req, { allowPageOrigin }) {
    if (!isLoopbackHost(req.headers.host)) return 'only loopback host names are served';
    const origin = req.headers.origin;
    if (origin !== undefined && !(allowPageOrigin && allowedOrigins.has(origin))) return 'this origin is not allowed';
    return null;
  }

  function qrSvg(sceneId) {
    // Not a real code: nothing can scan it. The control API confirms the "scan".
    const cells = [];
    const seed = Buffer.from(sceneId);
    for (let y = 0; y < 21; y++) {
      for (let x = 0; x < 21; x++) {
        const finder = (x < 7 && y < 7) || (x > 13 && y < 7) || (x < 7 && y > 13);
        const on = finder ? (Math.max(Math.abs((x % 14) - 3), Math.abs((y % 14) - 3)) !== 2) : (seed[(x * 21 + y) % seed.length] >> ((x + y) % 7)) & 1;
        if (on) cells.push(`<rect x="${x}" y="${y}" width="1" height="1"/>`);
      }
    }
    return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="-2 -2 25 25" width="208" height="208"><rect x="-2" y="-2" width="25" height="25" fill="#fff"/><g fill="#111">${cells.join('')}</g></svg>`;
  }

  async function handle(req, res) {
    const url = new URL(req.url, 'http://127.0.0.1');
    const path = url.pathname;
    const method = req.method;
    const isControl = path === '/__control' || path.startsWith('/__control/');
    const why = refusal(req, { allowPageOrigin: !isControl });
    if (why) {
      log(`refused ${method} ${path}: ${why}`);
      return sendJson(req, res, 403, { error: why });
    }

    if (method === 'OPTIONS') {
      if (!req.headers.origin) return sendJson(req, res, 405, { error: 'method not allowed' });
      res.writeHead(204, {
        ...corsHeaders(req),
        'access-control-allow-methods': 'GET, POST, OPTIONS',
        'access-control-allow-headers': 'Content-Type, Authorization',
        'access-control-max-age': '600',
      });
      return res.end();
    }

    try {
      if (isControl) {
        const sub = path.slice('/__control'.length);
        const handler = control[`${method} ${sub}`];
        if (!handler) throw new HttpError(Object.keys(control).some((k) => k.endsWith(` ${sub}`)) ? 405 : 404, 'no such control route');
        const body = method === 'POST' ? await readJsonBody(req, MAX_API_BODY) : undefined;
        return sendJson(req, res, 200, await handler({ req, body, query: url.searchParams }));
      }

      if (path === '/v1/chat/completions') {
        if (method !== 'POST') throw new HttpError(405, 'method not allowed');
        let body;
        try {
          body = await readJsonBody(req, MAX_MODEL_BODY);
        } catch (e) {
          return sendJson(req, res, e.status ?? 400, { error: { message: e.status === 413 ? 'request too large' : 'the body is not valid JSON', type: 'invalid_request_error' } });
        }
        return await answerModel(req, res, body);
      }
      if (path === '/v1/models' && method === 'GET') {
        return sendJson(req, res, 200, { object: 'list', data: OFFICIAL_MODELS.map((m) => ({ id: m.model_id, object: 'model', owned_by: 'kestrimon-standin' })) });
      }

      const prefix = API_PREFIXES.find((p) => path.startsWith(`${p}/`));
      if (prefix) {
        const found = findRoute(method, path.slice(prefix.length));
        if (!found.route) throw new HttpError(found.pathMatched ? 405 : 404, found.pathMatched ? '请求方法不支持' : '接口不存在');
        const body = method === 'POST' ? await readJsonBody(req, MAX_API_BODY) : undefined;
        if (body !== undefined && (body === null || typeof body !== 'object' || Array.isArray(body))) throw new HttpError(400, '请求体必须是 JSON 对象');
        const answer = await found.route.handler({ req, body, params: found.params, query: url.searchParams });
        log(`${method} ${path} 200`);
        return sendJson(req, res, 200, answer);
      }

      if (method === 'GET' && path.startsWith('/standin/wxmp-qrcode/') && path.endsWith('.svg')) {
        const sceneId = decodeURIComponent(path.slice('/standin/wxmp-qrcode/'.length, -4));
        if (!wxmpScenes.has(sceneId)) throw new HttpError(404, 'no such code');
        return sendText(req, res, 200, qrSvg(sceneId), 'image/svg+xml');
      }
      if (method === 'GET' && path === '/standin/siri-shortcut') {
        return sendText(req, res, 200, 'Kestrimon 本地替身服务：这里没有真正的 Siri 快捷指令。\n');
      }
      if (method === 'GET' && path.startsWith('/standin/pay/')) {
        const order = orders.get(decodeURIComponent(path.slice('/standin/pay/'.length)));
        if (!order) throw new HttpError(404, '订单不存在');
        return sendText(req, res, 200, `Kestrimon 本地替身服务：订单 ${order.trade_no}，金额 ¥${order.amount.toFixed(2)}，状态 ${order.status}。\n`);
      }
      if (method === 'GET' && path === '/') {
        return sendJson(req, res, 200, { service: 'kestrimon-standin', api: `${baseUrl}/api/v1`, model: `${baseUrl}/v1` });
      }
      throw new HttpError(404, '接口不存在');
    } catch (e) {
      if (!(e instanceof HttpError)) {
        log(`error on ${method} ${path}: ${e?.message ?? e}`);
        return sendJson(req, res, 500, { error: '服务内部错误' });
      }
      if (!isControl) log(`${method} ${path} ${e.status}`);
      return sendJson(req, res, e.status, { ...e.extra, error: e.message, message: e.message });
    }
  }

  const server = http.createServer((req, res) => {
    handle(req, res).catch(() => {
      if (!res.headersSent) sendJson(req, res, 500, { error: '服务内部错误' });
      else res.destroy();
    });
  });
  server.keepAliveTimeout = 5000;

  const wss = new WebSocketServer({ noServer: true, maxPayload: 64 * 1024 * 1024 });

  server.on('upgrade', (req, socket, head) => {
    const refuse = (status, reason) => {
      log(`refused backend link: ${reason}`);
      socket.end(`HTTP/1.1 ${status} ${http.STATUS_CODES[status]}\r\nConnection: close\r\nContent-Type: application/json\r\n\r\n${JSON.stringify({ error: reason })}`);
    };
    const url = new URL(req.url, 'http://127.0.0.1');
    const why = refusal(req, { allowPageOrigin: false });
    if (why) return refuse(403, why);
    if (!LINK_PATHS.has(url.pathname)) return refuse(404, 'no WebSocket at this path');
    const q = url.searchParams;
    const user = userFromToken(q.get('token'));
    if (!user) return refuse(401, 'unknown or expired token');
    if (!/^\d+$/.test(q.get('user_id') ?? '') || Number(q.get('user_id')) !== user.id) return refuse(403, 'user_id does not match the token');
    const device = /^\d+$/.test(q.get('device_id') ?? '') ? devices.get(Number(q.get('device_id'))) : undefined;
    if (!device || device.user_id !== user.id) return refuse(403, 'device_id is not a device of this user');
    wss.handleUpgrade(req, socket, head, (ws) => acceptLink(ws, device));
  });

  return {
    server,
    apiKey,
    settings,
    async listen(port = settings.port) {
      const actual = await listenOnLoopback(server, port);
      baseUrl = `http://127.0.0.1:${actual}`;
      return actual;
    },
    async close() {
      timers.clear();
      for (const { ws } of openLinks()) ws.terminate();
      wss.close();
      await closeServer(server);
    },
  };
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  runFromCommandLine({
    name: 'standin',
    parseSettings,
    create: (settings) => createStandin(settings),
    what: (settings) => {
      const code = settings.devCode ? `; the development code ${settings.devCode} is always accepted` : '';
      return `(REST /api/v1, link /ws/connect, model /v1${code})`;
    },
  });
}
