import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { startStaticServer } from './harness.mjs'
import { invokes, openLoggedIn, openTab, rests, waitForCalls } from './screens-lib.mjs'

let server
before(async () => {
  server = await startStaticServer()
})
after(() => server.close())

const METHODS = {
  body: {
    data: {
      amount_options: [30, 100],
      pay_methods: [
        { type: 'wxpay', name: '微信支付', color: '#07c160' },
        { type: 'alipay', name: '支付宝', color: '#1677ff', min_topup: 50 },
      ],
      min_topup: 10,
      enable_online_topup: true,
    },
  },
}

const INSTALL_REFUSED = 'Installing updates is not supported on this platform; please download the new version manually'
const NOT_FOUND = 'Could not fetch a valid release JSON from the remote: the endpoint did not respond with a successful status code (404)'

describe('settings and payment', () => {
  test('a top-up checks the method minimum, polls the order until it is paid and closes', async () => {
    const status = { body: { status: 'pending' } }
    const app = await openLoggedIn(server, {
      clock: true,
      rest: {
        'GET /pay/methods': METHODS,
        'POST /pay/create': { body: { pay_url: 'https://pay.example/qr?o=T1', trade_no: 'T1' } },
        'GET /pay/status': status,
        'GET /pay/user-info': { body: { quota: 12345.5 } },
      },
    })
    try {
      const { page } = app
      await openTab(page, 'settings')
      await page.getByTestId('settings-quota').getByText('¥12,345.5').waitFor()
      await page.getByTestId('settings-phone').getByText('138****8000').waitFor()
      await page.getByRole('button', { name: '去充值' }).click()
      const dialog = page.getByTestId('payment-dialog')
      await dialog.getByText('选择充值金额').waitFor()
      assert.equal(await dialog.locator('[data-method="alipay"]').getAttribute('aria-pressed'), 'true')
      assert.equal(await dialog.locator('[data-method="alipay"] span[aria-hidden]').evaluate((e) => e.style.background), 'rgb(22, 119, 255)')
      await dialog.getByText('最低 ¥50').waitFor()

      const confirm = dialog.getByRole('button', { name: '确认充值' })
      await confirm.click()
      await dialog.getByText('支付宝最低充值金额为 ¥50').waitFor()
      await dialog.locator('[data-method="wxpay"]').click()
      await dialog.getByText('微信充值暂不支持，请选择其他支付方式').waitFor()
      assert.equal(await dialog.locator('[data-method="alipay"]').getAttribute('aria-pressed'), 'true')
      assert.equal(rests(await app.log(), 'POST /pay/create').length, 0)

      await dialog.getByLabel('自定义金额').fill('1000.5')
      await dialog.getByTestId('pay-amount').getByText('¥1,000.50').waitFor()
      await confirm.click()
      await dialog.getByRole('heading', { name: '扫码支付' }).waitFor()
      const qr = await dialog.getByTestId('pay-qr').getAttribute('src')
      assert.match(qr, /^data:image\/gif;base64,/)
      assert.deepEqual(rests(await app.log(), 'POST /pay/create')[0].body, { amount: 1000.5, payment_method: 'alipay' })
      await dialog.getByTestId('pay-countdown').getByText('2:00').waitFor()

      await waitForCalls(app, 'rest', 'GET /pay/status')
      await page.clock.runFor(2000)
      const polls = await waitForCalls(app, 'rest', 'GET /pay/status', 2)
      assert.ok(polls[0].name.endsWith('/pay/status?trade_no=T1'))

      // Unpaid for 120 seconds: the code expires and polling ends with it.
      await page.clock.runFor(118_000)
      await dialog.getByText('二维码已过期，请重新生成').waitFor()
      const afterExpiry = rests(await app.log(), 'GET /pay/status').length
      await page.clock.runFor(10_000)
      assert.equal(rests(await app.log(), 'GET /pay/status').length, afterExpiry)

      await dialog.getByRole('button', { name: '重新生成二维码' }).click()
      await dialog.getByTestId('pay-countdown').getByText('2:00').waitFor()
      status.body = { paid: true }
      const quotaCalls = rests(await app.log(), 'GET /pay/user-info').length
      await page.clock.runFor(2000)
      await dialog.getByText('已成功充值').waitFor()
      await dialog.getByText('¥1,000.50').waitFor()
      // The first check of the new order may already have seen the payment, and its answer may have
      // come at any moment of the 2 s above: the 3 s may have begun, and the next second may be less
      // than a second away. Each second still takes exactly one off.
      const closeIn = (await dialog.getByTestId('pay-close-in').textContent()).match(/^(\d) 秒后自动关闭$/)
      assert.ok(closeIn && Number(closeIn[1]) >= 1 && Number(closeIn[1]) <= 3, 'counts down from 3')
      await waitForCalls(app, 'rest', 'GET /pay/user-info', quotaCalls + 1)
      for (let left = Number(closeIn[1]) - 1; left >= 1; left -= 1) {
        await page.clock.runFor(1000)
        await dialog.getByTestId('pay-close-in').getByText(`${left} 秒后自动关闭`).waitFor()
      }
      await page.clock.runFor(1000)
      await dialog.waitFor({ state: 'detached' })
    } finally {
      await app.close()
    }
  })

  test('without methods the dialog says so, and a failed load offers a reload', async () => {
    const methods = { status: 502, body: { message: '支付服务维护中' } }
    const app = await openLoggedIn(server, { rest: { 'GET /pay/methods': methods } })
    try {
      const { page } = app
      await openTab(page, 'settings')
      await page.getByRole('button', { name: '去充值' }).click()
      const dialog = page.getByTestId('payment-dialog')
      await dialog.getByText('支付服务维护中').waitFor()
      Object.assign(methods, { status: 200, body: { amount_options: [10], pay_methods: [] } })
      await dialog.getByRole('button', { name: '重新加载' }).click()
      await dialog.getByText('当前暂无可用支付方式').waitFor()
      assert.equal(await dialog.getByRole('button', { name: '确认充值' }).isDisabled(), true)
    } finally {
      await app.close()
    }
  })
})

