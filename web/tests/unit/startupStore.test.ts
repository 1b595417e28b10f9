import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { useStartupStore } from '../../src/features/startup/startupStore'

type Pending = { resolve: (v: unknown) => void; reject: (e: unknown) => void }

let invoked: string[]
let pending: Pending[]

beforeEach(() => {
  invoked = []
  pending = []
  vi.stubGlobal('__KESTRIMON__', {
    invoke: (cmd: string) => {
      invoked.push(cmd)
      return new Promise((resolve, reject) => pending.push({ resolve, reject }))
    },
    listen: async () => () => {},
    host: async () => null,
  })
  setActivePinia(createPinia())
})
afterEach(() => {
  vi.unstubAllGlobals()
})

const exited = { step: 'start-process', message: 'OpenClaw 进程已退出: 信号 9 (SIGKILL)', status: 'failed' }

async function passedGate() {
  const store = useStartupStore()
  const run = store.run()
  await vi.waitFor(() => expect(pending.length).toBe(1))
  pending.shift()!.resolve(null)
  await run
  expect(store.status).toBe('ready')
  return store
}

describe('gateway that ends after the gate', () => {
  it('is noted from a failed step outside a bootstrap, and one reconnect brings it back without the gate', async () => {
    const store = await passedGate()
    store.noteProgress({ step: 'start-process', message: '启动 OpenClaw 进程', status: 'running' })
    expect(store.gatewayDown).toBe('')
    store.noteProgress(exited)
    expect(store.gatewayDown).toBe(exited.message)

    const reconnect = store.reconnect()
    expect(store.reconnecting).toBe(true)
    void store.reconnect() // a second click while the first runs asks nothing more
    // The bootstrap's own progress during the reconnect is not a new failure.
    store.noteProgress({ step: 'connect-ws', message: '连接 OpenClaw 网关失败: x', status: 'failed' })
    expect(invoked).toEqual(['bootstrap_openclaw', 'bootstrap_openclaw'])
    pending.shift()!.resolve(null)
    await reconnect
    expect(store.gatewayDown).toBe('')
    expect(store.reconnecting).toBe(false)
    expect(store.status).toBe('ready')
  })

  it('keeps the failure of a reconnect that did not work, with its text', async () => {
    const store = await passedGate()
    store.noteProgress(exited)
    const reconnect = store.reconnect()
    pending.shift()!.reject(new Error('Error: 连接 OpenClaw 网关失败: OpenClaw not connected。kestrimon 日志：/l.log'))
    await reconnect
    expect(store.gatewayDown).toBe('连接 OpenClaw 网关失败: OpenClaw not connected。kestrimon 日志：/l.log')
    expect(store.status).toBe('ready')
  })

  it('is cleared by a bootstrap started elsewhere that ends ready, and set again by one that fails', async () => {
    // The chat header's reconnect runs the bootstrap itself; the sidebar hears it through the progress events.
    const store = await passedGate()
    store.noteProgress(exited)
    for (const step of ['check-install', 'start-process', 'wait-ready', 'connect-ws']) {
      store.noteProgress({ step, message: step, status: 'running' })
      store.noteProgress({ step, message: step, status: 'done' })
      expect(store.gatewayDown).toBe(exited.message)
    }
    store.noteProgress({ step: 'ready', message: '启动完成', status: 'done' })
    expect(store.gatewayDown).toBe('')
    store.noteProgress({ step: 'wait-ready', message: '等待 OpenClaw 网关就绪超时', status: 'failed' })
    expect(store.gatewayDown).toBe('等待 OpenClaw 网关就绪超时')
    expect(invoked).toEqual(['bootstrap_openclaw'])
  })

  it('is left to the gate while the gate runs', async () => {
    const store = useStartupStore()
    const run = store.run()
    store.noteProgress(exited)
    expect(store.gatewayDown).toBe('')
    await vi.waitFor(() => expect(pending.length).toBe(1))
    pending.shift()!.resolve(null)
    await run
  })
})
