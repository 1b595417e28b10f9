// The chat and model screens in the real window, with the real gateway, a loopback fake model and a
// loopback fake of the login endpoints, driven as a person does (typing and clicking); `invoke`
// only looks behind the screen. One program and one gateway serve every case, in order.
//
// Environment: KESTRIMON_BINARY, the built program (with node/ and openclaw/ beside it).
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startChatApp } from './lib/chat_app.mjs';
import { click, findAll, inPage, KEYS, text, type, waitForElement } from './lib/ui.mjs';
import { missingTools, waitFor } from './lib/webdriver.mjs';

const binary = process.env.KESTRIMON_BINARY;
const missing = missingTools();
const skip = missing.length ? `missing tools: ${missing.join(', ')}` : false;
if (skip) console.log(`# chat e2e skipped: ${skip}`);

// A 2x2 PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP8z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==',
  'base64');

describe('the chat and model screens in the real window', { skip }, () => {
  let app;
  let session;
  let chatReady = null; // null, or why the chat cannot send in this build

  const call = (body) => session.executeAsync(inPage(body), [], 120000);
  const lastRequest = async () => (await app.model.requests()).at(-1);
  const requestText = (req) => JSON.stringify(req?.body?.messages ?? []);
  const botMessages = () => findAll(session, '[data-testid="chat-message"].from-bot');

  // Sends `message` through the input and waits until the reply ends (the send button is back).
  async function sendAndWait(message, { timeoutMs = 120000 } = {}) {
    await type(session, '[data-testid="chat-input"]', message + KEYS.enter);
    await waitForElement(session, '[data-testid="stop"]', { timeoutMs: 10000 });
    await waitForElement(session, '[data-testid="send"]', { timeoutMs });
  }

  before(async () => {
    assert.ok(binary && existsSync(binary), `KESTRIMON_BINARY must name the built program (got ${binary})`);
    app = await startChatApp({ binary });
    session = app.session;
  });

  after(async () => {
    if (app) await app.stop();
  });

  test('the model screen chooses a custom model, with the key hidden until revealed', async () => {
    await click(session, '[data-testid="user-button"]');
    await click(session, '[data-testid="open-model-dialog"]');
    await waitForElement(session, '[data-testid="model-dialog"]', { text: '假官方模型' });
    await click(session, '[data-testid="open-custom-dialog"]');
    await type(session, '[data-testid="custom-model-name"]', 'E2E 模型');
    await type(session, '[data-testid="custom-model-id"]', 'fake-chosen');
    const key = await type(session, '[data-testid="custom-api-key"]', 'sk-chosen');
    assert.equal(await session.cmd('GET', `/element/${key}/attribute/type`), 'password');
    await click(session, '[data-testid="reveal-api-key"]');
    assert.equal(await session.cmd('GET', `/element/${key}/attribute/type`), 'text');
    await type(session, '[data-testid="custom-base-url"]', app.model.base);
    await click(session, '[data-testid="save-custom-model"]');
    await waitForElement(session, '[data-testid="current-model"]', { text: 'E2E 模型' });
    assert.equal((await findAll(session, '[data-testid="custom-model-dialog"]')).length, 0, 'the dialogs close');

    const config = await call("return await bridge.invoke('get_model_config');");
    assert.equal(config.ok, true, config.error);
    assert.equal(config.value.model_id, 'fake-chosen');
    assert.equal(config.value.base_url, app.model.base);

    const probe = await call("return await bridge.invoke('set_chat_exec_target', { sessionKey: null, nodeId: null });");
    if (!probe.ok && /not available yet/.test(probe.error)) chatReady = probe.error;
  });

  test('a message gets the model\'s streamed reply, from the chosen model', async (t) => {
    if (chatReady) return t.skip(chatReady);
    const reply = '这是给第一条消息的回复，分几段流出来。';
    await app.model.control({ mode: 'normal', reply, chunks: 6, delayMs: 150 });
    await click(session, '[data-menu="chat"]');
    await waitForElement(session, '[data-testid="gateway-chip"]', { text: '网关已连接', timeoutMs: 60000 });
    await sendAndWait('e2e 你好');
    await waitForElement(session, '[data-testid="chat-message"].from-bot', { text: reply });
    const req = await lastRequest();
    assert.equal(req.headers.authorization, 'Bearer sk-chosen');
    assert.equal(req.body.model, 'fake-chosen');
    assert.match(requestText(req), /e2e 你好/);
    assert.equal(await text(session, '[data-testid="chat-title"]'), '新对话');
  });

  test('stopping a slow reply keeps what it said and shows "已中止" after it', async (t) => {
    if (chatReady) return t.skip(chatReady);
    await app.model.control({ mode: 'slow', reply: '慢慢地回答。' });
    const before = (await botMessages()).length;
    await type(session, '[data-testid="chat-input"]', '请慢慢回答' + KEYS.enter);
    await waitFor(async () => (await botMessages()).length > before, (v) => v, { timeoutMs: 60000, what: 'the first delta' });
    await waitForElement(session, '[data-testid="chat-message"].from-bot', { text: '慢慢地回答', timeoutMs: 60000 });
    await click(session, '[data-testid="stop"]');
    const stopped = await waitForElement(session, '[data-testid="chat-message"].from-bot', { text: '已中止', timeoutMs: 30000 });
    const shown = await session.cmd('GET', `/element/${stopped}/text`);
    assert.match(shown, /慢慢地回答。[\s\S]*已中止/, 'the partial reply stays, the stop is shown after it');
    await waitForElement(session, '[data-testid="send"]');
    await app.model.control({ mode: 'normal' });
  });

  test('a model that keeps failing: its error is shown, also after the 30 s fallback, and the message stays', async (t) => {
    if (chatReady) return t.skip(chatReady);
    // The gateway retries a failing model for about a minute before it reports the failure.
    await app.model.control({ mode: '500' });
    await type(session, '[data-testid="chat-input"]', '这次会失败' + KEYS.enter);
    await waitForElement(session, '[data-testid="stop"]', { timeoutMs: 10000 });
    await waitForElement(session, '[data-testid="chat-notice"]', { text: '500', timeoutMs: 240000 });
    await waitForElement(session, '[data-testid="chat-message"].from-user', { text: '这次会失败' });
    await waitForElement(session, '[data-testid="send"]');
    await app.model.control({ mode: 'normal' });
  });

  test('four 5 MiB pictures are refused before sending; the connection stays and the next message goes', async (t) => {
    if (chatReady) return t.skip(chatReady);
    const picks = ['a', 'b', 'c', 'd'].map((n) => {
      const file = path.join(app.home, `big-${n}.png`);
      writeFileSync(file, Buffer.concat([PNG, Buffer.alloc(5 * 1024 * 1024 - PNG.length, n.charCodeAt(0))]));
      return file;
    });
    for (const file of picks) {
      const input = await waitForElement(session, '[data-testid="image-input"]');
      await session.cmd('POST', `/element/${input}/value`, { text: file });
    }
    await waitFor(() => findAll(session, '[data-testid="attachments"] img'), (imgs) => imgs.length === 4,
      { timeoutMs: 60000, what: 'four thumbnails' });
    await click(session, '[data-testid="send"]');
    await waitForElement(session, '[data-testid="composer-error"]', { text: '图片合计太大' });
    await waitForElement(session, '[data-testid="gateway-chip"]', { text: '网关已连接' });
    for (let i = 0; i < 4; i++) await click(session, '[data-testid="attachments"] [title="移除"]');
    await waitFor(() => findAll(session, '[data-testid="attachments"]'), (rows) => rows.length === 0, { what: 'the pictures removed' });
    await app.model.control({ mode: 'normal', reply: '连接还在。', chunks: 2, delayMs: 50 });
    await sendAndWait('还在吗');
    await waitForElement(session, '[data-testid="chat-message"].from-bot', { text: '连接还在。', timeoutMs: 120000 });
    assert.doesNotMatch(requestText(await lastRequest()), /data:image/, 'the pictures never went');
    await waitForElement(session, '[data-testid="gateway-chip"]', { text: '网关已连接' });
  });

  test('an attached image reaches the model', async (t) => {
    if (chatReady) return t.skip(chatReady);
    const file = path.join(app.home, 'picture.png');
    writeFileSync(file, PNG);
    await app.model.control({ mode: 'normal', reply: '我看到了一张小图。', chunks: 2, delayMs: 50 });
    const input = await waitForElement(session, '[data-testid="image-input"]');
    await session.cmd('POST', `/element/${input}/value`, { text: file });
    await waitForElement(session, '[data-testid="attachments"] img');
    // The gateway's first image can hold its event loop long enough for the send request to time
    // out (the page then marks the message failed); its reply still arrives in the session.
    await sendAndWait('图里有什么？', { timeoutMs: 180000 });
    await waitForElement(session, '[data-testid="chat-message"].from-bot', { text: '我看到了一张小图。', timeoutMs: 180000 });
    const req = await lastRequest();
    assert.match(requestText(req), new RegExp(`data:image/png;base64,${PNG.toString('base64').slice(0, 40).replace(/[+/]/g, '.')}`));
  });

  test('a command the model asks for waits for approval; "允许执行" runs it and its reply arrives', async (t) => {
    if (chatReady) return t.skip(chatReady);
    await app.model.control({ mode: 'tool', command: 'echo probe-exec-e2e', reply: '命令已经执行完了。', chunks: 2, delayMs: 50 });
    await type(session, '[data-testid="chat-input"]', '请运行命令' + KEYS.enter);
    const card = await waitForElement(session, '[data-testid="approval-card"]', { text: 'echo probe-exec-e2e', timeoutMs: 90000 });
    assert.match(await session.cmd('GET', `/element/${card}/text`), /命令执行确认/);
    // The model has asked for the command; from here on it answers in words.
    await app.model.control({ mode: 'normal', reply: '命令已经执行完了。', chunks: 2, delayMs: 50 });
    await click(session, '[data-testid="approval-card"] [title="仅本次允许"]');
    await waitForElement(session, '[data-testid="approval-card"]', { text: '已批准' });
    await waitForElement(session, '[data-testid="chat-message"].from-bot', { text: '命令已经执行完了。', timeoutMs: 90000 });
    // Once the command has run, the gateway reports it to the session in a turn of its own, which
    // the model answers too. The case ends when that answer is given: a later case's reply must not
    // be what this session hears.
    const report = await waitFor(async () => (await app.model.requests()).find((r) => /Exec finished/.test(requestText(r))),
      (r) => r?.doneAt !== undefined, { timeoutMs: 90000, what: "the model's answer to the command's report" });
    assert.match(requestText(report), /probe-exec-e2e/, 'the command ran and its output went back to the model');
    await waitForElement(session, '[data-testid="send"]', { timeoutMs: 60000 });
  });

  test('sessions: create, switch and delete', async (t) => {
    if (chatReady) return t.skip(chatReady);
    const firstKey = (await call("return localStorage.getItem('belqo.currentChatSessionKey');")).value;
    await click(session, '[data-testid="new-chat"]');
    await waitForElement(session, '[data-testid="chat-title"]', { text: '新对话' });
    await app.model.control({ mode: 'normal', reply: '第二个会话的回复。', chunks: 2, delayMs: 50 });
    await sendAndWait('第二个会话');
    const secondKey = (await call("return localStorage.getItem('belqo.currentChatSessionKey');")).value;
    assert.notEqual(secondKey, firstKey);

    // Switch back through the sidebar: the first session's history comes back.
    await click(session, `.session-row[data-session-key="${firstKey}"]`);
    await waitForElement(session, '[data-testid="chat-message"].from-user', { text: 'e2e 你好' });
    assert.equal((await call("return localStorage.getItem('belqo.currentChatSessionKey');")).value, firstKey);
    // The list may still be changing from one session to the other; in the end it holds none of
    // the second session's reply.
    await waitFor(() => text(session, '[data-testid="message-list"]'), (t) => !t.includes('第二个会话的回复。'),
      { timeoutMs: 10000, what: "the first session's list without the second session's reply" });

    // Delete the second one.
    await click(session, `.session-row[data-session-key="${secondKey}"]`);
    await waitForElement(session, '[data-testid="chat-message"].from-bot', { text: '第二个会话的回复。' });
    await click(session, '[data-testid="clear-session"]');
    await click(session, '[data-testid="confirm-dialog"] .btn-danger', { text: '确认删除' });
    await waitForElement(session, '[data-testid="chat-title"]', { text: '新对话' });
    const listed = await waitFor(async () => (await call("return await bridge.invoke('list_chat_sessions', { limit: 50 });")).value,
      (v) => v && !v.sessions.some((s) => s.key === secondKey), { what: 'the deleted session to leave the list' });
    assert.ok(listed.sessions.some((s) => s.key === firstKey));
    await waitFor(() => findAll(session, `.session-row[data-session-key="${secondKey}"]`), (rows) => rows.length === 0,
      { timeoutMs: 30000, what: 'the sidebar to drop the session' });
  });

  test('sealing: the data folder, foreign origins, navigation and unreadable bridge calls', async () => {
    const outside = path.join(app.home, 'outside.png');
    const inside = path.join(app.data, 'probe.png');
    writeFileSync(outside, PNG);
    writeFileSync(inside, PNG);
    const loads = await call(`
      const load = (p) => new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve('loaded');
        img.onerror = () => resolve('refused');
        img.src = bridge.convertFileSrc(p);
      });
      const read = (p) => fetch(bridge.convertFileSrc(p)).then((r) => r.ok ? 'read' : 'refused ' + r.status, () => 'refused');
      return {
        outside: await load(${JSON.stringify(outside)}),
        inside: await load(${JSON.stringify(inside)}),
        config: await read(${JSON.stringify(path.join(app.data, '.openclaw.json'))}),
        identity: await read(${JSON.stringify(path.join(app.data, 'device.json'))}),
        foreign: await fetch('http://127.0.0.1:${app.model.port}/requests').then(() => 'reached', () => 'blocked'),
        evaluated: (() => { try { return eval('1 + 1'); } catch (e) { return 'no eval'; } })(),
      };`);
    assert.equal(loads.ok, true, loads.error);
    assert.ok(existsSync(path.join(app.data, '.openclaw.json')) && existsSync(path.join(app.data, 'device.json')));
    assert.deepEqual(loads.value, {
      outside: 'loaded', inside: 'refused', config: 'refused', identity: 'refused', foreign: 'blocked', evaluated: 'no eval',
    });

    const url = await session.url();
    await session.execute(`location.href = 'http://127.0.0.1:${app.model.port}/requests'`);
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(await session.url(), url);
    await waitForElement(session, '[data-testid="main-layout"]');

    // Half an emoji still gets its answer; arguments too deep to read get an error, never silence.
    const cut = await call("return await bridge.invoke('get_device_serial', { note: 'x\\ud83d' });");
    assert.equal(cut.ok, true, cut.error);
    const deep = await call("let v = 0; for (let i = 0; i < 200; i++) v = [v]; return await bridge.invoke('get_device_serial', { v });");
    assert.deepEqual(deep, { ok: false, error: "the call's arguments cannot be read" });
    const logDir = path.join(app.data, 'logs');
    const logs = readdirSync(logDir).map((f) => readFileSync(path.join(logDir, f), 'utf8')).join('');
    assert.match(logs, /asset request outside the allowed scope refused/);
    assert.match(logs, /refused a navigation away from the embedded page/);
  });
});