describe('updates', () => {
  test('an update found is offered, downloaded with progress and refused with the platform text', async () => {
    const app = await openLoggedIn(server, {
      clock: true,
      commands: {
        'host:updater.check': { ok: { version: '0.3.0', currentVersion: '0.2.34', date: null, body: '<b>修复</b> 若干问题\n第二行' } },
        'host:updater.download_and_install': { hold: true },
      },
    })
    try {
      const { page } = app
      await page.clock.runFor(3000)
      const dialog = page.getByTestId('update-dialog')
      await dialog.getByText('发现新版本').waitFor()
      await dialog.getByTestId('update-version').getByText('v0.3.0').waitFor()
      const notes = dialog.getByTestId('update-notes')
      assert.equal(await notes.textContent(), '<b>修复</b> 若干问题\n第二行')
      assert.equal(await notes.locator('b').count(), 0, 'release notes are text')

      await dialog.getByRole('button', { name: '立即更新' }).click()
      await dialog.getByText('正在下载更新').waitFor()
      await page.waitForFunction(() => window.__fake.listening('updater:download-progress'))
      await page.evaluate(() => {
        window.__fake.emit('updater:download-progress', { event: 'Started', data: { contentLength: 2000 } })
        window.__fake.emit('updater:download-progress', { event: 'Progress', data: { chunkLength: 500 } })
      })
      await dialog.getByText('25%').waitFor()
      await page.evaluate(() => window.__fake.emit('updater:download-progress', { event: 'Finished' }))
      await dialog.getByText('100%').waitFor()
      await page.evaluate((text) => window.__fake.release('host:updater.download_and_install', { err: text }), INSTALL_REFUSED)
      await dialog.getByText('更新失败').waitFor()
      await dialog.getByRole('alert').getByText(INSTALL_REFUSED).waitFor()
      const log = await app.log()
      assert.equal(log.filter((e) => e.kind === 'host' && e.name === 'process.restart').length, 0)
      await dialog.getByRole('button', { name: '关闭' }).click()
      await dialog.waitFor({ state: 'detached' })
    } finally {
      await app.close()
    }
  })

  test('"检查更新" during the silent check shows that check, and a failure in plain words', async () => {
    const app = await openLoggedIn(server, { clock: true, commands: { 'host:updater.check': { hold: true } } })
    try {
      const { page } = app
      await openTab(page, 'settings')
      await page.waitForFunction(() => window.__fake.heldNames().includes('host:updater.check'))
      await page.getByRole('button', { name: '检查更新' }).click()
      await page.getByTestId('update-state').getByText('检查中...').waitFor()
      await page.evaluate(() => window.__fake.release('host:updater.check', { err: 'Error: signature mismatch in release JSON' }))
      await page.getByTestId('update-state').getByText('检查失败').waitFor()
      assert.equal(await page.getByTestId('update-message').textContent(), '检查更新失败，请稍后重试')
      assert.ok(app.consoleLines.some((l) => l.includes('signature mismatch')), 'the updater text goes to the log')
      assert.equal((await app.log()).filter((e) => e.name === 'updater.check').length, 1)
    } finally {
      await app.close()
    }
  })

  test('"退出登录" logs out and brings the login screen back', async () => {
    const app = await openLoggedIn(server)
    try {
      const { page } = app
      await openTab(page, 'settings')
      await page.getByRole('button', { name: '退出登录' }).click()
      await page.getByTestId('login-screen').waitFor()
      assert.deepEqual(await page.evaluate(() => ['token', 'user', 'currentDevice'].map((k) => localStorage.getItem(k))), [null, null, null])
      assert.equal((await app.log()).filter((e) => e.kind === 'invoke' && e.name === 'cleanup_client').length, 1)
      // Asked for by the user: no notice.
      assert.equal(await page.getByTestId('login-error').count(), 0)
    } finally {
      await app.close()
    }
  })

  test('the settings card shows an unavailable update source, and the dialog stays closed when up to date', async () => {
    const app = await openLoggedIn(server, {
      clock: true,
      commands: {
        'host:updater.check': [{ ok: null }, { err: NOT_FOUND }],
        'host:app.version': { ok: '0.2.35' },
      },
    })
    try {
      const { page } = app
      await page.clock.runFor(3000)
      await openTab(page, 'settings')
      await page.getByText('当前版本 v0.2.35').waitFor()
      // The silent check failed: only logged.
      await page.waitForFunction(() => window.__fake.log.filter((e) => e.name === 'updater.check').length >= 2)
      assert.equal(await page.getByTestId('update-state').textContent(), '')
      assert.equal(await page.getByTestId('update-dialog').count(), 0)

      await page.getByRole('button', { name: '检查更新' }).click()
      await page.getByTestId('update-state').getByText('更新源不可用').waitFor()
      await page.getByTestId('update-message').getByText('更新源暂不可用，或尚未发布更新清单').waitFor()
      assert.equal(await page.getByTestId('update-message').getAttribute('class'), 'update-warn')
    } finally {
      await app.close()
    }
  })
})

