// The page's repeating and delayed work, on Playwright's clock: each row starts its timer while the clock
// stands still, then the clock moves one millisecond short of the period (nothing yet) and the last
// millisecond (it happens).
import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { openApp, restName, startStaticServer, USER } from './harness.mjs'

let server
before(async () => {
  server = await startStaticServer()
})
after(() => server.close())

const count = (kind, name) => async (app) =>
  (await app.log()).filter((e) => e.kind === kind && (kind === 'rest' ? restName(e.name).split('?')[0] : e.name) === name).length

// Lets the page finish what the last tick started (its promise chains) before the log is read.
const settle = (page) => page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)))

async function logInAtStillClock(page) {
  await page.getByTestId('login-screen').waitFor()
  await page.getByPlaceholder('请输入手机号').fill(USER.phone)
  await page.getByPlaceholder('请输入验证码').fill('123456')
  await page.getByRole('button', { name: '登录', exact: true }).click()
  await page.getByTestId('main-layout').waitFor()
  await page.waitForFunction(() => window.__fake.log.some((e) => e.name === 'init_client'))
  await page.waitForFunction(() => window.__fake.log.some((e) => e.name === 'get_connection_status'))
  // The link's start ends when the device record's answer has come over the network; until then
  // the link check lets its ticks pass. The clock must not run before that.
  await page.waitForFunction(
    () => !document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('auth').isInitializingClient,
  )
}

async function openNodeCentre(page) {
  await logInAtStillClock(page)
  await page.locator('[data-menu="nodes"]').click()
  await page.waitForFunction(() => window.__fake.log.some((e) => e.name === 'list_openclaw_nodes'))
}

async function openChat(page) {
  await logInAtStillClock(page)
  await page.getByTestId('chat-screen').waitFor()
  await page.waitForFunction(() => window.__fake.log.some((e) => e.name === 'list_openclaw_nodes'))
}

const calls = (read) => ({ read, expected: (base) => [base, base + 1] })

const ROWS = [
  {
    what: 'the sidebar fetches the session list',
    period: 12_000,
    start: logInAtStillClock,
    ...calls(count('invoke', 'list_chat_sessions')),
  },
  {
    what: 'the sidebar checks the link to the service',
    period: 12_000,
    start: logInAtStillClock,
    // Once per login at the start, then once a period (a check also reads the device record).
    ...calls(count('invoke', 'get_connection_status')),
  },
  {
    what: 'the update dialog checks once after the layout is shown',
    period: 3_000,
    start: logInAtStillClock,
    ...calls(count('host', 'updater.check')),
  },
  {
    what: 'the chat asks for the gateway status',
    period: 3_000,
    start: openChat,
    ...calls(count('invoke', 'get_openclaw_ws_status')),
  },
  {
    what: 'the chat reloads the node list',
    period: 5_000,
    start: openChat,
    ...calls(count('invoke', 'list_openclaw_nodes')),
  },
  {
    what: 'the node centre asks for the gateway status',
    period: 3_000,
    start: openNodeCentre,
    ...calls(count('invoke', 'get_openclaw_ws_status')),
  },
  {
    what: 'the node centre reloads the node list',
    period: 5_000,
    start: openNodeCentre,
    ...calls(count('invoke', 'list_openclaw_nodes')),
  },
  {
    what: 'the login code button counts down',
    period: 60_000,
    start: async (page) => {
      await page.getByTestId('login-screen').waitFor()
      await page.getByPlaceholder('请输入手机号').fill(USER.phone)
      await page.getByRole('button', { name: '获取验证码' }).click()
      await page.getByRole('button', { name: '60s' }).waitFor()
    },
    read: (app) => app.page.locator('.code-button').textContent().then((t) => t.trim()),
    expected: () => ['1s', '获取验证码'],
  },
]

describe('periods', () => {
  for (const row of ROWS) {
    test(`${row.what}: every ${row.period} ms`, async () => {
      const app = await openApp(server, {
        clock: true,
        commands: { get_openclaw_ws_status: { ok: { connected: true, error: null } }, list_openclaw_nodes: { ok: { nodes: [] } } },
      })
      try {
        const { page } = app
        await row.start(page)
        await settle(page)
        const [early, due] = row.expected(await row.read(app))
        await page.clock.runFor(row.period - 1)
        await settle(page)
        assert.equal(await row.read(app), early, 'one millisecond before the period')
        await page.clock.runFor(1)
        await page.waitForFunction(() => true)
        for (let i = 0; i < 50 && (await row.read(app)) !== due; i++) await settle(page)
        assert.equal(await row.read(app), due, 'at the period')
      } finally {
        await app.close()
      }
    })
  }
})

// The chat and the node centre poll the gateway status and the node list. A call the back end is slow to
// answer is never joined by the next one: the ticks that find it still out are skipped, and the poll goes on
// once it is answered.
const SLOW_POLLS = [
  { screen: 'chat', command: 'get_openclaw_ws_status', period: 3_000, answer: { connected: true, error: null } },
  { screen: 'chat', command: 'list_openclaw_nodes', period: 5_000, answer: { nodes: [] } },
  { screen: 'nodes', command: 'get_openclaw_ws_status', period: 3_000, answer: { connected: true, error: null } },
  { screen: 'nodes', command: 'list_openclaw_nodes', period: 5_000, answer: { nodes: [] } },
]

describe('a slow poll is not overlapped', () => {
  for (const row of SLOW_POLLS) {
    test(`${row.screen}: ${row.command}`, async () => {
      const app = await openApp(server, {
        loggedIn: true,
        clock: true,
        // Every call of the polled command stays unanswered until the test answers it.
        commands: { get_openclaw_ws_status: { ok: { connected: true, error: null } }, [row.command]: { hold: true } },
      })
      try {
        const { page } = app
        const calls = count('invoke', row.command)
        await page.getByTestId('chat-screen').waitFor()
        await page.waitForFunction((name) => window.__fake.heldNames().includes(name), row.command)
        if (row.screen === 'nodes') {
          // The chat's own call stays out; the node centre starts its poll with a call of its own.
          await page.locator('[data-menu="nodes"]').click()
          await page.locator('[data-screen="nodes"]').waitFor()
          await page.waitForFunction((name) => window.__fake.heldNames().filter((n) => n === name).length === 2, row.command)
        }
        await settle(page)
        const base = await calls(app)

        await page.clock.runFor(row.period * 3)
        await settle(page)
        assert.equal(await calls(app), base, 'no new call while one is out')

        await page.evaluate(
          ([name, answer]) => {
            while (window.__fake.heldNames().includes(name)) window.__fake.release(name, { ok: answer })
          },
          [row.command, row.answer],
        )
        await settle(page)
        await page.clock.runFor(row.period)
        for (let i = 0; i < 50 && (await calls(app)) !== base + 1; i++) await settle(page)
        assert.equal(await calls(app), base + 1, 'the poll goes on once the call is answered')
      } finally {
        await app.close()
      }
    })
  }
})
