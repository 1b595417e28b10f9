// What happens after the backend accepted the SMS code: store the login, reconcile the model settings,
// register this computer as the user's device and start the remote-control link.

import { backendApi, type VerifyLoginAnswer } from '../../api/backend'
import { getDeviceSerial } from '../../api/commands'
import { appVersion } from '../../bridge'
import { modelSync } from '../models/sync'
import { deviceType, platformText } from '../../platform'
import { settings } from '../../settings'
import { useAuthStore } from './authStore'

const FALLBACK_CLIENT_VERSION = '0.1.0'

export async function completeLogin(answer: VerifyLoginAnswer): Promise<void> {
  const auth = useAuthStore()
  if (typeof answer?.token !== 'string' || answer.token.trim() === '') {
    throw new Error('登录失败：服务器未返回登录令牌')
  }

  auth.setToken(answer.token)
  if (answer.user && typeof answer.user === 'object') auth.setUser(answer.user)
  const session = auth.session
  // A logout while these steps run (a rejected token, a failed model sync) ends the login here, so nothing
  // of it is stored for the next user.
  const ensureSameLogin = () => {
    if (auth.session !== session) throw new Error('登录状态已失效，请重新登录')
  }

  // Started before anything awaits, so this run goes before the page's own run for the new login.
  await modelSync.run({
    prefix: 'Login',
    override: { api_key: answer.api_llm_key ?? '', base_url: answer.api_llm_base_url ?? '' },
  })
  ensureSameLogin()

  await registerDevice(ensureSameLogin)
  await auth.initClient(settings.wsBaseUrl)
}

/** Registers this computer as the logged-in user's device and keeps the answer as the current device. */
export async function registerDevice(ensureSameLogin: () => void = () => {}): Promise<void> {
  const auth = useAuthStore()
  const platform = platformText()
  const type = deviceType(platform)

  let serial: string
  try {
    serial = await getDeviceSerial()
  } catch (error) {
    console.warn('[Login] Failed to read device serial:', error)
    serial = `fallback-${platform.toLowerCase()}-${Date.now()}`
  }

  let version: string
  try {
    version = await appVersion()
  } catch (error) {
    console.warn('[Login] Failed to read app version:', error)
    version = FALLBACK_CLIENT_VERSION
  }
  ensureSameLogin()

  const device = await backendApi.createDevice(`${settings.productName}-${platform}`, type, serial, version)
  ensureSameLogin()
  auth.setCurrentDevice(device)
}
