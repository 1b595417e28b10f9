import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { startStaticServer } from './harness.mjs'
import { invokes, openLoggedIn, openTab, waitForCalls } from './screens-lib.mjs'

let server
before(async () => {
  server = await startStaticServer()
})
after(() => server.close())

const SAFE = ['jq', 'cut', 'uniq', 'head', 'tail', 'tr', 'wc']
const balanced = (over = {}) => ({
  sandbox: { mode: 'non-main', workspaceAccess: 'ro' },
  exec: { host: 'gateway', security: 'allowlist', ask: 'on-miss', askFallback: 'deny', autoAllowSkills: false, safeBins: SAFE },
  elevated: { enabled: false, defaultLevel: 'off', allowFromConfigured: true },
  approvals: { forwardToChat: false },
  ...over,
})
const answer = (settings, extra = {}) => ({
  settings,
  openclawConnected: true,
  openclawConfigPath: '/home/u/.openclaw/openclaw.json',
  openclawConfigHash: 'abc',
  execApprovalsPath: '/home/u/.openclaw/exec-approvals.json',
  warnings: [],
  ...extra,
})

describe('security centre', () => {
  test('saves a preset and a custom change and shows the back end warnings', async () => {
    const strict = {
      sandbox: { mode: 'all', workspaceAccess: 'ro' },
      exec: { host: 'gateway', security: 'deny', ask: 'always', askFallback: 'deny', autoAllowSkills: false, safeBins: [] },
      elevated: { enabled: false, defaultLevel: 'off', allowFromConfigured: true },
      approvals: { forwardToChat: false },
    }
    const app = await openLoggedIn(server, {
      commands: {
        get_security_settings: { ok: answer(balanced(), { warnings: ['sandbox needs Docker, which was not found'] }) },
        save_security_settings: [
          { ok: answer(strict, { warnings: ['gateway reloads its configuration'] }) },
          { err: 'openclaw.json changed since it was read' },
        ],
      },
    })
    try {
      const { page } = app
      await openTab(page, 'security')
      await page.getByText('平衡模式：高风险操作会先征求确认').waitFor()
      await page.getByText('sandbox needs Docker, which was not found').waitFor()
      await page.getByTestId('config-path').getByText('/home/u/.openclaw/openclaw.json').waitFor()
      const save = page.getByRole('button', { name: '保存配置' })
      assert.equal(await page.locator('[data-preset="balanced"]').getAttribute('aria-pressed'), 'true')
      assert.equal(await save.isDisabled(), true)
      await page.getByText('默认开启，向外部聊天渠道转发执行审批').waitFor({ state: 'detached' })
      await page.getByText('固定关闭').waitFor()

      await page.locator('[data-preset="strict"]').click()
      await page.getByText('严格保护：AI 不能直接操作你的电脑').waitFor()
      assert.equal(await page.getByRole('switch', { name: '跳过白名单限制' }).count(), 0, 'exec switches hide while execution is off')
      await save.click()
      await page.getByText('已同步到 openclaw.json 与 exec-approvals.json').waitFor()
      await page.getByText('gateway reloads its configuration').waitFor()
      assert.equal(await save.isDisabled(), true)
      assert.deepEqual((await waitForCalls(app, 'invoke', 'save_security_settings'))[0].args, { settings: strict })

      // A custom change: execution back on, then no confirmation on a miss.
      await page.getByRole('switch', { name: '执行控制' }).click()
      await page.getByText('已同步到 openclaw.json 与 exec-approvals.json').waitFor({ state: 'detached' })
      await page.getByTestId('custom-preset').waitFor()
      await page.getByRole('switch', { name: '遇到危险操作先问我' }).click()
      assert.equal(await page.getByRole('switch', { name: '每次操作都先问我' }).getAttribute('aria-checked'), 'false')
      await page.getByRole('button', { name: '查看遇到危险操作先问我说明' }).click()
      await page.getByText('建议开启。白名单之外的命令会先征求你的确认，再决定是否执行。').waitFor()
      await save.click()
      await page.getByText('openclaw.json changed since it was read').waitFor()
      await page.getByTestId('custom-preset').waitFor()
      assert.equal(await save.isDisabled(), false, 'the working copy is kept for another try')
      const sent = invokes(await app.log(), 'save_security_settings')[1].args.settings
      assert.equal(sent.exec.security, 'allowlist')
      assert.equal(sent.exec.ask, 'off')
      assert.equal(sent.elevated.allowFromConfigured, true)
    } finally {
      await app.close()
    }
  })

  test('without a connected gateway nothing can be saved', async () => {
    const app = await openLoggedIn(server, {
      commands: { get_security_settings: { ok: answer(balanced(), { openclawConnected: false, openclawConfigPath: null }) } },
    })
    try {
      const { page } = app
      await openTab(page, 'security')
      await page.getByText('OpenClaw 当前未连接，部分设置暂时只能查看，不能同步保存。').waitFor()
      await page.getByTestId('config-path').getByText('当前未连接').waitFor()
      await page.locator('[data-preset="permissive"]').click()
      await page.getByText('高权限模式：宿主机命令已跳过白名单限制').waitFor()
      assert.equal(await page.getByRole('button', { name: '保存配置' }).isDisabled(), true)
    } finally {
      await app.close()
    }
  })

  test('a failed load shows its text', async () => {
    const app = await openLoggedIn(server, { commands: { get_security_settings: { err: 'gateway request timed out' } } })
    try {
      const { page } = app
      await openTab(page, 'security')
      await page.getByText('gateway request timed out').waitFor()
      await page.getByText('正在读取 OpenClaw 的安全配置').waitFor()
    } finally {
      await app.close()
    }
  })
})