describe('model settings', () => {
  const custom = (id, model) => ({ id, provider_key: 'custom', model_id: model, model_name: `${model} 名称`, api_key: `key-${id}`, base_url: `https://${id}.example/v1` })
  const CONFIG = {
    provider_key: 'custom',
    model_id: 'm-1',
    model_name: 'm-1 名称',
    api_key: 'key-c1',
    base_url: 'https://c1.example/v1',
    official_provider: { api_key: 'llm-key', base_url: 'https://llm.example/v1', models: [] },
    custom_models: [custom('c1', 'm-1'), custom('c2', 'm-2')],
  }
  const MODELS = { body: { models: [{ model_id: 'bq-pro', name: 'BQ Pro', recommended: true }, { model_id: 'bq-lite' }] } }

  async function openModelDialog() {
    const app = await openLoggedIn(server, { commands: { get_model_config: { ok: CONFIG } }, rest: { 'GET /models': MODELS } })
    const { page } = app
    await openTab(page, 'settings')
    await page.getByTestId('current-model').getByText('m-1 名称').waitFor()
    await page.getByTestId('open-model-dialog').click()
    await page.locator('[data-key="official:bq-lite"]').waitFor()
    return app
  }
  const marked = (page) =>
    page.locator('[data-testid="model-dialog"] .model-option').evaluateAll((options) =>
      options.map((o) => [o.dataset.key, o.classList.contains('selected'), o.querySelectorAll('.model-tag-current').length]),
    )

  test('the model dialog marks the current model, moves the mark to the one picked and applies that one', async () => {
    const app = await openModelDialog()
    try {
      const { page } = app
      assert.deepEqual(await marked(page), [
        ['custom:c1', true, 1],
        ['custom:c2', false, 0],
        ['official:bq-pro', false, 0],
        ['official:bq-lite', false, 0],
      ])
      const tags = page.locator('[data-testid="model-dialog"] .model-option .model-tag:not(.model-tag-current)')
      assert.deepEqual(await tags.allTextContents(), ['自定义', '自定义', '推荐'])

      await page.locator('[data-key="custom:c2"]').click()
      assert.deepEqual((await marked(page)).filter(([, selected]) => selected), [['custom:c2', true, 1]])
      await page.getByTestId('save-model').click()
      await page.getByTestId('model-dialog').waitFor({ state: 'detached' })
      assert.deepEqual(invokes(await app.log(), 'set_model_config').at(-1).args, {
        providerKey: 'custom',
        modelId: 'm-2',
        modelName: 'm-2 名称',
        apiKey: 'key-c2',
        baseUrl: 'https://c2.example/v1',
      })
    } finally {
      await app.close()
    }
  })

  test('the custom dialog stores a new model and then applies it', async () => {
    const app = await openModelDialog()
    try {
      const { page } = app
      await page.getByTestId('open-custom-dialog').click()
      await page.getByTestId('new-custom-model').click()
      await page.getByTestId('custom-model-name').fill(' 新模型 ')
      await page.getByTestId('custom-model-id').fill('m-3')
      await page.getByTestId('custom-api-key').fill('key-3')
      await page.getByTestId('custom-base-url').fill('https://c3.example/v1')
      const before = (await app.log()).length
      await page.getByTestId('save-custom-model').click()
      await page.getByTestId('custom-model-dialog').waitFor({ state: 'detached' })
      await page.getByTestId('current-model').getByText('新模型').waitFor()

      const calls = (await app.log()).slice(before).filter((e) => e.kind === 'invoke')
      assert.deepEqual(calls.map((e) => e.name), ['upsert_custom_model_config', 'set_model_config'])
      const [stored, applied] = calls.map((e) => e.args)
      const model = { providerKey: 'custom', modelId: 'm-3', modelName: '新模型', apiKey: 'key-3', baseUrl: 'https://c3.example/v1' }
      assert.match(stored.id, /^[0-9a-f-]{36}$/)
      assert.deepEqual(stored, { id: stored.id, ...model })
      assert.deepEqual(applied, model)
    } finally {
      await app.close()
    }
  })
})
