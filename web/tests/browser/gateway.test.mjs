import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { logIn, openApp, startStaticServer } from './harness.mjs'

const EXITED = 'OpenClaw 进程已退出: 信号 9 (SIGKILL)'

let server
before(async () => {
  server = await startStaticServer()
})
after(() => server.close())

const bootstraps = async (app) => (await app.log()).filter((e) => e.kind === 'invoke' && e.name === 'bootstrap_openclaw').length

describe('the local gateway in the sidebar', () => {
  test('a gateway that ended is shown, and the reconnect control brings it back behind the open screen', async () => {
    const app = await openApp(server, {
      commands: { bootstrap_openclaw: [{ ok: null }, { hold: true }, { err: '连接 OpenClaw 网关失败: OpenClaw not connected。kestrimon 日志：/l.log' }] },
    })
    try {
      const { page } = app
      await logIn(page)
      await page.waitForFunction(() => window.__fake.listening('bootstrap-progress'))
      assert.equal(await page.getByTestId('gateway-status').count(), 0, 'nothing shown while the gateway runs')

      await page.evaluate((message) => window.__fake.emit('bootstrap-progress', { step: 'start-process', message, status: 'failed' }), EXITED)
      const status = page.getByTestId('gateway-status')
      await status.getByText('本地网关未运行').waitFor()
      await status.getByText(EXITED).waitFor()

      await page.getByTestId('gateway-reconnect').click()
      await status.getByText('正在重新启动本地网关...').waitFor()
      assert.equal(await page.getByTestId('gateway-reconnect').isDisabled(), true)
      assert.equal(await bootstraps(app), 2)
      await page.evaluate(() => window.__fake.release('bootstrap_openclaw', { ok: null }))
      await status.waitFor({ state: 'detached' })
      await page.getByTestId('main-layout').waitFor()

      // A reconnect that fails says why, and the control stays for another try.
      await page.evaluate((message) => window.__fake.emit('bootstrap-progress', { step: 'start-process', message, status: 'failed' }), EXITED)
      await page.getByTestId('gateway-reconnect').click()
      await status.getByText('连接 OpenClaw 网关失败: OpenClaw not connected').waitFor()
      assert.equal(await page.getByTestId('gateway-reconnect').isEnabled(), true)
      assert.deepEqual(app.consoleErrors, [])
    } finally {
      await app.close()
    }
  })

  test("the chat header's reconnect also clears the sidebar's notice once the gateway is back", async () => {
    const app = await openApp(server, {
      commands: {
        bootstrap_openclaw: [{ ok: null }, { hold: true }],
        get_openclaw_ws_status: { ok: { connected: false, error: 'OpenClaw not connected' } },
      },
    })
    try {
      const { page } = app
      await logIn(page)
      await page.waitForFunction(() => window.__fake.listening('bootstrap-progress'))
      await page.evaluate((message) => window.__fake.emit('bootstrap-progress', { step: 'start-process', message, status: 'failed' }), EXITED)
      const status = page.getByTestId('gateway-status')
      await status.getByText('本地网关未运行').waitFor()

      await page.getByTestId('gateway-chip').getByText('网关断开').waitFor()
      await page.getByTestId('chat-screen').getByRole('button', { name: '重连', exact: true }).click()
      await page.waitForFunction(() => window.__fake.heldNames().includes('bootstrap_openclaw'))
      // The back end announces the steps of that bootstrap, the last one "ready".
      for (const [step, message] of [['start-process', 'OpenClaw 进程已启动'], ['connect-ws', 'OpenClaw 网关连接成功'], ['ready', '启动完成']]) {
        await page.evaluate((p) => window.__fake.emit('bootstrap-progress', p), { step, message, status: 'done' })
      }
      await page.evaluate(() => window.__fake.release('bootstrap_openclaw', { ok: null }))
      await status.waitFor({ state: 'detached' })
      assert.equal(await bootstraps(app), 2)
    } finally {
      await app.close()
    }
  })
})
