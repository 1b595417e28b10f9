// The in-page logout request. The shell listens for it and logs the user out; a request caused by a rejected
// session token is sent at most once between two logins, however many calls fail together.

export const LOGOUT_EVENT = 'auth:logout-requested'

export interface LogoutRequest {
  reason: string
  source: string
  status?: number
  method?: string
  path?: string
  message?: string
}

let unauthorizedSent = false
const fallbackTarget = new EventTarget()

function target(): EventTarget {
  return typeof window !== 'undefined' ? window : fallbackTarget
}

/** Sends the request; returns false when it was dropped because an unauthorized request was already sent. */
export function requestLogout(detail: LogoutRequest): boolean {
  if (detail.reason === 'unauthorized') {
    if (unauthorizedSent) return false
    unauthorizedSent = true
  }
  target().dispatchEvent(new CustomEvent<LogoutRequest>(LOGOUT_EVENT, { detail }))
  return true
}

/** Called when a new token is stored: the next rejected token may ask for a logout again. */
export function clearUnauthorizedMark(): void {
  unauthorizedSent = false
}

export function onLogoutRequest(handler: (detail: LogoutRequest) => void): () => void {
  const listener = (event: Event) => handler((event as CustomEvent<LogoutRequest>).detail)
  const t = target()
  t.addEventListener(LOGOUT_EVENT, listener)
  return () => t.removeEventListener(LOGOUT_EVENT, listener)
}
