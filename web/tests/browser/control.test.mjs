import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { startStaticServer, USER } from './harness.mjs'
import { invokes, openLoggedIn, openTab, rests, waitForCalls } from './screens-lib.mjs'

let server
before(async () => {
  server = await startStaticServer()
})
after(() => server.close())

const QR_PNG = 'data:image/png;base64,iVBORw0KGgo='

describe('remote control', () => {
  test('the overview shows each channel bound or not', async () => {
    const app = await openLoggedIn(server, {
      device: { id: 42, device_name: 'Kestrimon-Linux', siri_key: '0123456789abcdef' },
      commands: {
        is_weixin_plugin_enabled: { ok: true },
        get_feishu_config: { ok: { appId: '', appSecret: 's', enabled: true } },
      },
      rest: { 'GET /wx/bind-status': { body: { data: { is_bound: true } } } },
    })
    try {
      const { page } = app
      await openTab(page, 'control')
      const state = (id) => page.locator(`[data-channel="${id}"] [data-testid="channel-state"]`)
      await page.waitForFunction(() => document.querySelector('[data-channel="weixin"] [data-testid="channel-state"]')?.textContent === '已绑定')
      await page.waitForFunction(() => document.querySelector('[data-channel="wechat"] [data-testid="channel-state"]')?.textContent === '已绑定')
      assert.equal(await state('feishu').textContent(), '未绑定')
      assert.equal(await state('siri').textContent(), '已绑定')
      await page.getByText('控制密钥 01234567****cdef').waitFor()
      // The device now records the binding.
      const device = await page.evaluate(() => JSON.parse(localStorage.getItem('currentDevice')))
      assert.equal(device.wechat_bind, true)

      await page.locator('[data-channel="siri"]').click()
      await page.getByTestId('siri-key').getByText('012345****cdef').waitFor()
      const reset = page.getByRole('button', { name: '重置密钥' })
      assert.equal(await reset.isDisabled(), true)
      assert.equal(await reset.getAttribute('title'), '暂未开放')
      await page.getByRole('button', { name: '返回控制列表' }).click()
      await page.locator('[data-channel="wechat"]').waitFor()
    } finally {
      await app.close()
    }
  })

  test('the Siri page copies the key and shows the shortcut as a QR code', async () => {
    const shortcuts = { body: { success: false, message: '快捷指令暂未配置' } }
    const app = await openLoggedIn(server, {
      device: { id: 42, device_name: 'Kestrimon-Linux', siri_key: 'SK-0123456789' },
      rest: { 'GET /siri/command/shortcuts': shortcuts },
    })
    try {
      const { page, context } = app
      await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin })
      await openTab(page, 'control')
      await page.locator('[data-channel="siri"]').click()
      await page.getByRole('button', { name: '复制密钥' }).click()
      await page.getByText('已复制').waitFor()
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'SK-0123456789')

      await page.getByRole('button', { name: '查看快捷指令二维码' }).click()
      const dialog = page.getByRole('dialog', { name: '快捷指令二维码' })
      await dialog.getByText('快捷指令暂未配置').waitFor()
      shortcuts.body = { success: true, data: { shortcuts_url: 'https://www.icloud.com/shortcuts/abc' } }
      await dialog.getByRole('button', { name: '重试' }).click()
      const qr = dialog.getByTestId('siri-qr')
      await qr.waitFor()
      assert.match(await qr.getAttribute('src'), /^data:image\/gif;base64,/)
      assert.equal(await qr.evaluate((img) => img.naturalWidth > 0), true, 'the code is a real picture')
    } finally {
      await app.close()
    }
  })

  test('the WeChat bot code is polled one check at a time through to bound', async () => {
    const app = await openLoggedIn(server, {
      clock: true,
      commands: {
        is_weixin_plugin_enabled: { ok: false },
        get_weixin_qrcode: { ok: { ret: 0, qrcode: 'q-1', qrcode_img_content: 'https://ilink.example/q-1', qrcode_img_base64: QR_PNG } },
        get_weixin_qrcode_status: [
          { hold: true },
          { err: 'connect ECONNREFUSED' },
          { ok: { ret: 0, status: 'wait' } },
          { ok: { ret: 0, status: 'confirmed', baseurl: 'https://ilink.example', bot_token: 'bt-1', ilink_bot_id: 'b-1', ilink_user_id: 'u-1' } },
        ],
        save_weixin_config: { err: 'gateway restart failed' },
      },
    })
    try {
      const { page } = app
      await openTab(page, 'control')
      await page.locator('[data-channel="weixin"]').click()
      await page.getByRole('button', { name: '获取绑定二维码' }).click()
      const img = page.getByTestId('weixin-qr')
      await img.waitFor()
      assert.equal(await img.getAttribute('src'), QR_PNG)

      // The first check is still out: three periods pass without a second one.
      await waitForCalls(app, 'invoke', 'get_weixin_qrcode_status')
      await page.clock.runFor(9000)
      assert.equal(invokes(await app.log(), 'get_weixin_qrcode_status').length, 1)
      await page.evaluate(() => window.__fake.release('get_weixin_qrcode_status', { ok: { ret: 0, status: 'wait' } }))

      await page.clock.runFor(3000)
      await page.getByText('扫码状态检查失败，正在自动重试：connect ECONNREFUSED').waitFor()
      await page.clock.runFor(3000)
      await page.getByText('扫码状态检查失败，正在自动重试').waitFor({ state: 'detached' })
      await page.clock.runFor(3000)
      await page.getByTestId('weixin-bound').waitFor()
      // Saving failed after the back end kept the settings: shown, and the page is bound all the same.
      await page.getByText('保存配置失败: gateway restart failed').waitFor()
      const [save] = invokes(await app.log(), 'save_weixin_config')
      assert.deepEqual(save.args, {
        payload: { baseurl: 'https://ilink.example', bot_token: 'bt-1', ilink_bot_id: 'b-1', ilink_user_id: 'u-1' },
      })
      const checks = invokes(await app.log(), 'get_weixin_qrcode_status')
      assert.equal(checks.length, 4)
      assert.deepEqual(checks[0].args, { qrcode: 'q-1' })
      await page.clock.runFor(9000)
      assert.equal(invokes(await app.log(), 'get_weixin_qrcode_status').length, 4, 'polling stops once bound')
    } finally {
      await app.close()
    }
  })

  test('the Feishu form saves only after a good test of the current values', async () => {
    const app = await openLoggedIn(server, {
      commands: {
        get_feishu_config: { ok: null },
        test_feishu_connection: [{ ok: { success: false, message: 'app secret invalid' } }, { ok: { success: true, bot_name: 'Bot' } }],
        save_feishu_config: { ok: null },
      },
    })
    try {
      const { page } = app
      await openTab(page, 'control')
      await page.locator('[data-channel="feishu"]').click()
      const save = page.getByRole('button', { name: '保存配置' })
      const test = page.getByRole('button', { name: '检测连接' })
      await page.getByPlaceholder('cli_xxxxxxxxxxxxxxxx').fill('  cli_a1 ')
      assert.equal(await test.isDisabled(), true, 'a blank secret disables the test')
      await page.getByPlaceholder('输入飞书应用的 App Secret').fill('secret-1')
      await test.click()
      await page.getByTestId('feishu-test-result').getByText('app secret invalid').waitFor()
      assert.equal(await save.isDisabled(), true)
      await test.click()
      await page.getByTestId('feishu-test-result').getByText('连接成功！').waitFor()
      assert.equal(await save.isDisabled(), false)
      // Another secret needs another test.
      await page.getByPlaceholder('输入飞书应用的 App Secret').fill('secret-2')
      assert.equal(await save.isDisabled(), true)
      await page.getByPlaceholder('输入飞书应用的 App Secret').fill('secret-1')
      assert.equal(await page.getByTestId('feishu-test-result').count(), 0, 'editing clears the result')
      await save.click()
      await page.getByText('飞书配置已保存并同步到 OpenClaw').waitFor()
      const log = await app.log()
      assert.deepEqual(invokes(log, 'test_feishu_connection')[0].args, { appId: 'cli_a1', appSecret: 'secret-1' })
      assert.deepEqual(invokes(log, 'save_feishu_config')[0].args, { appId: 'cli_a1', appSecret: 'secret-1' })
      await page.getByRole('button', { name: '返回控制列表' }).click()
      await page.waitForFunction(() => document.querySelector('[data-channel="feishu"] [data-testid="channel-state"]')?.textContent === '已绑定')
    } finally {
      await app.close()
    }
  })

  // Where the backend's codes are served: the API's own origin (the page's setting) and the QR host.
  const API_QR = 'http://127.0.0.1:18080/standin/wxmp-qrcode/scene-1.svg'
  const SVG = '<svg xmlns="http://www.w3.org/2000/svg" width="208" height="208"><rect width="208" height="208"/></svg>'
  const pictures = {
    'GET /standin/wxmp-qrcode/scene-1.svg': { body: SVG, contentType: 'image/svg+xml' },
    'GET /cgi-bin/showqrcode': { body: SVG, contentType: 'image/svg+xml' },
    'GET /qr.svg': { body: SVG, contentType: 'image/svg+xml' },
  }
  const qrAnswer = (expire, url = API_QR) => ({
    body: { success: true, data: { scene_id: 'scene-1', qrcode_url: url, expire_seconds: expire } },
  })
  // Waits until the code's picture has loaded or failed; whether it shows.
  const qrShows = async (page, url) => {
    await page.waitForFunction((u) => {
      const img = document.querySelector('[data-testid="wechat-qr"]')
      return img && img.getAttribute('src') === u && img.complete
    }, url)
    return page.getByTestId('wechat-qr').evaluate((img) => img.naturalWidth > 0)
  }

  async function startBinding(rest) {
    const app = await openLoggedIn(server, { clock: true, rest: { ...pictures, ...rest } })
    const { page } = app
    await openTab(page, 'control')
    await page.locator('[data-channel="wechat"]').click()
    await page.getByRole('button', { name: '获取绑定二维码' }).click()
    await page.getByTestId('wechat-qr').waitFor()
    return app
  }

  test('the official-account code expires while it is polled', async () => {
    const status = { body: { success: true, data: { status: 0 } } }
    const app = await startBinding({
      'GET /wx/bind-status': { body: { is_bound: false } },
      'POST /wxmp/login/qrcode': qrAnswer(5),
      'POST /wxmp/login/status': status,
    })
    try {
      const { page } = app
      assert.equal(await qrShows(page, API_QR), true, 'the code is a picture the user can scan')
      await waitForCalls(app, 'rest', 'POST /wxmp/login/status')
      await page.clock.runFor(2000)
      const calls = await waitForCalls(app, 'rest', 'POST /wxmp/login/status', 2)
      assert.deepEqual(calls[0].body, { scene_id: 'scene-1' })
      assert.equal(calls[0].authorization, null)
      await page.clock.runFor(3000)
      await page.getByText('二维码已过期，请刷新').waitFor()
      assert.equal(await page.getByTestId('wechat-qr').count(), 0)
      const polled = rests(await app.log(), 'POST /wxmp/login/status').length
      await page.clock.runFor(6000)
      assert.equal(rests(await app.log(), 'POST /wxmp/login/status').length, polled, 'polling stops with the code')
    } finally {
      await app.close()
    }
  })

  test('the code shows from the API and the QR host the settings name, and from nowhere else', async () => {
    const code = qrAnswer(120)
    const app = await startBinding({ 'GET /wx/bind-status': { body: { is_bound: false } }, 'POST /wxmp/login/qrcode': code })
    try {
      const { page } = app
      for (const [url, shows] of [
        [API_QR, true],
        ['https://mp.weixin.qq.com/cgi-bin/showqrcode?ticket=t1', true],
        ['https://evil.example/qr.svg', false],
        ['http://127.0.0.1:18889/qr.svg', false],
      ]) {
        code.body = qrAnswer(120, url).body
        await page.getByRole('button', { name: '刷新二维码' }).click()
        assert.equal(await qrShows(page, url), shows, url)
      }
    } finally {
      await app.close()
    }
  })

  test('binding as the same user replaces only the token and user', async () => {
    const bindStatus = { body: { is_bound: false } }
    const status = { body: { success: true, data: { status: 0 } } }
    const app = await startBinding({ 'GET /wx/bind-status': bindStatus, 'POST /wxmp/login/qrcode': qrAnswer(60), 'POST /wxmp/login/status': status })
    try {
      const { page } = app
      await waitForCalls(app, 'rest', 'POST /wxmp/login/status')
      status.body = { success: true, data: { status: 1, token: 'tok-2', user: { ...USER, nickname: '新昵称' } } }
      bindStatus.body = { is_bound: true, public_name: '助手号', nickname: '微信用户' }
      await page.clock.runFor(2000)
      await page.getByText('绑定成功').waitFor()
      await page.getByText('请关注公众号「助手号」开始使用公众号控制功能').waitFor()
      const stored = await page.evaluate(() => [localStorage.getItem('token'), JSON.parse(localStorage.getItem('user')).nickname])
      assert.deepEqual(stored, ['tok-2', '新昵称'])
      const log = await app.log()
      assert.equal(invokes(log, 'cleanup_client').length, 0)
      assert.equal(rests(log, 'POST /devices').length, 0)
      const polled = rests(await app.log(), 'POST /wxmp/login/status').length
      await page.clock.runFor(6000)
      assert.equal(rests(await app.log(), 'POST /wxmp/login/status').length, polled, 'polling stops once bound')
    } finally {
      await app.close()
    }
  })

  test('binding as another user is a fresh login', async () => {
    const status = { body: { success: true, data: { status: 0 } } }
    const other = { id: 8, phone: '13900139000', nickname: '另一个用户', quota: 1 }
    const app = await startBinding({
      'GET /wx/bind-status': { body: { is_bound: false } },
      'POST /wxmp/login/qrcode': qrAnswer(60),
      'POST /wxmp/login/status': status,
      'POST /devices': { body: { id: 99, device_name: 'Kestrimon-Linux' } },
      'GET /devices/99': { body: { id: 99, ws_connected: true } },
    })
    try {
      const { page } = app
      await waitForCalls(app, 'rest', 'POST /wxmp/login/status')
      const before = invokes(await app.log(), 'init_client').length
      status.body = { success: true, data: { status: 1, token: 'tok-3', user: other } }
      await page.clock.runFor(2000)
      await page.getByText('绑定成功').waitFor()
      await waitForCalls(app, 'invoke', 'init_client', before + 1)
      const log = await app.log()
      const inits = invokes(log, 'init_client')
      const at = (entry) => log.indexOf(entry)
      const cleanup = invokes(log, 'cleanup_client')[0]
      const device = rests(log, 'POST /devices')[0]
      const init = inits[inits.length - 1]
      assert.ok(cleanup && device, 'cleanup and device registration ran')
      assert.ok(at(cleanup) < at(device) && at(device) < at(init), 'cleanup, then registration, then init')
      assert.deepEqual(init.args.params.user_id, 8)
      assert.deepEqual(init.args.params.device_id, 99)
      assert.equal(init.args.params.token, 'tok-3')
      assert.equal(device.authorization, 'Bearer tok-3')
      assert.equal(invokes(log, 'init_client').filter((e) => e.args.params.token === 'tok-1' && at(e) > at(cleanup)).length, 0)
      const stored = await page.evaluate(() => [localStorage.getItem('token'), JSON.parse(localStorage.getItem('currentDevice')).id])
      assert.deepEqual(stored, ['tok-3', 99])
    } finally {
      await app.close()
    }
  })

  test('unbinding asks first and returns to the overview', async () => {
    const bindStatus = { body: { is_bound: true, nickname: '微信用户' } }
    const unbind = { body: { success: false, message: '服务繁忙' } }
    const app = await openLoggedIn(server, { rest: { 'GET /wx/bind-status': bindStatus, 'POST /wx/unbind': unbind } })
    try {
      const { page } = app
      await openTab(page, 'control')
      await page.locator('[data-channel="wechat"]').click()
      await page.getByText('绑定账号：微信用户').waitFor()
      await page.getByRole('button', { name: '解除绑定' }).click()
      await page.getByText('解绑后将无法通过公众号远程控制，确定继续吗？').waitFor()
      await page.getByRole('button', { name: '确认解绑' }).click()
      await page.getByText('服务繁忙').waitFor()

      unbind.body = { success: true }
      bindStatus.body = { is_bound: false }
      await page.getByRole('button', { name: '解除绑定' }).click()
      await page.getByRole('button', { name: '确认解绑' }).click()
      await page.waitForFunction(() => document.querySelector('[data-channel="wechat"] [data-testid="channel-state"]')?.textContent === '未绑定')
      const device = await page.evaluate(() => JSON.parse(localStorage.getItem('currentDevice')))
      assert.equal(device.wechat_bind, false)
    } finally {
      await app.close()
    }
  })
})
