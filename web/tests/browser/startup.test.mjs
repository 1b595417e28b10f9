import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { names, openApp, startStaticServer, waitForLog } from './harness.mjs'

const LOG_PATH = '/home/u/.kestrimon/logs/kestrimon-2026-05-07-001.log'
const PORT_FAILURE = `启动前检查失败: 18889 端口已被其他进程占用，当前不会自动关闭未知进程，请先手动关闭后再启动。kestrimon 日志：${LOG_PATH}`

let server
before(async () => {
  server = await startStaticServer()
})
after(() => server.close())

describe('start-up gate', () => {
  test('progress rows replace their step and append new steps; success leads to the login', async () => {
    const app = await openApp(server, { commands: { bootstrap_openclaw: { hold: true } } })
    try {
      const { page } = app
      await page.getByText('正在启动 Kestrimon').waitFor()
      assert.equal(await page.title(), 'Kestrimon')
      await page.waitForFunction(() => window.__fake.listening('bootstrap-progress'))

      const emit = (step, message, status) =>
        page.evaluate((p) => window.__fake.emit('bootstrap-progress', p), { step, message, status })
      await emit('check-install', '检查 OpenClaw 运行时', 'running')
      await emit('check-install', 'OpenClaw 运行时检查通过', 'done')
      await emit('write-config', '写入 OpenClaw 配置', 'running')
      await emit('write-config', 'OpenClaw 配置已就绪', 'done')
      await emit('start-process', '启动 OpenClaw 进程', 'running')

      const rows = page.locator('[data-testid="startup-steps"] li')
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="startup-steps"] li').length === 3)
      const rowData = await rows.evaluateAll((els) => els.map((e) => [e.dataset.step, e.dataset.status, e.textContent.trim()]))
      assert.deepEqual(rowData, [
        ['check-install', 'done', 'OpenClaw 运行时检查通过'],
        ['write-config', 'done', 'OpenClaw 配置已就绪'],
        ['start-process', 'running', '启动 OpenClaw 进程'],
      ])
      await page.getByText('启动完成后将自动进入应用').waitFor()

      await page.evaluate(() => window.__fake.release('bootstrap_openclaw', { ok: null }))
      await page.getByTestId('login-screen').waitFor()
      await page.getByText('Kestrimon 智能控制台').waitFor()
      // The listener is gone once the bootstrap answered.
      assert.equal(await page.evaluate(() => window.__fake.listening('bootstrap-progress')), false)
      const log = await app.log()
      assert.ok(log.some((e) => e.kind === 'host' && e.name === 'window.set_title' && e.args.title === 'Kestrimon'))
      assert.deepEqual(app.consoleErrors, [])
    } finally {
      await app.close()
    }
  })

  test('a port conflict offers to clear the port, which kills the occupants and then boots again', async () => {
    const app = await openApp(server, {
      commands: {
        bootstrap_openclaw: [{ err: PORT_FAILURE }, { ok: null }],
        force_kill_openclaw_port_occupants: { hold: true },
      },
    })
    try {
      const { page } = app
      const button = page.getByRole('button', { name: '强制关闭并重试' })
      await button.waitFor()
      assert.equal(await page.getByRole('button', { name: '重新启动' }).count(), 0)
      assert.equal(await page.getByTestId('startup-error').textContent(), `日志：${LOG_PATH}`)

      await button.click()
      const busy = page.getByRole('button', { name: '强制关闭中...' })
      await busy.waitFor()
      assert.equal(await busy.isDisabled(), true)
      await page.evaluate(() => window.__fake.release('force_kill_openclaw_port_occupants', { ok: '已关闭 1 个进程' }))

      await page.getByTestId('login-screen').waitFor()
      assert.deepEqual(names(await app.log(), ['invoke']), [
        'bootstrap_openclaw',
        'force_kill_openclaw_port_occupants',
        'bootstrap_openclaw',
      ])
    } finally {
      await app.close()
    }
  })

  test('a failure shows the log path or the error text, and "重新启动" runs the gate again', async () => {
    const app = await openApp(server, {
      commands: {
        bootstrap_openclaw: [
          { err: `OpenClaw 网关启动超时。kestrimon 日志：${LOG_PATH}` },
          { err: 'Error: 连接 OpenClaw 网关失败: refused' },
          { hold: true },
        ],
      },
    })
    try {
      const { page } = app
      const box = page.getByTestId('startup-error')
      await page.getByRole('button', { name: '重新启动' }).waitFor()
      assert.equal(await box.textContent(), `日志：${LOG_PATH}`)
      // A failed start no longer asks the user to wait.
      assert.equal(await page.getByTestId('startup-title').textContent(), 'Kestrimon 启动失败')
      assert.equal(await page.getByText('请稍候').count(), 0)
      assert.equal(await page.getByRole('button', { name: '强制关闭并重试' }).count(), 0)

      await page.getByRole('button', { name: '重新启动' }).click()
      await page.getByText('启动失败：连接 OpenClaw 网关失败: refused').waitFor()

      await page.getByRole('button', { name: '重新启动' }).click()
      await page.getByText('启动完成后将自动进入应用').waitFor()
      assert.equal(await box.count(), 0)
      assert.equal(await page.getByTestId('startup-title').textContent(), '正在启动 Kestrimon')
      await waitForLog(page, 'invoke', 'bootstrap_openclaw', 3)
    } finally {
      await app.close()
    }
  })
})
