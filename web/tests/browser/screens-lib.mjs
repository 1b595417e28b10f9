// Opens the page already logged in (token, user and device in local storage) for the screens' tests.
import { DEVICE, openApp, pauseClock, restName, storeLogin, USER } from './harness.mjs'

export async function openLoggedIn(server, { clock = false, user = USER, device = DEVICE, ...options } = {}) {
  const app = await openApp(server, options)
  const { page } = app
  try {
    await storeLogin(page, { user, device })
    if (clock) await page.clock.install()
    await page.reload()
    if (clock) await pauseClock(page)
    await page.getByTestId('main-layout').waitFor()
    return app
  } catch (error) {
    await app.close()
    throw error
  }
}

export async function openTab(page, menu) {
  if (menu === 'settings') await page.getByTestId('user-button').click()
  else await page.locator(`[data-menu="${menu}"]`).click()
  await page.locator(`[data-screen="${menu}"]`).waitFor()
}

export const invokes = (log, name) => log.filter((e) => e.kind === 'invoke' && e.name === name)
export const rests = (log, name) => log.filter((e) => e.kind === 'rest' && restName(e.name).split('?')[0] === name)

/** Waits until `count` entries of a command or REST call are in the log. */
export async function waitForCalls(app, kind, name, count = 1) {
  const started = Date.now()
  for (;;) {
    const log = await app.log()
    const found = kind === 'rest' ? rests(log, name) : invokes(log, name)
    if (found.length >= count) return found
    if (Date.now() - started > 10_000) throw new Error(`${kind} ${name}: ${found.length} of ${count} calls`)
    await new Promise((r) => setTimeout(r, 50))
  }
}
