// Binding the official account logs the page in with the token and user that the backend returns.

import type { BackendUser } from '../../api/backend'
import { registerDevice } from '../auth/loginFlow'
import { cleanupClient } from '../../api/commands'
import { settings } from '../../settings'
import { removeKey } from '../../storage'
import { useAuthStore } from '../auth/authStore'

/**
 * Same user: only the token and user are replaced. Another user: a fresh login, so the back end's link never
 * carries the old user's token: the link is cleaned up, this computer is registered as the new user's device
 * and the link is started again.
 */
export async function adoptOfficialAccountLogin(token: string, user: BackendUser): Promise<void> {
  const auth = useAuthStore()
  const sameUser = auth.user !== null && user !== null && String(auth.user.id) === String(user.id)
  if (sameUser) {
    auth.setToken(token)
    auth.setUser(user)
    return
  }

  try {
    await cleanupClient()
  } catch (error) {
    console.error('cleanup failed:', error)
  }
  // The old user's device record must not be used for the new user's link.
  removeKey('currentDevice')
  auth.$patch({ currentDevice: null, connectionStatus: 'disconnected', callbackPort: null, isInitializingClient: false })
  auth.setToken(token)
  auth.setUser(user)
  const session = auth.session
  await registerDevice(() => {
    if (auth.session !== session) throw new Error('登录状态已失效，请重新登录')
  })
  await auth.initClient(settings.wsBaseUrl)
}
