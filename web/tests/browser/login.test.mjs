import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { DEFAULT_COMMANDS, DEVICE, logIn, names, openApp, restName, startStaticServer, storeLogin, USER, waitForLog } from './harness.mjs'

let server
before(async () => {
  server = await startStaticServer()
})
after(() => server.close())

const storedLogin = (page) =>
  page.evaluate(() => ['token', 'user', 'currentDevice'].map((k) => localStorage.getItem(k)))

describe('login', () => {
  test('a short phone number is refused before any request', async () => {
    const app = await openApp(server)
    try {
      const { page } = app
      await page.getByTestId('login-screen').waitFor()
      await page.getByPlaceholder('请输入手机号').fill('1380013')
      await page.getByRole('button', { name: '获取验证码' }).click()
      await page.getByText('请输入正确的手机号').waitFor()
      assert.deepEqual(names(await app.log(), ['rest']), [])
    } finally {
      await app.close()
    }
  })

  test('an empty field is named when the form is sent, before any request', async () => {
    const app = await openApp(server)
    try {
      const { page } = app
      await page.getByTestId('login-screen').waitFor()
      const submit = page.getByRole('button', { name: '登录', exact: true })
      await submit.click()
      await page.getByTestId('login-error').getByText('请输入手机号').waitFor()
      await page.getByPlaceholder('请输入手机号').fill(USER.phone)
      await submit.click()
      await page.getByTestId('login-error').getByText('请输入验证码').waitFor()
      assert.deepEqual(names(await app.log(), ['rest']), [])
    } finally {
      await app.close()
    }
  })

  test('a login without model credentials ends on the login screen with the reason', async () => {
    const app = await openApp(server, {
      commands: {
        get_model_config: {
          ok: {
            ...DEFAULT_COMMANDS.get_model_config.ok,
            official_provider: { api_key: '', base_url: '', models: [{ model_id: 'bq-pro', model_name: 'BQ Pro' }] },
          },
        },
      },
      rest: { 'POST /auth/verify-login': { body: { token: 'tok-1', user: USER } } },
    })
    try {
      const { page } = app
      await page.getByTestId('login-screen').waitFor()
      await page.getByPlaceholder('请输入手机号').fill(USER.phone)
      await page.getByPlaceholder('请输入验证码').fill('123456')
      await page.getByRole('button', { name: '登录', exact: true }).click()
      await page
        .getByTestId('login-error')
        .getByText('本地模型配置缺失：已保存官方模型列表，但缺少官方模型凭证，请退出登录后重新登录。')
        .waitFor()
      assert.deepEqual(await storedLogin(page), [null, null, null])
      assert.equal((await app.log()).filter((e) => e.kind === 'invoke' && e.name === 'cleanup_client').length, 1)
    } finally {
      await app.close()
    }
  })

  test('runs its steps in order with the expected bodies', async () => {
    const app = await openApp(server)
    try {
      const { page } = app
      await logIn(page)
      await waitForLog(page, 'invoke', 'init_client')
      await page.getByText('测试用户').waitFor()
      await page.getByTestId('connection-badge').getByText('在线').waitFor()

      const log = await app.log()
      const find = (kind, name) => log.findIndex((e) => e.kind === kind && (kind === 'rest' ? restName(e.name) : e.name) === name)
      const order = [
        ['rest', 'POST /auth/send-code'],
        ['rest', 'POST /auth/verify-login'],
        ['invoke', 'set_official_model_provider'],
        ['rest', 'GET /models'],
        ['invoke', 'get_model_config'],
        ['invoke', 'get_device_serial'],
        ['host', 'app.version'],
        ['rest', 'POST /devices'],
        ['invoke', 'init_client'],
      ].map(([kind, name]) => {
        const at = find(kind, name)
        assert.ok(at >= 0, `${kind} ${name} was not called`)
        return at
      })
      assert.deepEqual(order, [...order].sort((a, b) => a - b), 'steps out of order')

      const entry = (kind, name) => log[find(kind, name)]
      assert.deepEqual(entry('rest', 'POST /auth/send-code').body, { phone: USER.phone })
      assert.deepEqual(entry('rest', 'POST /auth/verify-login').body, { phone: USER.phone, code: '123456' })
      assert.equal(entry('rest', 'POST /auth/verify-login').authorization, null)
      assert.deepEqual(entry('invoke', 'set_official_model_provider').args, {
        apiKey: 'llm-key',
        baseUrl: 'https://llm.example/v1',
      })
      assert.deepEqual(entry('rest', 'POST /devices').body, {
        device_name: 'Kestrimon-Linux',
        device_type: 'linux',
        device_serial_no: 'SERIAL-0001',
        client_version: '0.1.0',
      })
      assert.equal(entry('rest', 'POST /devices').authorization, 'Bearer tok-1')
      assert.deepEqual(entry('invoke', 'init_client').args, {
        params: { user_id: USER.id, device_id: DEVICE.id, token: 'tok-1', gateway_url: 'ws://127.0.0.1:18080' },
      })
      // The login's model sync (with the fresh credentials) and the page's own run do not overlap.
      const modelCalls = names(log).filter((n) => n === 'GET /models' || /model_config|model_provider/.test(n))
      assert.deepEqual(modelCalls, [
        'set_official_model_provider',
        'GET /models',
        'set_official_model_provider_models',
        'get_model_config',
        'set_model_config',
        'GET /models',
        'set_official_model_provider_models',
        'get_model_config',
        'set_model_config',
      ])

      const [token, user, device] = await storedLogin(page)
      assert.equal(token, 'tok-1')
      assert.deepEqual(JSON.parse(user), USER)
      assert.equal(JSON.parse(device).id, DEVICE.id)
      assert.deepEqual(app.consoleErrors, [])
    } finally {
      await app.close()
    }
  })

  test('a rejected code shows the backend message and stays on the login screen', async () => {
    const app = await openApp(server, {
      rest: { 'POST /auth/verify-login': { status: 401, body: { error: '验证码错误' } } },
    })
    try {
      const { page } = app
      await page.getByTestId('login-screen').waitFor()
      await page.getByPlaceholder('请输入手机号').fill(USER.phone)
      await page.getByPlaceholder('请输入验证码').fill('000000')
      await page.getByRole('button', { name: '登录', exact: true }).click()
      await page.getByTestId('login-error').getByText('验证码错误').waitFor()
      // A call without auth never asks for a logout.
      assert.equal(await page.evaluate(() => window.__fake.logoutRequests.length), 0)
      assert.deepEqual(await storedLogin(page), [null, null, null])
    } finally {
      await app.close()
    }
  })

  test('a reload keeps the login and starts the client again', async () => {
    const app = await openApp(server)
    try {
      const { page } = app
      await logIn(page)
      await waitForLog(page, 'invoke', 'init_client')

      await page.reload()
      await page.getByTestId('main-layout').waitFor()
      await waitForLog(page, 'invoke', 'init_client')
      const log = await app.log()
      assert.ok(names(log, ['invoke']).indexOf('bootstrap_openclaw') < names(log, ['invoke']).indexOf('init_client'))
      assert.equal(log.filter((e) => e.kind === 'rest' && restName(e.name).startsWith('POST /auth')).length, 0)
      assert.equal((await storedLogin(page))[0], 'tok-1')
      await page.getByTestId('user-button').getByText('138****8000').waitFor()
      await page.getByTestId('balance').getByText('¥12.50').waitFor()
    } finally {
      await app.close()
    }
  })

  test('rejected tokens log out once and clear the stored login', async () => {
    const unauthorized = { status: 401, body: { error: 'token expired' } }
    const app = await openApp(server, {
      rest: { 'GET /models': unauthorized, 'GET /pay/user-info': unauthorized, 'GET /devices/42': unauthorized },
    })
    try {
      const { page } = app
      await storeLogin(page, { token: 'stale' })
      await page.reload()
      await page.getByTestId('login-screen').waitFor()
      // The user is told why the login ended.
      await page.getByTestId('login-error').getByText('登录已失效，请重新登录').waitFor()
      // Let the other failing calls of the same moment come back.
      await waitForLog(page, 'rest', '/pay/user-info')
      await waitForLog(page, 'rest', '/devices/42')
      await page.waitForTimeout(300)

      const requests = await page.evaluate(() => window.__fake.logoutRequests)
      assert.equal(requests.length, 1)
      assert.equal(requests[0].reason, 'unauthorized')
      assert.equal(requests[0].status, 401)
      assert.equal(requests[0].message, 'token expired')
      const cleanups = (await app.log()).filter((e) => e.kind === 'invoke' && e.name === 'cleanup_client')
      assert.equal(cleanups.length, 1)
      assert.deepEqual(await storedLogin(page), [null, null, null])
    } finally {
      await app.close()
    }
  })
})
