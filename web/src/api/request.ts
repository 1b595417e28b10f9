// The REST client core for the maker's backend: one `request` function with the page's rules for headers,
// bodies, errors and rejected session tokens.

import type { LogoutRequest } from '../features/auth/logoutRequests'

export class ApiError extends Error {
  readonly status: number
  readonly payload: unknown

  constructor(message: string, status: number, payload: unknown) {
    super(message)
    this.name = 'ApiError'
    this.status = status
    this.payload = payload
  }
}

export interface RequestOptions {
  method?: string
  headers?: HeadersInit
  /** Sent as JSON; `undefined` means no body. */
  body?: unknown
  /** The call carries the stored session token. */
  auth?: boolean
}

export interface RequestDeps {
  baseUrl: string
  fetch: (url: string, init: RequestInit) => Promise<Response>
  /** Read at every call, so a token stored by another tab or step is always the current one. */
  getToken: () => string | null
  requestLogout: (detail: LogoutRequest) => void
}

export type RequestFn = <T = unknown>(path: string, options?: RequestOptions) => Promise<T>

function nonBlankText(value: unknown): string | null {
  if (typeof value !== 'string') return null
  const trimmed = value.trim()
  return trimmed === '' ? null : trimmed
}

/** The message of a failed answer: error > message > a text body > "Request failed: <status>". */
export function failureMessage(body: unknown, status: number): string {
  if (body !== null && typeof body === 'object' && !Array.isArray(body)) {
    const record = body as Record<string, unknown>
    const fromError = nonBlankText(record.error)
    if (fromError) return fromError
    const fromMessage = nonBlankText(record.message)
    if (fromMessage) return fromMessage
  }
  const text = nonBlankText(body)
  if (text) return text
  return `Request failed: ${status}`
}

/** Reads an answer's body: none when blank, JSON when it says or looks so, else the trimmed text. */
export async function readBody(response: Response): Promise<unknown> {
  const text = await response.text()
  const trimmed = text.trim()
  if (trimmed === '') return null
  const contentType = (response.headers.get('content-type') ?? '').toLowerCase()
  const looksJson =
    contentType.includes('application/json') ||
    contentType.includes('+json') ||
    trimmed.startsWith('{') ||
    trimmed.startsWith('[')
  if (!looksJson) return trimmed
  try {
    return JSON.parse(trimmed)
  } catch (error) {
    console.error('[API] Failed to parse JSON response:', error, trimmed.slice(0, 500))
    throw new Error(`Invalid JSON response from server: ${trimmed.slice(0, 200)}...`)
  }
}

export function createRequest(deps: RequestDeps): RequestFn {
  return async function request<T = unknown>(path: string, options: RequestOptions = {}): Promise<T> {
    const method = (options.method ?? 'GET').toUpperCase()
    const headers = new Headers(options.headers)
    const hasBody = options.body !== undefined
    if ((hasBody || (method !== 'GET' && method !== 'HEAD')) && !headers.has('Content-Type')) {
      headers.set('Content-Type', 'application/json')
    }
    if (options.auth && !headers.has('Authorization')) {
      const token = deps.getToken()
      if (token) headers.set('Authorization', `Bearer ${token}`)
    }

    const init: RequestInit = { method, headers }
    if (hasBody) init.body = JSON.stringify(options.body)

    const response = await deps.fetch(deps.baseUrl + path, init)
    const body = await readBody(response)

    if (!response.ok) {
      const message = failureMessage(body, response.status)
      console.error('[API] Request failed:', { path, method, status: response.status, body })
      if (response.status === 401 && options.auth) {
        deps.requestLogout({ reason: 'unauthorized', source: 'api', status: 401, method, path, message })
      }
      throw new ApiError(message, response.status, body)
    }
    return body as T
  }
}
