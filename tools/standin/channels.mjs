// A local stand-in for the two outside services the chat channels reach: the WeChat iLink bot
// service (bot login by QR code, and the bot API the gateway's `openclaw-weixin` plugin polls and
// sends through) and the Feishu open platform's tenant token call. Node built-ins only.
//
//   node tools/standin/channels.mjs [--port 18081] [--confirm-after-ms 0]
//
// It answers, on 127.0.0.1 only:
//   - GET  /ilink/bot/get_bot_qrcode?bot_type=3      a new login code
//   - GET  /ilink/bot/get_qrcode_status?qrcode=<id>  "wait" until the code is confirmed (through the
//          control API, or by itself after --confirm-after-ms), then the bot's credentials with this
//          service's own address as `baseurl`
//   - POST /ilink/bot/getupdates                     long poll: the messages the control API queued
//          for the bot, held up to 25 s when there are none
//   - POST /ilink/bot/sendmessage, /ilink/bot/getconfig, /ilink/bot/sendtyping
//   - POST /open-apis/auth/v3/tenant_access_token/internal
//   - a control API under /__control (see README.md beside this file).
// Everything lives in memory. Bot tokens and app secrets never reach its output.
import { randomBytes, randomUUID } from 'node:crypto';
import http from 'node:http';
import { pathToFileURL } from 'node:url';

import { closeServer, createTimers, listenOnLoopback, runFromCommandLine, sameSecret } from './service.mjs';

export const DEFAULT_PORT = 18081;
const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '[::1]']);
const MAX_BODY = 1024 * 1024;
const POLL_HOLD_MS = 25000;
const MAX_WAIT_MS = 30000;
const MAX_KEPT = 1000;

const secret = (bytes = 24) => randomBytes(bytes).toString('base64url');

