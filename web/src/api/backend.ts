// The maker's REST API as the page uses it. Each operation names its method, path, auth and body; the
// answers are passed on as the backend sends them.

import { requestLogout } from '../features/auth/logoutRequests'
import { settings } from '../settings'
import { readText } from '../storage'
import { createRequest, type RequestFn } from './request'

export interface BackendUser {
  id: number
  phone?: string
  nickname?: string
  quota?: number
  [key: string]: unknown
}

export interface DeviceRecord {
  id: number
  device_name?: string
  ws_connected?: boolean
  wechat_bind?: boolean
  siri_key?: string
  [key: string]: unknown
}

export interface VerifyLoginAnswer {
  token?: string
  user?: BackendUser
  api_llm_key?: string
  api_llm_base_url?: string
  [key: string]: unknown
}

export interface OfficialModel {
  model_id: string
  name?: string
  description?: string
  recommended?: boolean
  input_price?: unknown
  output_price?: unknown
  [key: string]: unknown
}

export class BackendApiClient {
  constructor(private readonly request: RequestFn) {}

  sendCode(phone: string) {
    return this.request('/auth/send-code', { method: 'POST', body: { phone } })
  }

  verifyLogin(phone: string, code: string) {
    return this.request<VerifyLoginAnswer>('/auth/verify-login', { method: 'POST', body: { phone, code } })
  }

  getDevice(id: number | string) {
    return this.request<DeviceRecord>(`/devices/${encodeURIComponent(String(id))}`, { auth: true })
  }

  createDevice(name: string, type: string, serial: string, version: string) {
    return this.request<DeviceRecord>('/devices', {
      method: 'POST',
      auth: true,
      body: { device_name: name, device_type: type, device_serial_no: serial, client_version: version },
    })
  }

  createWorkerConnectToken(bridgeDeviceId: number, label?: string | null, hours?: number | null) {
    const body: Record<string, unknown> = { bridge_device_id: bridgeDeviceId }
    const trimmedLabel = (label ?? '').trim()
    if (trimmedLabel !== '') body.label = trimmedLabel
    if (typeof hours === 'number' && Number.isFinite(hours)) body.expires_in_hours = hours
    return this.request('/worker-connect-tokens', { method: 'POST', auth: true, body })
  }

  getSiriShortcuts() {
    return this.request('/siri/command/shortcuts', { auth: true })
  }

  getWechatBindStatus() {
    return this.request('/wx/bind-status', { auth: true })
  }

  getWechatLoginQRCode() {
    return this.request('/wxmp/login/qrcode', { method: 'POST', auth: true })
  }

  checkWechatLoginStatus(sceneId: string) {
    return this.request('/wxmp/login/status', { method: 'POST', body: { scene_id: sceneId } })
  }

  unbindWechat() {
    return this.request('/wx/unbind', { method: 'POST', auth: true })
  }

  getModels() {
    return this.request<{ models?: OfficialModel[] }>('/models', { auth: true })
  }

  getPayMethods() {
    return this.request('/pay/methods', { auth: true })
  }

  createPay(amount: number, method: string) {
    return this.request('/pay/create', { method: 'POST', auth: true, body: { amount, payment_method: method } })
  }

  // The trade number comes from the backend's answer; it is escaped so it can never change the query.
  checkPayStatus(tradeNo: string) {
    return this.request(`/pay/status?trade_no=${encodeURIComponent(tradeNo)}`, { auth: true })
  }

  getUserInfo() {
    return this.request<{ quota?: unknown }>('/pay/user-info', { auth: true })
  }
}

export const request: RequestFn = createRequest({
  baseUrl: settings.apiBaseUrl,
  fetch: (url, init) => fetch(url, init),
  getToken: () => readText('token'),
  requestLogout,
})

export const backendApi = new BackendApiClient(request)
