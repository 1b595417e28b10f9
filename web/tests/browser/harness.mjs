// Browser test harness: serves the production bundle from web/dist on a loopback port, drives Debian's
// Chromium with playwright-core, installs the fake host bridge and answers the backend's REST calls.

import { readFile } from 'node:fs/promises'
import { createServer } from 'node:http'
import { dirname, extname, join, normalize, sep } from 'node:path'
import { after } from 'node:test'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'
import { fakeBridgeScript } from './fake-bridge.mjs'

export const DIST = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'dist')

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]

// One browser per test file; every page gets a fresh context of its own (own storage, routes and
// clock), which starts far faster than a browser.
let browser = null
function sharedBrowser() {
  browser ??= chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS })
  return browser
}
after(async () => {
  if (browser) await (await browser).close()
})

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
}

export async function startStaticServer(root = DIST) {
  const server = createServer(async (req, res) => {
    const pathname = decodeURIComponent(new URL(req.url, 'http://x').pathname)
    const relative = pathname === '/' ? 'index.html' : pathname.slice(1)
    const file = normalize(join(root, relative))
    if (!file.startsWith(root + sep)) {
      res.writeHead(403).end()
      return
    }
    try {
      const content = await readFile(file)
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' })
      res.end(content)
    } catch {
      res.writeHead(404).end()
    }
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const { port } = server.address()
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  }
}

// An installed clock still follows real time; pausing it a second ahead of its reading leaves only
// the test to move it. On a busy machine that second can pass before the pause arrives (the clock
// cannot go back): then it is read again.
export async function pauseClock(page) {
  for (let attempt = 1; ; attempt += 1) {
    const now = await page.evaluate(() => Date.now())
    try {
      await page.clock.pauseAt(now + 1000)
      return
    } catch (error) {
      if (attempt === 5 || !String(error).includes('Cannot fast-forward to the past')) throw error
    }
  }
}

export const USER = { id: 7, phone: '13800138000', nickname: '测试用户', quota: 12.5 }
export const DEVICE = { id: 42, device_name: 'Kestrimon-Linux', ws_connected: false }

export const DEFAULT_COMMANDS = {
  bootstrap_openclaw: { ok: null },
  get_model_config: {
    ok: {
      provider_key: 'bq',
      model_id: '',
      model_name: '',
      api_key: '',
      base_url: '',
      official_provider: { api_key: 'llm-key', base_url: 'https://llm.example/v1', models: [] },
      custom_models: [],
    },
  },
  get_device_serial: { ok: 'SERIAL-0001' },
  init_client: { ok: 30889 },
  get_connection_status: { ok: { status: 'connected', message: '' } },
  list_chat_sessions: { ok: { sessions: [] } },
  // The capability does not grant the version query; the page falls back.
  'host:app.version': { err: 'host operation app.version is not allowed' },
}

export const DEFAULT_REST = {
  'POST /auth/send-code': { body: { success: true } },
  'POST /auth/verify-login': {
    body: { token: 'tok-1', user: USER, api_llm_key: 'llm-key', api_llm_base_url: 'https://llm.example/v1' },
  },
  'POST /devices': { body: DEVICE },
  'GET /devices/42': { body: { id: 42, ws_connected: true } },
  'GET /models': { body: { models: [{ model_id: 'bq-pro', name: 'BQ Pro' }] } },
  'GET /pay/user-info': { body: { quota: 12.5 } },
}

const CORS = {
  'access-control-allow-origin': '*',
  'access-control-allow-headers': 'content-type, authorization',
  'access-control-allow-methods': 'GET, POST, PUT, DELETE, OPTIONS',
}

function restAnswer(table, method, pathname) {
  for (const [key, answer] of Object.entries(table)) {
    const [m, suffix] = key.split(' ')
    if (m === method && pathname.endsWith(suffix)) return answer
  }
  return { status: 404, body: { error: 'not found' } }
}

/**
 * Opens the page in a fresh browser context. `commands` and `rest` override the defaults above;
 * `clock: true` installs Playwright's clock before the page loads and pauses it once the page is there.
 */
export async function openApp(server, { commands = {}, rest = {}, closeRaisesRequest = true, clock = false, loggedIn = false } = {}) {
  const context = await (await sharedBrowser()).newContext()
  try {
    const table = { ...DEFAULT_REST, ...rest }
    await context.route(
      (url) => url.origin !== server.origin,
      async (route) => {
        const request = route.request()
        if (request.method() === 'OPTIONS') {
          await route.fulfill({ status: 204, headers: CORS })
          return
        }
        const answer = restAnswer(table, request.method(), new URL(request.url()).pathname)
        const body = typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body ?? null)
        await route.fulfill({
          status: answer.status ?? 200,
          headers: { ...CORS, 'content-type': answer.contentType ?? 'application/json' },
          body,
        })
      },
    )
    await context.addInitScript({
      content: fakeBridgeScript({ responses: commands, defaults: DEFAULT_COMMANDS, closeRaisesRequest }),
    })
    if (loggedIn) {
      // A login kept from an earlier run: the page starts in the logged-in layout.
      await context.addInitScript({
        content: `if (!localStorage.getItem('token')) {
          localStorage.setItem('token', 'tok-1');
          localStorage.setItem('user', ${JSON.stringify(JSON.stringify(USER))});
          localStorage.setItem('currentDevice', ${JSON.stringify(JSON.stringify(DEVICE))});
        }`,
      })
    }
    const page = await context.newPage()
    const consoleErrors = []
    const consoleLines = []
    page.on('console', (message) => consoleLines.push(message.text()))
    page.on('pageerror', (error) => consoleErrors.push(String(error)))
    if (clock) await page.clock.install()
    await page.goto(server.origin + '/')
    if (clock) await pauseClock(page)
    return {
      page,
      context,
      consoleErrors,
      consoleLines,
      log: () => page.evaluate(() => window.__fake.log),
      async close() {
        await context.close()
      },
    }
  } catch (error) {
    // A browser left open would keep the test process alive.
    await context.close().catch(() => {})
    throw error
  }
}

