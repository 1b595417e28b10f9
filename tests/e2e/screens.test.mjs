// The logged-in screens in the real window with the real gateway and the local stand-in for the
// maker's service: a new user logs in, every menu entry opens its screen, the security centre shows
// and changes what the gateway holds, the skills screen lists, switches and imports the gateway's
// skills, and the screens that talk to the maker's service (official account, worker secret, top-up)
// work against the stand-in. Driven through WebDriver element commands; `invoke` and the stand-in's
// control API only set up or look behind the screen.
//
// Environment: KESTRIMON_BINARY, the built program (with node/ and openclaw/ beside it). The page
// must keep its loopback base addresses (no VITE_API_BASE_URL / VITE_WS_BASE_URL at build time).
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startStandin } from './lib/standin.mjs';
import { button, click, findAll, inPage, text, type, waitForElement, waitForText } from './lib/ui.mjs';
import { waitFor } from './lib/webdriver.mjs';
import { logIn, openWindow, passStartupGate, windowSuite } from './lib/window.mjs';

const { binary, skip } = windowSuite('screens');

const PHONE = '13912345678';

// Stands in, on a loopback port, for the two outside services the channel pages reach: the WeChat bot
// login service and Feishu's token endpoint. `confirm()` makes the bot code read as scanned.
async function startChannelFakes() {
  let confirmed = false;
  const feishuBodies = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const url = new URL(req.url, 'http://x');
      let answer = { ret: -1, msg: 'unknown path' };
      if (url.pathname === '/ilink/bot/get_bot_qrcode') {
        answer = { ret: 0, qrcode: 'q-window', qrcode_img_content: 'https://liteapp.weixin.qq.com/q/window' };
      } else if (url.pathname === '/ilink/bot/get_qrcode_status') {
        answer = confirmed
          ? { ret: 0, status: 'confirmed', bot_token: 'bot-token-window', ilink_bot_id: 'bot-window@im.bot', ilink_user_id: 'user-window@im.wechat', baseurl: base }
          : { ret: 0, status: 'wait' };
      } else if (url.pathname === '/open-apis/auth/v3/tenant_access_token/internal') {
        feishuBodies.push(JSON.parse(body || '{}'));
        answer = feishuBodies.length === 1 ? { code: 10014, msg: 'app secret invalid' } : { code: 0, tenant_access_token: 't-window', expire: 7200 };
      }
      res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(answer));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return { base, feishuBodies, confirm: () => { confirmed = true; }, close: () => new Promise((resolve) => server.close(resolve)) };
}

// A back end that has not landed yet answers "<name> is not available yet".
const pending = (answer) => !answer.ok && /is not available yet/.test(answer.error);

