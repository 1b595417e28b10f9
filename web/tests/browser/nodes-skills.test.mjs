import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { startStaticServer } from './harness.mjs'
import { invokes, openLoggedIn, openTab, rests, waitForCalls } from './screens-lib.mjs'

let server
before(async () => {
  server = await startStaticServer()
})
after(() => server.close())

const NODES = {
  ts: 1,
  nodes: [
    {
      nodeId: 'node-1',
      displayName: 'Mac mini',
      connected: true,
      paired: true,
      platform: 'darwin',
      version: '2026.5.7',
      remoteIp: '10.0.0.2',
      connectedAtMs: Date.UTC(2026, 0, 5, 3, 4),
      commands: ['system.run', 'system.which', 'canvas.show', 'camera.snap', 'screen.record', 'location.get'],
      caps: ['exec'],
    },
    { nodeId: 'node-2', paired: true },
  ],
}

describe('nodes', () => {
  test('lists the gateway nodes and issues a worker secret that can be copied', async () => {
    const token = { status: 500, body: { error: '配额不足' } }
    const app = await openLoggedIn(server, {
      commands: { get_openclaw_ws_status: { ok: { connected: true, error: null } }, list_openclaw_nodes: { ok: NODES } },
      rest: { 'POST /worker-connect-tokens': token },
    })
    try {
      const { page, context } = app
      await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin })
      await openTab(page, 'nodes')
      await page.getByText('在线 1 / 已登记 2 / 命令 6').waitFor()
      const card = page.locator('[data-node="node-1"]')
      await card.getByText('@【Mac mini】').waitFor()
      assert.deepEqual(await card.locator('[data-chips="commands"] .tag').allTextContents(), [
        'system.run',
        'system.which',
        'canvas.show',
        'camera.snap',
        '+2',
      ])
      await card.getByText('darwin · 2026.5.7').waitFor()
      const other = page.locator('[data-node="node-2"]')
      await other.getByText('未上报命令').waitFor()
      await other.getByText('未连接 · 无远端 IP').waitFor()

      const hours = page.getByPlaceholder('留空表示不过期，填 72 表示 72 小时')
      const create = page.getByRole('button', { name: '生成 Worker Secret' })
      await hours.fill('1.5')
      await create.click()
      await page.getByText('有效期小时数必须是大于等于 0 的整数').waitFor()
      assert.equal(rests(await app.log(), 'POST /worker-connect-tokens').length, 0)

      await hours.fill('0')
      await page.getByPlaceholder('例如：深圳工位 Mac mini').fill('  深圳工位  ')
      await create.click()
      await page.getByText('配额不足').waitFor()

      Object.assign(token, { status: 200, body: { id: 'wct-1', secret: 'wsec-abc123', bridge_device_id: 42, expires_at: null } })
      await create.click()
      await page.getByTestId('secret').getByText('wsec-abc123').waitFor()
      await page.getByText('expires_at: never').waitFor()
      await page.getByText('token_id: wct-1').waitFor()
      const calls = rests(await app.log(), 'POST /worker-connect-tokens')
      assert.deepEqual(calls[1].body, { bridge_device_id: 42, label: '深圳工位', expires_in_hours: 0 })
      assert.equal(calls[1].authorization, 'Bearer tok-1')

      await page.getByRole('button', { name: '复制 Secret' }).click()
      await page.getByText('已复制', { exact: true }).waitFor()
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'wsec-abc123')
    } finally {
      await app.close()
    }
  })

  test('a disconnected gateway disables the refresh and reads no nodes', async () => {
    const app = await openLoggedIn(server, {
      commands: { get_openclaw_ws_status: { ok: { connected: false, error: 'not connected' } } },
    })
    try {
      const { page } = app
      await openTab(page, 'nodes')
      await page.getByText('本地 OpenClaw 当前未连接，暂时无法读取节点列表。').waitFor()
      assert.equal(await page.getByRole('button', { name: '刷新节点' }).isDisabled(), true)
      assert.equal(invokes(await app.log(), 'list_openclaw_nodes').length, 0)
    } finally {
      await app.close()
    }
  })
})

const SKILLS = {
  workspaceDir: '/home/u/.openclaw/workspace',
  managedSkillsDir: '/home/u/.openclaw/skills',
  skills: [
    { name: 'weather', description: 'Forecasts', skillKey: 'weather', bundled: true, eligible: true, disabled: false, emoji: '🌤️' },
    { name: 'github', description: 'Issues and PRs', skillKey: 'github', bundled: true, eligible: false, disabled: true },
  ],
}