/** Logs the default user in through the login screen (the code is any six digits); waits for the logged-in layout. */
export async function logIn(page) {
  await page.getByTestId('login-screen').waitFor()
  await page.getByPlaceholder('请输入手机号').fill(USER.phone)
  await page.getByRole('button', { name: '获取验证码' }).click()
  await page.getByRole('button', { name: /^\d+s$/ }).waitFor()
  await page.getByPlaceholder('请输入验证码').fill('123456')
  await page.getByRole('button', { name: '登录', exact: true }).click()
  await page.getByTestId('main-layout').waitFor()
}

/** Writes a login into local storage as a run of the page keeps it; the page reads it at its next load. */
export function storeLogin(page, { token = 'tok-1', user = USER, device = DEVICE } = {}) {
  return page.evaluate(
    ([t, u, d]) => {
      localStorage.setItem('token', t)
      localStorage.setItem('user', JSON.stringify(u))
      localStorage.setItem('currentDevice', JSON.stringify(d))
    },
    [token, user, device],
  )
}

/** Waits until the fake has recorded an entry that matches. */
export async function waitForLog(page, kind, name, count = 1) {
  await page.waitForFunction(
    ([k, n, c]) => window.__fake.log.filter((e) => e.kind === k && (e.name === n || e.name.endsWith(n))).length >= c,
    [kind, name, count],
  )
}

/** The log entries of a kind, names only (REST names lose the API base path). */
export function names(entries, kinds = ['invoke', 'host', 'rest']) {
  return entries.filter((e) => kinds.includes(e.kind)).map((e) => (e.kind === 'rest' ? restName(e.name) : e.name))
}

export function restName(name) {
  const [method, path] = name.split(' ')
  const at = path.indexOf('/api/v1')
  return `${method} ${at >= 0 ? path.slice(at + '/api/v1'.length) : path}`
}
