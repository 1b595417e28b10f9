import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { names, openApp, startStaticServer } from './harness.mjs'

let server
before(async () => {
  server = await startStaticServer()
})
after(() => server.close())

const windowOps = async (app) => names(await app.log(), ['host']).filter((n) => n === 'window.close' || n === 'window.destroy')
const requestClose = (page) => page.evaluate(() => window.__fake.emit('window:close-requested', { label: 'main' }))

// Waits until the page shows the screen and listens for close requests.
async function readyToClose(page, screen) {
  await page.getByTestId(screen).waitFor()
  await page.waitForFunction(() => window.__fake.listening('window:close-requested'))
}

describe('closing the window', () => {
  test('shows the overlay, then lets the close through', async () => {
    const app = await openApp(server, { clock: true })
    try {
      const { page } = app
      await readyToClose(page, 'login-screen')
      const overlay = page.getByTestId('closing-overlay')

      await requestClose(page)
      await overlay.getByText('正在关闭，请稍候...').waitFor()
      await requestClose(page) // a second request while closing changes nothing
      assert.deepEqual(await windowOps(app), [])

      await page.clock.runFor(150)
      await page.waitForFunction(() => window.__fake.log.some((e) => e.name === 'window.destroy'))
      assert.deepEqual(await windowOps(app), ['window.close', 'window.destroy'])
    } finally {
      await app.close()
    }
  })

  test('hides the overlay when the window is still open 4 seconds later, and can start again', async () => {
    const app = await openApp(server, { clock: true, closeRaisesRequest: false })
    try {
      const { page } = app
      await readyToClose(page, 'login-screen')
      const overlay = page.getByTestId('closing-overlay')

      await requestClose(page)
      await overlay.waitFor()
      await page.clock.runFor(150)
      await page.waitForFunction(() => window.__fake.log.some((e) => e.name === 'window.close'))
      await page.clock.runFor(3900)
      assert.equal(await overlay.isVisible(), true)
      await page.clock.runFor(100)
      await overlay.waitFor({ state: 'detached' })

      await requestClose(page)
      await overlay.waitFor()
      await page.clock.runFor(150)
      await page.waitForFunction(() => window.__fake.log.filter((e) => e.name === 'window.close').length === 2)
      assert.deepEqual(await windowOps(app), ['window.close', 'window.close'])
    } finally {
      await app.close()
    }
  })

  test('the sidebar close button goes through the same sequence', async () => {
    const app = await openApp(server, { clock: true })
    try {
      const { page } = app
      await page.evaluate(() => localStorage.setItem('token', 'tok-1'))
      await page.reload()
      await readyToClose(page, 'main-layout')
      await page.getByTitle('关闭', { exact: true }).click()
      await page.getByTestId('closing-overlay').waitFor()
      await page.clock.runFor(150)
      await page.waitForFunction(() => window.__fake.log.some((e) => e.name === 'window.destroy'))
      assert.deepEqual(await windowOps(app), ['window.close', 'window.close', 'window.destroy'])
    } finally {
      await app.close()
    }
  })
})