describe('skills', () => {
  test('switches a skill once at a time and reloads the list', async () => {
    const enabled = structuredClone(SKILLS)
    enabled.skills[1].disabled = false
    const app = await openLoggedIn(server, {
      commands: { get_skills_list: [{ ok: SKILLS }, { ok: enabled }], toggle_skill: { hold: true } },
    })
    try {
      const { page } = app
      await openTab(page, 'skills')
      await page.getByText('总数 2 / 已启用 1 / 可用 1').waitFor()
      const row = page.locator('[data-skill="github"]')
      await row.getByText('不可用').waitFor()
      const sw = row.getByRole('switch')
      assert.equal(await sw.getAttribute('aria-checked'), 'false')
      await sw.click()
      await waitForCalls(app, 'invoke', 'toggle_skill')
      await sw.click()
      assert.equal(invokes(await app.log(), 'toggle_skill').length, 1, 'a second click while the change runs does nothing')
      await page.evaluate(() => window.__fake.release('toggle_skill', { ok: null }))
      await page.getByText('总数 2 / 已启用 2 / 可用 1').waitFor()
      assert.deepEqual(invokes(await app.log(), 'toggle_skill')[0].args, { skillKey: 'github', enabled: true })

      await page.getByPlaceholder('搜索技能').fill('PRs')
      assert.deepEqual(await page.locator('[data-skill]').evaluateAll((els) => els.map((e) => e.dataset.skill)), ['github'])
      await page.getByRole('button', { name: '可用', exact: true }).click()
      await page.getByText('没有匹配的技能').waitFor()
    } finally {
      await app.close()
    }
  })

  test('imports a skill folder, showing the picker and import failures in the dialog', async () => {
    const app = await openLoggedIn(server, {
      commands: {
        get_skills_list: { ok: SKILLS },
        pick_skill_directory: { err: 'pick_skill_directory is not available on this platform' },
        import_skill: [
          { err: 'Skill folder /tmp/my-skill has no SKILL.md' },
          {
            ok: {
              scope: 'workspace',
              sourcePath: '/tmp/my-skill',
              destinationRoot: '/home/u/.openclaw/workspace/skills',
              targetPath: '/home/u/.openclaw/workspace/skills/my-skill',
              skillDirName: 'my-skill',
              overwritten: true,
            },
          },
        ],
      },
    })
    try {
      const { page } = app
      await openTab(page, 'skills')
      await page.getByRole('button', { name: '导入技能' }).click()
      const dialog = page.getByRole('dialog', { name: '导入技能' })
      await dialog.getByText('/home/u/.openclaw/workspace/skills').waitFor()
      await dialog.getByRole('button', { name: '开始导入' }).click()
      await dialog.getByText('请输入技能目录路径').waitFor()

      const path = dialog.getByPlaceholder('例如：/Users/xxx/Downloads/my-skill')
      await path.fill('  /tmp/my-skill ')
      await dialog.getByRole('button', { name: '选择文件夹' }).click()
      await dialog.getByText('pick_skill_directory is not available on this platform').waitFor()
      assert.equal(await path.inputValue(), '  /tmp/my-skill ')

      await dialog.getByRole('radio', { name: /当前工作区/ }).click()
      await dialog.getByRole('checkbox').check()
      await dialog.getByRole('button', { name: '开始导入' }).click()
      await dialog.getByText('Skill folder /tmp/my-skill has no SKILL.md').waitFor()
      await dialog.getByRole('button', { name: '开始导入' }).click()
      await page.getByTestId('import-notice').getByText('已导入 my-skill 到当前工作区：/home/u/.openclaw/workspace/skills/my-skill').waitFor()
      assert.equal(await dialog.count(), 0)
      const imports = invokes(await app.log(), 'import_skill')
      assert.deepEqual(imports[1].args, { sourcePath: '/tmp/my-skill', scope: 'workspace', overwrite: true })
      assert.ok(invokes(await app.log(), 'get_skills_list').length >= 2, 'the list is reloaded')

      // The dialog opens fresh.
      await page.getByRole('button', { name: '导入技能' }).click()
      assert.equal(await dialog.getByPlaceholder('例如：/Users/xxx/Downloads/my-skill').inputValue(), '')
      assert.equal(await dialog.getByRole('radio', { name: /共享目录/ }).getAttribute('aria-checked'), 'true')
    } finally {
      await app.close()
    }
  })
})