describe('the logged-in screens in the window', { skip }, () => {
  let win;
  let session;
  let home;
  let standin;
  let fakes;

  const invoke = (cmd, args = {}) =>
    session.executeAsync(inPage(`return await bridge.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)});`));

  before(async () => {
    standin = await startStandin({ port: 18080 });
    fakes = await startChannelFakes();
    win = await openWindow({
      binary, name: 'screens', env: { KESTRIMON_WEIXIN_BASE_URL: fakes.base, KESTRIMON_FEISHU_BASE_URL: fakes.base },
    });
    ({ session, home } = win);
    await passStartupGate(session, { log: win.log });
    // A new user logs in with the code the stand-in printed.
    await logIn(session, { phone: PHONE, code: () => standin.smsCode(PHONE) });
    await waitFor(() => session.execute("return localStorage.getItem('currentDevice')"), (d) => !!d, { what: 'the device registration' });
  });

  after(async () => {
    if (standin) await standin.stop();
    if (fakes) await fakes.close();
    if (win) await win.close();
  });

  test('each menu entry opens its screen', async () => {
    for (const [menu, heading] of [
      ['control', '远程控制'],
      ['nodes', '节点中心'],
      ['skills', '技能配置'],
      ['security', '安全中心'],
      ['chat', null],
    ]) {
      await click(session, `[data-menu="${menu}"]`);
      await waitForElement(session, `[data-menu="${menu}"].active`);
      // The chat screen belongs to another part of the page; it only has to replace the others.
      await waitForElement(session, menu === 'chat' ? '.layout-content > :not([data-screen="security"])' : `[data-screen="${menu}"]`);
      if (heading) assert.equal(await text(session, `[data-screen="${menu}"] .page-title`), heading);
    }
    await click(session, '[data-testid="user-button"]');
    await waitForElement(session, '[data-screen="settings"]');
    assert.equal(await text(session, '[data-screen="settings"] .page-title'), '设置中心');
    // The nodes screen reads the real gateway's connection.
    await click(session, '[data-menu="nodes"]');
    await waitForText(session, '网关在线');
  });

  test('the security centre shows what the gateway holds and a preset change reaches it', async (t) => {
    const held = await invoke('get_security_settings');
    if (pending(held)) {
      t.skip(`the back end has not landed: ${held.error}`);
      return;
    }
    assert.equal(held.ok, true, held.error);
    await click(session, '[data-menu="security"]');
    await waitForElement(session, '[data-section="exec"]');
    const settings = held.value.settings;
    assert.equal(await text(session, '[data-testid="config-path"]'), held.value.openclawConfigPath || '当前未连接');
    const execBadge = await text(session, '[data-section="exec"] .tag');
    assert.equal(execBadge, settings.exec.security === 'deny' ? '已禁止' : '已开启');
    const sandboxBadge = await text(session, '[data-section="sandbox"] .tag');
    assert.equal(sandboxBadge, settings.sandbox.mode === 'off' ? '未隔离' : '已隔离');

    const target = settings.exec.security === 'deny' ? 'balanced' : 'strict';
    await click(session, `[data-preset="${target}"]`);
    await click(session, '[data-screen="security"] .page-header-actions .btn-primary');
    await waitForText(session, '已同步到 openclaw.json 与 exec-approvals.json');
    const after = await invoke('get_security_settings');
    assert.equal(after.ok, true, after.error);
    if (target === 'strict') {
      assert.equal(after.value.settings.exec.security, 'deny');
      assert.equal(after.value.settings.sandbox.mode, 'all');
    } else {
      assert.equal(after.value.settings.exec.security, 'allowlist');
      assert.equal(after.value.settings.sandbox.mode, 'non-main');
    }
  });

  test('the skills screen lists the gateway skills', async (t) => {
    const list = await invoke('get_skills_list');
    if (pending(list)) {
      t.skip(`the back end has not landed: ${list.error}`);
      return;
    }
    assert.equal(list.ok, true, list.error);
    await click(session, '[data-menu="skills"]');
    const keys = list.value.skills.map((s) => s.skillKey);
    assert.ok(keys.length > 0, 'the gateway reports skills');
    await waitForElement(session, '[data-skill]');
    const shown = await session.execute('return Array.from(document.querySelectorAll("[data-skill]"), (e) => e.dataset.skill)');
    assert.deepEqual(shown, keys);
    const enabled = list.value.skills.filter((s) => s.disabled !== true).length;
    const eligible = list.value.skills.filter((s) => s.eligible === true).length;
    assert.equal(await text(session, '[data-screen="skills"] .page-description'), `总数 ${keys.length} / 已启用 ${enabled} / 可用 ${eligible}`);

    // Switching one reaches the gateway.
    const skill = list.value.skills.find((s) => /^[\w-]+$/.test(s.skillKey));
    await click(session, `[data-skill="${skill.skillKey}"] [role="switch"]`);
    await waitFor(async () => {
      const now = await invoke('get_skills_list');
      return now.ok && now.value.skills.find((s) => s.skillKey === skill.skillKey).disabled;
    }, (disabled) => disabled === !skill.disabled, { timeoutMs: 30000, intervalMs: 500, what: `${skill.skillKey} switched` });
    await waitFor(() => session.execute(`return document.querySelector('[data-skill="${skill.skillKey}"] [role="switch"]').getAttribute('aria-checked')`),
      (v) => v === String(skill.disabled), { what: 'the switch to follow' });
  });

  test('a skill folder typed into the import dialog lands in the shared skills folder', async () => {
    const source = path.join(home, 'Downloads', 'e2e-skill');
    mkdirSync(source, { recursive: true });
    writeFileSync(path.join(source, 'SKILL.md'), '---\nname: e2e-skill\ndescription: A skill for the window test\n---\n\nSays hello.\n');
    await click(session, '[data-menu="skills"]');
    await click(session, button('导入技能'));
    await waitForElement(session, '[role="dialog"][aria-label="导入技能"]');
    // The folder picker is not offered on this platform; its text is shown in the dialog.
    await click(session, button('选择文件夹'));
    await waitForText(session, '当前平台暂不支持系统文件夹选择，请先手动填写目录路径');
    await type(session, '[role="dialog"] input[placeholder^="例如"]', source);
    await click(session, button('开始导入'));
    await waitForElement(session, '[data-testid="import-notice"]');
    const notice = await text(session, '[data-testid="import-notice"]');
    assert.match(notice, /^已导入 e2e-skill 到共享目录：/);
    const target = notice.slice(notice.indexOf('：') + 1);
    assert.ok(existsSync(path.join(target, 'SKILL.md')), `the skill was copied to ${target}`);
  });

  test('the official account binds through its code', async () => {
    await click(session, '[data-menu="control"]');
    await click(session, '[data-channel="wechat"]');
    await click(session, button('获取绑定二维码'));
    await waitForElement(session, '[data-testid="wechat-qr"]');
    const picture = await waitFor(
      () => session.execute('const img = document.querySelector(\'[data-testid="wechat-qr"]\'); return img.complete ? { src: img.getAttribute("src"), width: img.naturalWidth } : null'),
      (p) => p !== null, { what: 'the code picture to load or fail' });
    assert.match(picture.src, /^http:\/\/127\.0\.0\.1:18080\/standin\/wxmp-qrcode\/.+\.svg$/);
    assert.ok(picture.width > 0, `the code is a picture on the screen (naturalWidth ${picture.width})`);
    const before = await session.execute("return localStorage.getItem('token')");
    await standin.control('POST', '/wxmp-scan', { nickname: '窗口测试' });
    await waitForText(session, '绑定成功');
    await waitForText(session, '请关注公众号「本地替身公众号」开始使用公众号控制功能');
    const after = await session.execute("return [localStorage.getItem('token'), JSON.parse(localStorage.getItem('currentDevice')).wechat_bind]");
    assert.notEqual(after[0], before, 'the page took the login the binding handed out');
    await click(session, button('返回控制列表'));
    await waitFor(() => text(session, '[data-channel="wechat"] [data-testid="channel-state"]'), (t) => t === '已绑定', { what: 'the card to read bound' });
  });

  test('a worker secret is issued for this computer', async () => {
    await click(session, '[data-menu="nodes"]');
    await type(session, 'input[placeholder^="留空表示不过期"]', '72');
    await click(session, button('生成 Worker Secret'));
    await waitForElement(session, '[data-testid="secret"]');
    assert.match(await text(session, '[data-testid="secret"]'), /\S{8,}/);
    const device = await session.execute("return JSON.parse(localStorage.getItem('currentDevice')).id");
    await waitForText(session, `bridge_device_id: ${device}`);
  });

  test('a top-up is paid and the balance grows', async () => {
    await click(session, '[data-testid="user-button"]');
    const before = await waitFor(() => text(session, '[data-testid="settings-quota"]'), (t) => /\d/.test(t), { what: 'the balance' });
    await click(session, button('去充值'));
    await waitForText(session, '选择充值金额');
    await click(session, button('¥50'));
    await click(session, button('确认充值'));
    await waitForElement(session, '[data-testid="pay-qr"]');
    await waitForText(session, '请使用支付宝扫码');
    await standin.control('POST', '/pay', {});
    await waitForText(session, '已成功充值 ¥50.00');
    await waitFor(() => findAll(session, '[data-testid="payment-dialog"]'), (l) => l.length === 0, { timeoutMs: 15000, what: 'the dialog to close' });
    const after = await waitFor(() => text(session, '[data-testid="settings-quota"]'), (t) => t !== before, { what: 'the balance to grow' });
    const value = (t) => Number(t.replace(/[¥,]/g, ''));
    assert.equal(value(after), value(before) + 50);
  });

  test('the WeChat bot binds through its code, and the Feishu form tests before it saves', async () => {
    await click(session, '[data-menu="control"]');
    await click(session, '[data-channel="weixin"]');
    await waitForText(session, '扫码绑定微信');
    await click(session, button('获取绑定二维码'));
    await waitForElement(session, '[data-testid="weixin-qr"]');
    const src = await session.execute('return document.querySelector(\'[data-testid="weixin-qr"]\').getAttribute("src")');
    assert.match(src, /^data:image\/svg\+xml;base64,/);
    fakes.confirm();
    await waitForElement(session, '[data-testid="weixin-bound"]', { timeoutMs: 60000 });
    const enabled = await invoke('is_weixin_plugin_enabled');
    assert.deepEqual(enabled, { ok: true, value: true });
    await click(session, button('返回控制列表'));
    await waitFor(() => text(session, '[data-channel="weixin"] [data-testid="channel-state"]'), (t) => t === '已绑定', { what: 'the bot card to read bound' });

    await click(session, '[data-channel="feishu"]');
    await type(session, 'input[placeholder="cli_xxxxxxxxxxxxxxxx"]', 'cli_window');
    await type(session, 'input[placeholder="输入飞书应用的 App Secret"]', 'secret-window');
    await click(session, button('检测连接'));
    await waitForElement(session, '[data-testid="feishu-test-result"].form-error');
    assert.equal(await session.execute("return document.querySelector('[data-channel-page=\"feishu\"] .btn-primary').disabled"), true);
    await click(session, button('检测连接'));
    await waitForText(session, '连接成功！');
    await click(session, button('保存配置'));
    await waitForText(session, '飞书配置已保存并同步到 OpenClaw');
    assert.deepEqual(await invoke('get_feishu_config'), { ok: true, value: { appId: 'cli_window', appSecret: 'secret-window', enabled: true } });
    assert.equal(fakes.feishuBodies[1].app_id, 'cli_window');
  });
});
