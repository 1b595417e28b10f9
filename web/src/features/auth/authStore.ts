// AuthStore: the page-wide account state (token, user, this computer's device, client initialisation),
// kept in local storage so that a reload keeps the login.

import { defineStore } from 'pinia'
import { backendApi, type BackendUser, type DeviceRecord } from '../../api/backend'
import { cleanupClient, getConnectionStatus, initClient } from '../../api/commands'
import { clearUnauthorizedMark } from './logoutRequests'
import { finiteNumber } from '../../format'
import { readJson, readText, removeKey, writeJson, writeText } from '../../storage'

export type ConnectionStatus = 'disconnected' | 'connecting' | 'connected'

const TOKEN_KEY = 'token'
const USER_KEY = 'user'
const DEVICE_KEY = 'currentDevice'

function storedObject<T>(key: string): T | null {
  const value = readJson<T>(key)
  return value !== null && typeof value === 'object' ? value : null
}

interface AuthState {
  token: string | null
  user: BackendUser | null
  isAuthenticated: boolean
  currentDevice: DeviceRecord | null
  connectionStatus: ConnectionStatus
  callbackPort: number | null
  isInitializingClient: boolean
  /** Counts logins and logouts, so a slow step can tell that the login it worked for has ended. */
  session: number
  /** Why the last logout happened, for the login screen that follows it ('' when the user asked for it). */
  logoutNotice: string
}

export const useAuthStore = defineStore('auth', {
  state: (): AuthState => {
    const token = readText(TOKEN_KEY)
    return {
      token,
      user: storedObject<BackendUser>(USER_KEY),
      isAuthenticated: Boolean(token),
      currentDevice: storedObject<DeviceRecord>(DEVICE_KEY),
      connectionStatus: 'disconnected',
      callbackPort: null,
      isInitializingClient: false,
      session: 0,
      logoutNotice: '',
    }
  },

  actions: {
    setToken(token: string) {
      writeText(TOKEN_KEY, token)
      clearUnauthorizedMark()
      this.token = token
      this.isAuthenticated = true
      this.session += 1
      this.logoutNotice = ''
    },

    setUser(user: BackendUser) {
      writeJson(USER_KEY, user)
      this.user = user
    },

    setCurrentDevice(device: DeviceRecord) {
      writeJson(DEVICE_KEY, device)
      this.currentDevice = device
    },

    /** `notice` tells the user on the login screen why they were logged out. */
    logout(notice = '') {
      cleanupClient().catch((error) => console.error('cleanup failed:', error))
      removeKey(TOKEN_KEY)
      removeKey(USER_KEY)
      removeKey(DEVICE_KEY)
      this.token = null
      this.user = null
      this.isAuthenticated = false
      this.currentDevice = null
      this.connectionStatus = 'disconnected'
      this.callbackPort = null
      this.isInitializingClient = false
      this.session += 1
      this.logoutNotice = notice
    },

    /** The notice of the last logout, once. */
    takeLogoutNotice(): string {
      const notice = this.logoutNotice
      this.logoutNotice = ''
      return notice
    },

    updateUserQuota(quota: number) {
      const user = this.user ?? storedObject<BackendUser>(USER_KEY)
      if (!user) return
      this.setUser({ ...user, quota })
    },

    async fetchUserQuota() {
      try {
        const info = await backendApi.getUserInfo()
        const quota = finiteNumber(info?.quota)
        if (quota !== null) this.updateUserQuota(quota)
      } catch (error) {
        console.error('Failed to fetch user quota:', error)
      }
    },

    async initClient(gatewayUrl: string) {
      if (this.isInitializingClient) {
        console.log('[initClient] Already initializing, skipping...')
        return
      }
      const user = this.user
      const device = this.currentDevice
      const token = this.token
      if (!user || !device || !token) return

      const session = this.session
      this.connectionStatus = 'connecting'
      this.isInitializingClient = true

      let port: number
      try {
        port = await initClient({
          params: { user_id: user.id, device_id: device.id, token, gateway_url: gatewayUrl },
        })
      } catch (error) {
        console.error('Failed to init client:', error)
        if (this.session === session) {
          this.connectionStatus = 'disconnected'
          this.isInitializingClient = false
        }
        return
      }

      try {
        const fresh = await backendApi.getDevice(device.id)
        if (this.session === session && fresh && typeof fresh === 'object') {
          this.setCurrentDevice({ ...device, ...fresh })
        }
      } catch (error) {
        console.warn('[initClient] Failed to refresh device record:', error)
      }

      // A logout while this ran has reset the state already; do not mark the new state connected.
      if (this.session !== session) return
      this.connectionStatus = 'connected'
      this.callbackPort = typeof port === 'number' ? port : null
      this.isInitializingClient = false
    },

    /**
     * The badge follows the link to the maker's service, not only whether it was started: with a started
     * client, the backend's device record says whether this computer's link is up. An unreachable service
     * reads as offline; a rejected token asks for a logout through the REST client.
     */
    async refreshConnectionStatus() {
      const device = this.currentDevice
      if (!this.isAuthenticated || !device || this.isInitializingClient) return
      const session = this.session
      let started = false
      try {
        started = (await getConnectionStatus())?.status === 'connected'
      } catch {
        started = false
      }
      if (this.session !== session || this.isInitializingClient) return
      if (!started) {
        this.connectionStatus = 'disconnected'
        return
      }
      let linked: boolean
      try {
        const fresh = await backendApi.getDevice(device.id)
        if (this.session !== session) return
        if (fresh && typeof fresh === 'object') this.setCurrentDevice({ ...device, ...fresh })
        linked = fresh?.ws_connected !== false
      } catch (error) {
        console.warn('[Auth] Connection check failed:', error)
        linked = false
      }
      if (this.session !== session || this.isInitializingClient) return
      this.connectionStatus = linked ? 'connected' : 'disconnected'
    },

    async checkConnectionStatus() {
      try {
        const answer = await getConnectionStatus()
        this.connectionStatus = answer?.status === 'connected' ? 'connected' : 'disconnected'
      } catch {
        this.connectionStatus = 'disconnected'
      }
    },
  },
})
