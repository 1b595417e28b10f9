import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { onLogoutRequest, requestLogout } from '../../src/features/auth/logoutRequests'
import { useAuthStore } from '../../src/features/auth/authStore'

class MemoryStorage {
  private items = new Map<string, string>()
  getItem(key: string) {
    return this.items.get(key) ?? null
  }
  setItem(key: string, value: string) {
    this.items.set(key, String(value))
  }
  removeItem(key: string) {
    this.items.delete(key)
  }
}

type Handler = (cmd: string, args: Record<string, unknown>) => Promise<unknown>

let storage: MemoryStorage
let invoked: { cmd: string; args: Record<string, unknown> }[]
let handler: Handler
let restCalls: string[]

beforeEach(() => {
  storage = new MemoryStorage()
  invoked = []
  restCalls = []
  handler = async () => null
  vi.stubGlobal('localStorage', storage)
  vi.stubGlobal('__KESTRIMON__', {
    invoke: (cmd: string, args: Record<string, unknown>) => {
      invoked.push({ cmd, args })
      return handler(cmd, args)
    },
    listen: async () => () => {},
    host: async () => null,
  })
  vi.stubGlobal('fetch', async (url: string) => {
    restCalls.push(url)
    return new Response(JSON.stringify({ id: 5, ws_connected: true, quota: '8.5' }), {
      headers: { 'content-type': 'application/json' },
    })
  })
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  setActivePinia(createPinia())
})
afterEach(() => {
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

function loggedIn() {
  const auth = useAuthStore()
  auth.setToken('tok')
  auth.setUser({ id: 7, phone: '13800138000', quota: 1 })
  auth.setCurrentDevice({ id: 5, device_name: 'Kestrimon-Linux', siri_key: 'k' })
  return auth
}

describe('AuthStore', () => {
  it('restores the login from local storage and ignores unreadable records', () => {
    storage.setItem('token', 'saved')
    storage.setItem('user', '{"id":1,"nickname":"n"}')
    storage.setItem('currentDevice', '{broken')
    const auth = useAuthStore()
    expect(auth.isAuthenticated).toBe(true)
    expect(auth.user).toEqual({ id: 1, nickname: 'n' })
    expect(auth.currentDevice).toBeNull()
  })

  it('logout clears the three keys, resets the state and asks the back end to clean up', () => {
    const auth = loggedIn()
    storage.setItem('belqo.currentChatSessionKey', 'agent:main:main')
    auth.logout()
    expect(['token', 'user', 'currentDevice'].map((k) => storage.getItem(k))).toEqual([null, null, null])
    expect(storage.getItem('belqo.currentChatSessionKey')).toBe('agent:main:main')
    expect(auth.$state).toMatchObject({
      token: null,
      user: null,
      isAuthenticated: false,
      currentDevice: null,
      connectionStatus: 'disconnected',
      callbackPort: null,
      isInitializingClient: false,
    })
    expect(invoked.map((c) => c.cmd)).toEqual(['cleanup_client'])
  })

  it('a new token lets a rejected token ask for a logout again', () => {
    const seen: unknown[] = []
    const stop = onLogoutRequest((d) => seen.push(d))
    const auth = useAuthStore()
    requestLogout({ reason: 'unauthorized', source: 'api' })
    requestLogout({ reason: 'unauthorized', source: 'api' })
    auth.setToken('fresh')
    requestLogout({ reason: 'unauthorized', source: 'api' })
    stop()
    expect(seen).toHaveLength(2)
  })

  it('initClient sends the ids, refreshes the device and records the port', async () => {
    handler = async (cmd) => (cmd === 'init_client' ? 30889 : null)
    const auth = loggedIn()
    await auth.initClient('wss://gw.example/gateway')
    expect(invoked).toEqual([
      { cmd: 'init_client', args: { params: { user_id: 7, device_id: 5, token: 'tok', gateway_url: 'wss://gw.example/gateway' } } },
    ])
    expect(restCalls).toEqual(['http://127.0.0.1:18080/api/v1/devices/5'])
    expect(auth.connectionStatus).toBe('connected')
    expect(auth.callbackPort).toBe(30889)
    expect(auth.currentDevice).toMatchObject({ id: 5, siri_key: 'k', ws_connected: true, quota: '8.5' })
    expect(JSON.parse(storage.getItem('currentDevice')!)).toMatchObject({ ws_connected: true })
  })

  it('a second initClient while one runs is skipped, and a failure leaves the page offline', async () => {
    let fail!: (e: unknown) => void
    handler = (cmd) => (cmd === 'init_client' ? new Promise((_, reject) => (fail = reject)) : Promise.resolve(null))
    const auth = loggedIn()
    const first = auth.initClient('ws://x')
    expect(auth.connectionStatus).toBe('connecting')
    await auth.initClient('ws://x')
    expect(console.log).toHaveBeenCalledWith('[initClient] Already initializing, skipping...')
    fail('OpenClaw gateway is not running')
    await first
    expect(invoked.filter((c) => c.cmd === 'init_client')).toHaveLength(1)
    expect(auth.connectionStatus).toBe('disconnected')
    expect(auth.isInitializingClient).toBe(false)
  })

  it('initClient needs a user, a device and a token', async () => {
    const auth = useAuthStore()
    auth.setToken('tok')
    await auth.initClient('ws://x')
    expect(invoked).toEqual([])
  })

  it('quota updates use the stored user and accept numeric texts only', async () => {
    const auth = useAuthStore()
    auth.updateUserQuota(3)
    expect(auth.user).toBeNull()
    storage.setItem('user', '{"id":2}')
    auth.updateUserQuota(4)
    expect(auth.user).toEqual({ id: 2, quota: 4 })
    await auth.fetchUserQuota()
    expect(auth.user).toEqual({ id: 2, quota: 8.5 })
  })

  it('a logout keeps its notice for the login screen once; a new login drops it', () => {
    const auth = loggedIn()
    auth.logout('登录已失效，请重新登录')
    expect(auth.takeLogoutNotice()).toBe('登录已失效，请重新登录')
    expect(auth.takeLogoutNotice()).toBe('')
    auth.logout('x')
    auth.setToken('again')
    expect(auth.takeLogoutNotice()).toBe('')
  })

  const deviceAnswer = (status: number, body: unknown) => async () =>
    new Response(JSON.stringify(body), { status, headers: { 'content-type': 'application/json' } })
  // what, whether init_client had succeeded, the badge before, the device record's answer, the badge after,
  // whether the service asks for a logout.
  it.each([
    ['the client was never started', false, 'connected', deviceAnswer(200, { id: 5, ws_connected: true }), 'disconnected', false],
    ['the link stands again', true, 'disconnected', deviceAnswer(200, { id: 5, ws_connected: true }), 'connected', false],
    ['the service reports the link down', true, 'connected', deviceAnswer(200, { id: 5, ws_connected: false }), 'disconnected', false],
    [
      'the service cannot be reached',
      true,
      'connected',
      async () => {
        throw new TypeError('Failed to fetch')
      },
      'disconnected',
      false,
    ],
    ['the service forgot the login', true, 'connected', deviceAnswer(401, { error: '登录已失效，请重新登录' }), 'disconnected', true],
  ])('the badge rechecks the link: %s', async (_what, started, before, fetchDevice, after, logsOut) => {
    vi.stubGlobal('fetch', async (url: string) => {
      restCalls.push(url)
      return fetchDevice()
    })
    const requests: unknown[] = []
    const stop = onLogoutRequest((d) => requests.push(d))
    handler = async (cmd) => (cmd === 'get_connection_status' ? { status: started ? 'connected' : 'disconnected' } : null)
    const auth = loggedIn()
    auth.connectionStatus = before as 'connected' | 'disconnected'
    await auth.refreshConnectionStatus()
    stop()
    expect(auth.connectionStatus).toBe(after)
    expect(restCalls).toHaveLength(started ? 1 : 0)
    expect(requests).toHaveLength(logsOut ? 1 : 0)
  })

  it('the link check leaves a client that is being started alone', async () => {
    handler = (cmd) => (cmd === 'init_client' ? new Promise(() => {}) : Promise.resolve({ status: 'connected' }))
    const auth = loggedIn()
    void auth.initClient('ws://x')
    await auth.refreshConnectionStatus()
    expect(auth.connectionStatus).toBe('connecting')
    expect(invoked.map((c) => c.cmd)).toEqual(['init_client'])
  })

  it('connection status follows get_connection_status', async () => {
    const auth = useAuthStore()
    handler = async () => ({ status: 'connected', message: '' })
    await auth.checkConnectionStatus()
    expect(auth.connectionStatus).toBe('connected')
    handler = async () => ({ status: 'connecting' })
    await auth.checkConnectionStatus()
    expect(auth.connectionStatus).toBe('disconnected')
    auth.connectionStatus = 'connected'
    handler = async () => {
      throw 'boom'
    }
    await auth.checkConnectionStatus()
    expect(auth.connectionStatus).toBe('disconnected')
  })
})
