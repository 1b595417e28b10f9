import { afterEach, describe, expect, it, vi } from 'vitest'
import { BridgeError, hostOp, invoke, listen, type KestrimonBridge } from '../../src/bridge'

afterEach(() => {
  vi.unstubAllGlobals()
})

const unlisten = () => {}

// Each way into the host: how the page calls it, the bridge method it reaches with the arguments it
// must pass on, and the name a missing host is reported with.
const ROADS = [
  {
    road: 'invoke',
    call: () => invoke('list_chat_sessions', { limit: 5 }),
    method: 'invoke' as const,
    passed: ['list_chat_sessions', { limit: 5 }],
    missing: 'Kestrimon host is not available (list_chat_sessions)',
  },
  {
    road: 'listen',
    call: () => listen('bootstrap-progress', unlisten),
    method: 'listen' as const,
    passed: ['bootstrap-progress', unlisten],
    missing: 'Kestrimon host is not available (listen bootstrap-progress)',
  },
  {
    road: 'hostOp',
    call: () => hostOp('window.set_title', { title: 'K' }),
    method: 'host' as const,
    passed: ['window.set_title', { title: 'K' }],
    missing: 'Kestrimon host is not available (window.set_title)',
  },
]

function stubBridge(method: keyof KestrimonBridge, impl: (...args: unknown[]) => unknown) {
  const spy = vi.fn(impl)
  const fake = { invoke: vi.fn(), listen: vi.fn(), host: vi.fn(), [method]: spy }
  vi.stubGlobal('__KESTRIMON__', fake)
  return spy
}

describe.each(ROADS)('$road', ({ call, method, passed, missing }) => {
  it('without the host is refused with a BridgeError that names what was asked', async () => {
    const error = await call().catch((e: unknown) => e)
    expect(error).toBeInstanceOf(BridgeError)
    expect((error as Error).message).toBe(missing)
  })

  it('passes its arguments on and answers what the host answers', async () => {
    const answer = { any: 'value' }
    const spy = stubBridge(method, async () => answer)
    await expect(call()).resolves.toBe(answer)
    expect(spy).toHaveBeenCalledWith(...passed)
  })

  it.each([
    ['a text', 'command failed: no such session', 'command failed: no such session'],
    ['an object with a message', { message: 'refused by capability' }, 'refused by capability'],
  ])('turns a rejection with %s into a BridgeError of that text', async (_what, rejection, text) => {
    stubBridge(method, () => Promise.reject(rejection))
    const error = await call().catch((e: unknown) => e)
    expect(error).toBeInstanceOf(BridgeError)
    expect((error as Error).message).toBe(text)
  })

  it('keeps an Error the host rejects with, and catches one it throws at once', async () => {
    const failure = new TypeError('bridge gone')
    stubBridge(method, () => Promise.reject(failure))
    await expect(call()).rejects.toBe(failure)
    stubBridge(method, () => {
      throw failure
    })
    await expect(call()).rejects.toBe(failure)
  })
})
