// Opens the page that the sidebar's gateway button hands to the desktop in Debian's chromium (fresh
// profile) and reports what the real gateway answered the console's connect. Then connects with the
// gateway token from a foreign origin and from the gateway's own origin, sending the console's own
// connect request (without its device proof). Prints one JSON line.
//
// node console_check.mjs <page file> <web folder> <gateway package folder> <gateway config file>
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { createRequire } from 'node:module'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { pathToFileURL } from 'node:url'

const [pagePath, webDir, gatewayDir, configPath] = process.argv.slice(2)
const { chromium } = createRequire(join(webDir, 'package.json'))('playwright-core')
const WebSocket = createRequire(join(gatewayDir, 'package.json'))('ws')
const token = JSON.parse(readFileSync(configPath, 'utf8')).gateway.auth.token
const LIMIT_MS = 120000

const ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--no-first-run',
  '--disable-sync',
]

function within(promise, what) {
  let timer
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no ${what} within ${LIMIT_MS} ms`)), LIMIT_MS)
  })
  return Promise.race([promise, late]).finally(() => clearTimeout(timer))
}

async function openConsole() {
  const profile = mkdtempSync(join(tmpdir(), 'console-profile-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ARGS,
  })
  try {
    const page = context.pages()[0] ?? (await context.newPage())
    let connectFrame = null
    const answered = new Promise((resolve) => {
      page.on('websocket', (socket) => {
        let connectId = null
        socket.on('framesent', (frame) => {
          try {
            const m = JSON.parse(frame.payload)
            if (m.type === 'req' && m.method === 'connect') {
              connectId = m.id
              connectFrame = m
            }
          } catch {}
        })
        socket.on('framereceived', (frame) => {
          try {
            const m = JSON.parse(frame.payload)
            if (m.type === 'res' && connectId !== null && m.id === connectId)
              resolve({ ok: m.ok === true, error: m.error ?? null, socketUrl: socket.url() })
          } catch {}
        })
      })
    })
    await page.goto(pathToFileURL(pagePath).href)
    const connect = await within(answered, 'answer to the console connect')
    return { connect, connectFrame, consoleUrl: page.url() }
  } finally {
    await context.close()
    rmSync(profile, { recursive: true, force: true })
  }
}

// The console's connect request from another origin: the gateway's answer.
function connectFrom(origin, connectFrame) {
  return within(
    new Promise((resolve, reject) => {
      const socket = new WebSocket('ws://127.0.0.1:18889', { origin })
      socket.on('error', reject)
      socket.on('message', (data) => {
        const m = JSON.parse(String(data))
        if (m.type === 'event' && m.event === 'connect.challenge') {
          const { device: _proof, ...params } = connectFrame.params
          socket.send(JSON.stringify({ ...connectFrame, id: 'foreign-connect', params: { ...params, auth: { token } } }))
        } else if (m.type === 'res' && m.id === 'foreign-connect') {
          resolve({ ok: m.ok === true, code: m.error?.details?.code ?? m.error?.code ?? null })
          socket.close()
        }
      })
    }),
    `answer for the origin ${origin}`,
  )
}

const result = {}
try {
  const console_ = await openConsole()
  result.connect = console_.connect
  result.consoleUrl = console_.consoleUrl
  if (console_.connectFrame) {
    result.origins = {}
    for (const origin of ['http://evil.example', 'http://127.0.0.1:18889'])
      result.origins[origin] = await connectFrom(origin, console_.connectFrame)
  }
} catch (error) {
  result.error = String(error?.stack ?? error)
}
process.stdout.write(JSON.stringify(result) + '\n')
