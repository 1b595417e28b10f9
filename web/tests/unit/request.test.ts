import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ApiError, createRequest, type RequestOptions } from '../../src/api/request'
import {
  clearUnauthorizedMark,
  LOGOUT_EVENT,
  onLogoutRequest,
  requestLogout,
  type LogoutRequest,
} from '../../src/features/auth/logoutRequests'

const BASE = 'https://api.test/api/v1'

interface Answer {
  status?: number
  body?: string
  contentType?: string
}

function setup(answer: Answer, token: string | null = 'tok') {
  const calls: { url: string; init: RequestInit }[] = []
  const logouts: LogoutRequest[] = []
  const request = createRequest({
    baseUrl: BASE,
    fetch: async (url, init) => {
      calls.push({ url, init })
      const headers: Record<string, string> = {}
      if (answer.contentType) headers['content-type'] = answer.contentType
      return new Response(answer.body ?? '', { status: answer.status ?? 200, headers })
    },
    getToken: () => token,
    requestLogout: (detail) => {
      if (requestLogout(detail)) logouts.push(detail)
    },
  })
  return { request, calls, logouts }
}

beforeEach(() => {
  clearUnauthorizedMark()
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => vi.restoreAllMocks())

describe('request headers', () => {
  const cases: { name: string; options: RequestOptions; token?: string | null; contentType: string | null; auth: string | null }[] = [
    { name: 'plain GET', options: {}, contentType: null, auth: null },
    { name: 'POST without body', options: { method: 'post' }, contentType: 'application/json', auth: null },
    { name: 'POST with body', options: { method: 'POST', body: { a: 1 } }, contentType: 'application/json', auth: null },
    { name: 'HEAD', options: { method: 'head' }, contentType: null, auth: null },
    {
      name: 'own content type kept',
      options: { method: 'POST', body: 'x', headers: { 'content-type': 'text/plain' } },
      contentType: 'text/plain',
      auth: null,
    },
    { name: 'auth with token', options: { auth: true }, contentType: null, auth: 'Bearer tok' },
    { name: 'auth without token', options: { auth: true }, token: null, contentType: null, auth: null },
    {
      name: 'own authorization kept',
      options: { auth: true, headers: { authorization: 'Basic abc' } },
      contentType: null,
      auth: 'Basic abc',
    },
  ]
  it.each(cases)('$name', async ({ options, token, contentType, auth }) => {
    const { request, calls } = setup({ body: '{}' }, token === undefined ? 'tok' : token)
    await request('/x', options)
    const headers = new Headers(calls[0].init.headers)
    expect(headers.get('content-type')).toBe(contentType)
    expect(headers.get('authorization')).toBe(auth)
  })

  it('sends the upper-case method, the joined URL and a JSON body', async () => {
    const { request, calls } = setup({ body: '{}' })
    await request('/auth/send-code', { method: 'post', body: { phone: '13800138000' } })
    expect(calls[0].url).toBe(`${BASE}/auth/send-code`)
    expect(calls[0].init.method).toBe('POST')
    expect(calls[0].init.body).toBe('{"phone":"13800138000"}')
  })
})

describe('request bodies', () => {
  const cases: { name: string; answer: Answer; result: unknown }[] = [
    { name: 'JSON by content type', answer: { body: '{"a":1}', contentType: 'application/json; charset=utf-8' }, result: { a: 1 } },
    { name: 'JSON by +json type', answer: { body: '[1,2]', contentType: 'application/problem+json' }, result: [1, 2] },
    { name: 'JSON by its first character', answer: { body: '  {"a":2}\n', contentType: 'text/plain' }, result: { a: 2 } },
    { name: 'plain text, trimmed', answer: { body: '  hello  ', contentType: 'text/plain' }, result: 'hello' },
    { name: 'empty body', answer: { body: '', contentType: 'application/json' }, result: null },
    { name: 'blank body', answer: { body: ' \n ', contentType: 'application/json' }, result: null },
  ]
  it.each(cases)('$name', async ({ answer, result }) => {
    const { request } = setup(answer)
    await expect(request('/x')).resolves.toEqual(result)
  })

  it('fails on invalid JSON with the first 200 characters', async () => {
    const text = '{' + 'x'.repeat(300)
    const { request } = setup({ body: text, contentType: 'application/json' })
    await expect(request('/x')).rejects.toThrow(`Invalid JSON response from server: ${text.slice(0, 200)}...`)
  })

  it('fails on invalid JSON even when short', async () => {
    const { request } = setup({ body: '[oops', contentType: 'text/html' })
    await expect(request('/x')).rejects.toThrow('Invalid JSON response from server: [oops...')
  })
})

describe('request failures', () => {
  const cases: { name: string; answer: Answer; message: string }[] = [
    { name: 'error wins', answer: { status: 400, body: '{"error":"  bad code ","message":"m"}' }, message: 'bad code' },
    { name: 'blank error falls to message', answer: { status: 400, body: '{"error":"  ","message":" msg "}' }, message: 'msg' },
    { name: 'non-text error falls to message', answer: { status: 400, body: '{"error":{"x":1},"message":"msg"}' }, message: 'msg' },
    { name: 'text body', answer: { status: 502, body: 'Bad Gateway', contentType: 'text/plain' }, message: 'Bad Gateway' },
    { name: 'object without texts', answer: { status: 500, body: '{"code":7}' }, message: 'Request failed: 500' },
    { name: 'empty body', answer: { status: 404, body: '' }, message: 'Request failed: 404' },
  ]
  it.each(cases)('$name', async ({ answer, message }) => {
    const { request } = setup(answer)
    const error = await request('/x').catch((e: unknown) => e)
    expect(error).toBeInstanceOf(ApiError)
    expect((error as ApiError).name).toBe('ApiError')
    expect((error as ApiError).message).toBe(message)
    expect((error as ApiError).status).toBe(answer.status)
  })

  it('keeps the parsed body as payload', async () => {
    const { request } = setup({ status: 422, body: '{"message":"nope","field":"phone"}' })
    const error = (await request('/x').catch((e: unknown) => e)) as ApiError
    expect(error.payload).toEqual({ message: 'nope', field: 'phone' })
  })
})

describe('401 answers', () => {
  it('requests one logout until a new token is stored', async () => {
    const { request, logouts } = setup({ status: 401, body: '{"error":"token expired"}' })
    const results = await Promise.allSettled([
      request('/pay/user-info', { auth: true }),
      request('/models', { auth: true }),
      request('/devices/1', { method: 'get', auth: true }),
    ])
    expect(results.every((r) => r.status === 'rejected')).toBe(true)
    expect(logouts).toEqual([
      { reason: 'unauthorized', source: 'api', status: 401, method: 'GET', path: '/pay/user-info', message: 'token expired' },
    ])

    clearUnauthorizedMark()
    await request('/models', { auth: true }).catch(() => {})
    expect(logouts).toHaveLength(2)
    expect(logouts[1].path).toBe('/models')
  })

  it('does not request a logout for calls without auth', async () => {
    const { request, logouts } = setup({ status: 401, body: '{"message":"wrong code"}' })
    await expect(request('/auth/verify-login', { method: 'POST', body: {} })).rejects.toThrow('wrong code')
    await expect(request('/wxmp/login/status', { method: 'POST', body: {} })).rejects.toThrow('wrong code')
    expect(logouts).toEqual([])
  })

  it('delivers the request as an in-page event', () => {
    const seen: LogoutRequest[] = []
    const stop = onLogoutRequest((detail) => seen.push(detail))
    requestLogout({ reason: 'manual', source: 'test' })
    requestLogout({ reason: 'manual', source: 'test' })
    stop()
    requestLogout({ reason: 'manual', source: 'test' })
    expect(LOGOUT_EVENT).toBe('auth:logout-requested')
    expect(seen).toHaveLength(2)
  })
})
