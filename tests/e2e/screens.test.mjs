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
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startStandin } from './lib/standin.mjs';
import { isolatedHomeEnv, missingTools, processAlive, programPids, removeTree, startDisplay, startDriver, waitFor } from './lib/webdriver.mjs';

const binary = process.env.KESTRIMON_BINARY;
const missing = missingTools();
const skip = missing.length ? `missing tools: ${missing.join(', ')}` : false;
if (skip) console.log(`# screens e2e skipped: ${skip}`);

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const PHONE = '13912345678';

function inPage(body) {
  return `const done = arguments[arguments.length - 1];
    const bridge = window.__KESTRIMON__;
    (async () => { ${body} })().then((value) => done({ ok: true, value }), (e) => done({ ok: false, error: String(e && e.message || e) }));`;
}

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
  let display;
  let driver;
  let session;
  let home;
  let standin;
  let fakes;

  const invoke = (cmd, args = {}) =>
    session.executeAsync(inPage(`return await bridge.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)});`));
  // A WebDriver element reference: {"element-6066-…": id}.
  const ref = (value) => {
    const id = value && (value[ELEMENT] ?? Object.values(value)[0]);
    assert.ok(typeof id === 'string', `not an element reference: ${JSON.stringify(value)}`);
    return id;
  };
  const find = async (css) => ref(await session.cmd('POST', '/element', { using: 'css selector', value: css }));
  const findAll = async (css) => (await session.cmd('POST', '/elements', { using: 'css selector', value: css })).map(ref);
  // Waits for an element the way a person waits for the screen to show it.
  const present = (lookup, what) => waitFor(() => lookup().catch(() => null), (id) => !!id, { timeoutMs: 30000, intervalMs: 200, what });
  const click = async (css) => session.cmd('POST', `/element/${await present(() => find(css), css)}/click`, {});
  const text = async (css) => session.cmd('GET', `/element/${await find(css)}/text`);
  const byXpath = async (xpath) => ref(await session.cmd('POST', '/element', { using: 'xpath', value: xpath }));
  const clickButton = async (label) =>
    session.cmd('POST', `/element/${await present(() => byXpath(`//button[normalize-space()='${label}']`), `a button "${label}"`)}/click`, {});
  const type = async (css, value) => session.cmd('POST', `/element/${await find(css)}/value`, { text: value });
  const bodyText = () => session.execute('return document.body.innerText');
  const waitForText = (needle, timeoutMs = 30000) =>
    waitFor(bodyText, (t) => t.includes(needle), { timeoutMs, intervalMs: 200, what: `the text "${needle}"` });
  const waitForElement = (css, timeoutMs = 30000) =>
    waitFor(() => findAll(css), (list) => list.length > 0, { timeoutMs, intervalMs: 200, what: css });

  before(async () => {
    assert.ok(binary && existsSync(binary), `KESTRIMON_BINARY must name the built program (got ${binary})`);
    standin = await startStandin({ port: 18080 });
    home = mkdtempSync(path.join(tmpdir(), 'kestrimon-screens-e2e-'));
    display = await startDisplay();
    fakes = await startChannelFakes();
    driver = await startDriver({
      env: { ...isolatedHomeEnv(home, display), KESTRIMON_WEIXIN_BASE_URL: fakes.base, KESTRIMON_FEISHU_BASE_URL: fakes.base },
    });
    session = await driver.newSession({ binary, args: ['--automation'] });
    await session.setScriptTimeout(60000);
    try {
      // A loaded machine can make the gateway miss the gate's start-up limit; a person presses
      // "重新启动" then, and so does this test (twice at most).
      for (let attempt = 0; ; attempt++) {
        const shown = await waitFor(bodyText, (t) => t.includes('登录账号') || t.includes('重新启动'),
          { timeoutMs: 180000, intervalMs: 250, what: 'the login screen' });
        if (shown.includes('登录账号')) break;
        if (attempt >= 2) throw new Error(`the start-up gate failed: ${shown}`);
        const retry = ref(await session.cmd('POST', '/element', { using: 'xpath', value: "//button[normalize-space()='重新启动']" }));
        await session.cmd('POST', `/element/${retry}/click`, {});
        await waitFor(bodyText, (t) => !t.includes('重新启动'), { timeoutMs: 10000, what: 'the gate to run again' });
      }
    } catch (error) {
      // The program's log says why the start-up gate did not open.
      const logs = path.join(home, '.kestrimon', 'logs');
      const tail = existsSync(logs)
        ? readdirSync(logs).filter((f) => f.endsWith('.log')).map((f) => readFileSync(path.join(logs, f), 'utf8')).join('').split('\n').slice(-40).join('\n')
        : '(no log)';
      throw new Error(`${error.message}\n--- program log ---\n${tail}`);
    }
    // A new user logs in with the code the stand-in printed.
    await type('input[name="phone"]', PHONE);
    await clickButton('获取验证码');
    const code = await waitFor(() => standin.smsCode(PHONE), (c) => typeof c === 'string', { what: 'the stand-in to send a code' });
    await type('input[name="code"]', code);
    await clickButton('登录');
    await waitForElement('[data-testid="main-layout"]', 60000);
    await waitFor(() => session.execute("return localStorage.getItem('currentDevice')"), (d) => !!d, { what: 'the device registration' });
  });

  after(async () => {
    if (standin) await standin.stop();
    if (fakes) await fakes.close();
    if (session) await session.quit();
    if (driver) await driver.stop();
    if (display) await display.stop();
    if (home) {
      for (const pid of programPids(home)) try { process.kill(pid, 'SIGKILL'); } catch {}
      await waitFor(() => programPids(home).length === 0, (v) => v, { timeoutMs: 15000, what: 'the program to end' }).catch(() => {});
      // The web view's helper processes may still be writing their caches for a moment.
      try {
        removeTree(home);
      } catch (error) {
        console.log(`# left ${home} behind: ${error.message}`);
      }
    }
  });

  test('each menu entry opens its screen', async () => {
    for (const [menu, heading] of [
      ['control', '远程控制'],
      ['nodes', '节点中心'],
      ['skills', '技能配置'],
      ['security', '安全中心'],
      ['chat', null],
    ]) {
      await click(`[data-menu="${menu}"]`);
      await waitForElement(`[data-menu="${menu}"].active`);
      // The chat screen belongs to another part of the page; it only has to replace the others.
      await waitForElement(menu === 'chat' ? '.layout-content > :not([data-screen="security"])' : `[data-screen="${menu}"]`);
      if (heading) assert.equal(await text(`[data-screen="${menu}"] .page-title`), heading);
    }
    await click('[data-testid="user-button"]');
    await waitForElement('[data-screen="settings"]');
    assert.equal(await text('[data-screen="settings"] .page-title'), '设置中心');
    // The nodes screen reads the real gateway's connection.
    await click('[data-menu="nodes"]');
    await waitForText('网关在线');
  });

  test('the security centre shows what the gateway holds and a preset change reaches it', async (t) => {
    const held = await invoke('get_security_settings');
    if (pending(held)) {
      t.skip(`the back end has not landed: ${held.error}`);
      return;
    }
    assert.equal(held.ok, true, held.error);
    await click('[data-menu="security"]');
    await waitForElement('[data-section="exec"]');
    const settings = held.value.settings;
    assert.equal(await text('[data-testid="config-path"]'), held.value.openclawConfigPath || '当前未连接');
    const execBadge = await text('[data-section="exec"] .tag');
    assert.equal(execBadge, settings.exec.security === 'deny' ? '已禁止' : '已开启');
    const sandboxBadge = await text('[data-section="sandbox"] .tag');
    assert.equal(sandboxBadge, settings.sandbox.mode === 'off' ? '未隔离' : '已隔离');

    const target = settings.exec.security === 'deny' ? 'balanced' : 'strict';
    await click(`[data-preset="${target}"]`);
    await click('[data-screen="security"] .page-header-actions .btn-primary');
    await waitForText('已同步到 openclaw.json 与 exec-approvals.json');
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
    await click('[data-menu="skills"]');
    const keys = list.value.skills.map((s) => s.skillKey);
    assert.ok(keys.length > 0, 'the gateway reports skills');
    await waitForElement('[data-skill]');
    const shown = await session.execute('return Array.from(document.querySelectorAll("[data-skill]"), (e) => e.dataset.skill)');
    assert.deepEqual(shown, keys);
    const enabled = list.value.skills.filter((s) => s.disabled !== true).length;
    const eligible = list.value.skills.filter((s) => s.eligible === true).length;
    assert.equal(await text('[data-screen="skills"] .page-description'), `总数 ${keys.length} / 已启用 ${enabled} / 可用 ${eligible}`);

    // Switching one reaches the gateway.
    const skill = list.value.skills.find((s) => /^[\w-]+$/.test(s.skillKey));
    await click(`[data-skill="${skill.skillKey}"] [role="switch"]`);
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
    await click('[data-menu="skills"]');
    await clickButton('导入技能');
    await waitForElement('[role="dialog"][aria-label="导入技能"]');
    // The folder picker is not offered on this platform; its text is shown in the dialog.
    await clickButton('选择文件夹');
    await waitForText('当前平台暂不支持系统文件夹选择，请先手动填写目录路径');
    await type('[role="dialog"] input[placeholder^="例如"]', source);
    await clickButton('开始导入');
    await waitForElement('[data-testid="import-notice"]');
    const notice = await text('[data-testid="import-notice"]');
    assert.match(notice, /^已导入 e2e-skill 到共享目录：/);
    const target = notice.slice(notice.indexOf('：') + 1);
    assert.ok(existsSync(path.join(target, 'SKILL.md')), `the skill was copied to ${target}`);
  });

  test('the official account binds through its code', async () => {
    await click('[data-menu="control"]');
    await click('[data-channel="wechat"]');
    await clickButton('获取绑定二维码');
    await waitForElement('[data-testid="wechat-qr"]');
    const picture = await waitFor(
      () => session.execute('const img = document.querySelector(\'[data-testid="wechat-qr"]\'); return img.complete ? { src: img.getAttribute("src"), width: img.naturalWidth } : null'),
      (p) => p !== null, { what: 'the code picture to load or fail' });
    assert.match(picture.src, /^http:\/\/127\.0\.0\.1:18080\/standin\/wxmp-qrcode\/.+\.svg$/);
    assert.ok(picture.width > 0, `the code is a picture on the screen (naturalWidth ${picture.width})`);
    const before = await session.execute("return localStorage.getItem('token')");
    await standin.control('POST', '/wxmp-scan', { nickname: '窗口测试' });
    await waitForText('绑定成功');
    await waitForText('请关注公众号「本地替身公众号」开始使用公众号控制功能');
    const after = await session.execute("return [localStorage.getItem('token'), JSON.parse(localStorage.getItem('currentDevice')).wechat_bind]");
    assert.notEqual(after[0], before, 'the page took the login the binding handed out');
    await clickButton('返回控制列表');
    await waitFor(() => text('[data-channel="wechat"] [data-testid="channel-state"]'), (t) => t === '已绑定', { what: 'the card to read bound' });
  });

  test('a worker secret is issued for this computer', async () => {
    await click('[data-menu="nodes"]');
    await type('input[placeholder^="留空表示不过期"]', '72');
    await clickButton('生成 Worker Secret');
    await waitForElement('[data-testid="secret"]');
    assert.match(await text('[data-testid="secret"]'), /\S{8,}/);
    const device = await session.execute("return JSON.parse(localStorage.getItem('currentDevice')).id");
    await waitForText(`bridge_device_id: ${device}`);
  });

  test('a top-up is paid and the balance grows', async () => {
    await click('[data-testid="user-button"]');
    const before = await waitFor(() => text('[data-testid="settings-quota"]'), (t) => /\d/.test(t), { what: 'the balance' });
    await clickButton('去充值');
    await waitForText('选择充值金额');
    await clickButton('¥50');
    await clickButton('确认充值');
    await waitForElement('[data-testid="pay-qr"]');
    await waitForText('请使用支付宝扫码');
    await standin.control('POST', '/pay', {});
    await waitForText('已成功充值 ¥50.00');
    await waitFor(() => findAll('[data-testid="payment-dialog"]'), (l) => l.length === 0, { timeoutMs: 15000, what: 'the dialog to close' });
    const after = await waitFor(() => text('[data-testid="settings-quota"]'), (t) => t !== before, { what: 'the balance to grow' });
    const value = (t) => Number(t.replace(/[¥,]/g, ''));
    assert.equal(value(after), value(before) + 50);
  });

  test('the WeChat bot binds through its code, and the Feishu form tests before it saves', async () => {
    await click('[data-menu="control"]');
    await click('[data-channel="weixin"]');
    await waitForText('扫码绑定微信');
    await clickButton('获取绑定二维码');
    await waitForElement('[data-testid="weixin-qr"]');
    const src = await session.execute('return document.querySelector(\'[data-testid="weixin-qr"]\').getAttribute("src")');
    assert.match(src, /^data:image\/svg\+xml;base64,/);
    fakes.confirm();
    await waitForElement('[data-testid="weixin-bound"]', 60000);
    const enabled = await invoke('is_weixin_plugin_enabled');
    assert.deepEqual(enabled, { ok: true, value: true });
    await clickButton('返回控制列表');
    await waitFor(() => text('[data-channel="weixin"] [data-testid="channel-state"]'), (t) => t === '已绑定', { what: 'the bot card to read bound' });

    await click('[data-channel="feishu"]');
    await type('input[placeholder="cli_xxxxxxxxxxxxxxxx"]', 'cli_window');
    await type('input[placeholder="输入飞书应用的 App Secret"]', 'secret-window');
    await clickButton('检测连接');
    await waitForElement('[data-testid="feishu-test-result"].form-error');
    assert.equal(await session.execute("return document.querySelector('[data-channel-page=\"feishu\"] .btn-primary').disabled"), true);
    await clickButton('检测连接');
    await waitForText('连接成功！');
    await clickButton('保存配置');
    await waitForText('飞书配置已保存并同步到 OpenClaw');
    assert.deepEqual(await invoke('get_feishu_config'), { ok: true, value: { appId: 'cli_window', appSecret: 'secret-window', enabled: true } });
    assert.equal(fakes.feishuBodies[1].app_id, 'cli_window');
  });
});