function hostName(header) {
  if (typeof header !== 'string' || header === '') return null;
  if (header.startsWith('[')) return header.slice(0, header.indexOf(']') + 1);
  return header.split(':')[0];
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY) {
        reject(Object.assign(new Error('body too large'), { status: 413 }));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function parseJson(text) {
  if (text.trim() === '') return {};
  try {
    return JSON.parse(text);
  } catch {
    throw Object.assign(new Error('body is not JSON'), { status: 400 });
  }
}

function sendJson(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json; charset=utf-8', 'content-length': Buffer.byteLength(body) });
  res.end(body);
}

export function parseSettings(argv, env = {}) {
  const settings = {
    port: Number(env.STANDIN_CHANNELS_PORT ?? DEFAULT_PORT),
    confirmAfterMs: Number(env.STANDIN_CONFIRM_AFTER_MS ?? 0),
  };
  for (let i = 0; i < argv.length; i++) {
    const flag = argv[i];
    const value = argv[i + 1];
    if (flag === '--port') settings.port = Number(value);
    else if (flag === '--confirm-after-ms') settings.confirmAfterMs = Number(value);
    else throw new Error(`unknown argument: ${flag}`);
    i += 1;
  }
  if (!Number.isInteger(settings.port) || settings.port < 0 || settings.port > 65535) throw new Error('--port wants 0..65535');
  if (!Number.isInteger(settings.confirmAfterMs) || settings.confirmAfterMs < 0) throw new Error('--confirm-after-ms wants a whole number >= 0');
  return settings;
}

export function createChannelStandin(settings = { port: DEFAULT_PORT, confirmAfterMs: 0 }, log = (line) => process.stdout.write(`[standin-channels] ${line}\n`)) {
  let baseUrl = '';
  let botCount = 0;
  let seq = 0;
  const codes = new Map(); // qrcode id -> {id, created_at, confirmed, bot}
  const bots = new Map(); // bot id -> {bot_id, user_id, token, polls, last_poll_at, inbox: [], sent: []}
  const waiters = new Set(); // pending long polls and control waits: () => void
  const timers = createTimers();
  const feishuCalls = [];

  const wake = () => {
    for (const w of [...waiters]) w();
  };

  function confirmCode(code) {
    if (code.confirmed) return code.bot;
    botCount += 1;
    const tag = randomBytes(6).toString('hex');
    const bot = {
      bot_id: `${tag}@im.bot`,
      user_id: `standin-user-${botCount}@im.wechat`,
      token: secret(),
      polls: 0,
      last_poll_at: null,
      cursor: 0,
      inbox: [],
      sent: [],
    };
    bots.set(bot.bot_id, bot);
    code.confirmed = true;
    code.bot = bot;
    log(`code ${code.id} confirmed: bot ${bot.bot_id} for user ${bot.user_id}`);
    wake();
    return bot;
  }

  function botFromAuth(req) {
    const header = req.headers.authorization ?? '';
    const presented = header.startsWith('Bearer ') ? header.slice(7).trim() : '';
    if (!presented) return null;
    for (const bot of bots.values()) if (sameSecret(bot.token, presented)) return bot;
    return null;
  }

  // Waits until `ready()` gives a value or `ms` passes (then null); the answer's close (the caller
  // went away) ends it early.
  function waitFor(ready, ms, res) {
    const now = ready();
    if (now) return Promise.resolve(now);
    return new Promise((resolve) => {
      const done = (value) => {
        waiters.delete(check);
        clearTimeout(t);
        res?.off('close', closed);
        resolve(value);
      };
      const check = () => {
        const v = ready();
        if (v) done(v);
      };
      const closed = () => done(null);
      const t = setTimeout(() => done(null), ms);
      waiters.add(check);
      res?.on('close', closed);
    });
  }

  const botView = (bot) => ({
    bot_id: bot.bot_id,
    user_id: bot.user_id,
    polls: bot.polls,
    last_poll_at: bot.last_poll_at,
    queued: bot.inbox.length,
    sent: bot.sent.length,
  });

  async function ilink(req, res, url) {
    const path = url.pathname;
    if (req.method === 'GET' && path === '/ilink/bot/get_bot_qrcode') {
      const id = randomUUID().replace(/-/g, '');
      const code = { id, created_at: new Date().toISOString(), confirmed: false, bot: null };
      codes.set(id, code);
      if (settings.confirmAfterMs > 0) timers.later(settings.confirmAfterMs, () => confirmCode(code));
      log(`GET ${path}: code ${id}`);
      return sendJson(res, 200, { ret: 0, qrcode: id, qrcode_img_content: `${baseUrl}/standin/ilink-scan/${id}` });
    }
    if (req.method === 'GET' && path === '/ilink/bot/get_qrcode_status') {
      const code = codes.get(url.searchParams.get('qrcode') ?? '');
      if (!code) return sendJson(res, 200, { ret: 0, status: 'expired' });
      if (!code.confirmed) return sendJson(res, 200, { ret: 0, status: 'wait' });
      const { bot } = code;
      return sendJson(res, 200, {
        ret: 0,
        status: 'confirmed',
        bot_token: bot.token,
        ilink_bot_id: bot.bot_id,
        ilink_user_id: bot.user_id,
        baseurl: baseUrl,
      });
    }
    if (req.method === 'GET' && path.startsWith('/standin/ilink-scan/')) {
      const code = codes.get(decodeURIComponent(path.slice('/standin/ilink-scan/'.length)));
      if (!code) return sendJson(res, 404, { error: 'no such code' });
      const bot = confirmCode(code);
      return sendJson(res, 200, { ok: true, bot_id: bot.bot_id });
    }
    if (req.method !== 'POST' || !path.startsWith('/ilink/bot/')) return false;

    const body = parseJson(await readBody(req));
    const bot = botFromAuth(req);
    if (!bot) {
      log(`POST ${path}: unknown bot token`);
      return sendJson(res, 200, { ret: -14, errcode: -14, errmsg: 'session timeout' });
    }
    if (path === '/ilink/bot/getupdates') {
      bot.polls += 1;
      bot.last_poll_at = new Date().toISOString();
      if (bot.polls === 1) log(`bot ${bot.bot_id} polls for messages`);
      wake();
      const cursor = Number.parseInt(Buffer.from(String(body.get_updates_buf ?? ''), 'base64').toString('utf8'), 10) || 0;
      const pending = () => {
        const msgs = bot.inbox.filter((m) => m.seq > cursor);
        return msgs.length ? msgs : null;
      };
      const msgs = (await waitFor(pending, POLL_HOLD_MS, res)) ?? [];
      if (res.destroyed) return true;
      const last = msgs.length ? msgs[msgs.length - 1].seq : cursor;
      bot.inbox = bot.inbox.filter((m) => m.seq > last);
      return sendJson(res, 200, {
        ret: 0,
        msgs,
        get_updates_buf: Buffer.from(String(last)).toString('base64'),
        longpolling_timeout_ms: POLL_HOLD_MS + 10000,
      });
    }
    if (path === '/ilink/bot/sendmessage') {
      const msg = body.msg ?? {};
      const text = (msg.item_list ?? []).filter((i) => i?.type === 1).map((i) => String(i.text_item?.text ?? '')).join('');
      seq += 1;
      bot.sent.push({ seq, at: new Date().toISOString(), to_user_id: msg.to_user_id ?? null, context_token: msg.context_token ?? null, message_state: msg.message_state ?? null, text });
      if (bot.sent.length > MAX_KEPT) bot.sent.shift();
      log(`bot ${bot.bot_id} sent ${text.length} characters to ${msg.to_user_id ?? '?'}`);
      wake();
      return sendJson(res, 200, { ret: 0 });
    }
    if (path === '/ilink/bot/getconfig') return sendJson(res, 200, { ret: 0, typing_ticket: `typing-${bot.bot_id}` });
    if (path === '/ilink/bot/sendtyping') return sendJson(res, 200, { ret: 0 });
    return sendJson(res, 404, { ret: -1, errmsg: 'unknown path' });
  }

  async function feishu(req, res, url) {
    if (req.method !== 'POST' || url.pathname !== '/open-apis/auth/v3/tenant_access_token/internal') return false;
    const body = parseJson(await readBody(req));
    const appId = typeof body.app_id === 'string' ? body.app_id : '';
    const appSecret = typeof body.app_secret === 'string' ? body.app_secret : '';
    let answer;
    if (!appId.startsWith('cli_')) answer = { code: 10003, msg: 'invalid app_id' };
    else if (appSecret.length < 8) answer = { code: 10004, msg: 'invalid app_secret' };
    else answer = { code: 0, msg: 'ok', tenant_access_token: `t-${secret(12)}`, expire: 7200 };
    feishuCalls.push({ at: new Date().toISOString(), app_id: appId, code: answer.code });
    if (feishuCalls.length > MAX_KEPT) feishuCalls.shift();
    log(`tenant token for ${appId || '(none)'}: code ${answer.code}`);
    return sendJson(res, 200, answer);
  }

  async function control(req, res, url) {
    const path = url.pathname.slice('/__control'.length);
    const findBot = (id) => {
      const bot = id ? bots.get(id) : [...bots.values()].at(-1);
      if (!bot) throw Object.assign(new Error('no such bot'), { status: 404 });
      return bot;
    };
    if (req.method === 'GET' && path === '/ilink/state') {
      return sendJson(res, 200, {
        codes: [...codes.values()].map((c) => ({ qrcode: c.id, created_at: c.created_at, confirmed: c.confirmed })),
        bots: [...bots.values()].map(botView),
      });
    }
    if (req.method === 'POST' && path === '/ilink/confirm') {
      const body = parseJson(await readBody(req));
      const code = body.qrcode ? codes.get(body.qrcode) : [...codes.values()].filter((c) => !c.confirmed).at(-1);
      if (!code) throw Object.assign(new Error('no pending code'), { status: 404 });
      return sendJson(res, 200, { ok: true, qrcode: code.id, ...botView(confirmCode(code)) });
    }
    if (req.method === 'GET' && path === '/ilink/wait-poll') {
      // Waits until the bot polls after `since` polls (default: any poll at all).
      const bot = findBot(url.searchParams.get('bot_id'));
      const since = Number(url.searchParams.get('since') ?? 0);
      const ms = Math.min(Number(url.searchParams.get('wait_ms') ?? 0), MAX_WAIT_MS);
      await waitFor(() => bot.polls > since, ms, res);
      return sendJson(res, 200, botView(bot));
    }
    if (req.method === 'POST' && path === '/ilink/message') {
      // Queues a text from the bot's WeChat user (or `from`) for the bot's next poll.
      const body = parseJson(await readBody(req));
      const bot = findBot(body.bot_id);
      if (typeof body.text !== 'string' || body.text === '') throw Object.assign(new Error('text wanted'), { status: 400 });
      seq += 1;
      const now = Date.now();
      const msg = {
        seq,
        message_id: seq,
        from_user_id: typeof body.from === 'string' ? body.from : bot.user_id,
        to_user_id: bot.bot_id,
        create_time_ms: now,
        session_id: `standin-session-${bot.user_id}`,
        message_type: 1,
        message_state: 2,
        item_list: [{ type: 1, create_time_ms: now, text_item: { text: body.text } }],
        context_token: `ctx-${seq}`,
      };
      bot.inbox.push(msg);
      log(`queued message ${seq} for bot ${bot.bot_id}`);
      wake();
      return sendJson(res, 200, { ok: true, seq, from_user_id: msg.from_user_id });
    }
    if (req.method === 'GET' && path === '/ilink/sent') {
      const bot = findBot(url.searchParams.get('bot_id'));
      const since = Number(url.searchParams.get('since') ?? 0);
      const ms = Math.min(Number(url.searchParams.get('wait_ms') ?? 0), MAX_WAIT_MS);
      const fresh = () => {
        const items = bot.sent.filter((s) => s.seq > since);
        return items.length ? items : null;
      };
      const items = (await waitFor(fresh, ms, res)) ?? [];
      return sendJson(res, 200, { items });
    }
    if (req.method === 'GET' && path === '/feishu/calls') return sendJson(res, 200, { calls: feishuCalls });
    throw Object.assign(new Error('no such control route'), { status: 404 });
  }

  async function handle(req, res) {
    const host = hostName(req.headers.host);
    if (host !== null && !LOOPBACK_HOSTS.has(host)) return sendJson(res, 403, { error: 'not a loopback host' });
    const url = new URL(req.url, 'http://127.0.0.1');
    try {
      if (url.pathname.startsWith('/__control/')) {
        if (req.headers.origin) return sendJson(res, 403, { error: 'the control API takes no Origin' });
        return await control(req, res, url);
      }
      if ((await ilink(req, res, url)) !== false) return;
      if ((await feishu(req, res, url)) !== false) return;
      if (req.method === 'GET' && url.pathname === '/') return sendJson(res, 200, { service: 'kestrimon-standin-channels' });
      return sendJson(res, 404, { error: 'no such path' });
    } catch (e) {
      if (res.headersSent) return res.destroy();
      return sendJson(res, e.status ?? 500, { error: e.status ? e.message : 'internal error' });
    }
  }

  const server = http.createServer((req, res) => {
    handle(req, res).catch(() => res.destroy());
  });
  server.keepAliveTimeout = 5000;

  return {
    server,
    async listen(port = settings.port) {
      const actual = await listenOnLoopback(server, port);
      baseUrl = `http://127.0.0.1:${actual}`;
      return actual;
    },
    async close() {
      timers.clear();
      await closeServer(server);
    },
  };
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  runFromCommandLine({
    name: 'standin-channels',
    parseSettings,
    create: (settings) => createChannelStandin(settings),
    what: (settings) => {
      const confirm = settings.confirmAfterMs > 0 ? `; codes confirm themselves after ${settings.confirmAfterMs} ms` : '';
      return `(WeChat iLink /ilink/bot, Feishu /open-apis${confirm})`;
    },
  });
}
