// The remote-control channels and the small rules of their pages.

export type ChannelId = 'wechat' | 'weixin' | 'feishu' | 'siri'

export interface Channel {
  id: ChannelId
  name: string
  badge: string
  description: string
}

export const CHANNELS: readonly Channel[] = [
  { id: 'wechat', name: '公众号控制', badge: '公', description: '通过微信公众号远程发送控制指令' },
  { id: 'weixin', name: '微信控制', badge: '微', description: '通过微信扫码绑定远程发送控制指令' },
  { id: 'feishu', name: '飞书控制', badge: '飞', description: '通过飞书消息接入远程控制流程' },
  { id: 'siri', name: 'Siri 控制', badge: 'S', description: '通过 Siri 快捷指令触发本地自动化' },
]

/** Shown when the backend names no official account. */
export const OFFICIAL_ACCOUNT_NAME = 'Kestrimon 助手'

export interface FeishuConfig {
  appId?: string
  appSecret?: string
  enabled?: boolean
}

export function feishuBound(config: FeishuConfig | null | undefined): boolean {
  return !!config && config.enabled === true && typeof config.appId === 'string' && config.appId.trim() !== ''
}

export interface WechatBindState {
  isBound: boolean
  publicName: string
  nickname: string
}

function text(value: unknown): string {
  return typeof value === 'string' ? value.trim() : ''
}

/** The official-account state of a `getWechatBindStatus` answer. */
export function wechatBindState(answer: unknown): WechatBindState {
  const a = (answer && typeof answer === 'object' ? answer : {}) as Record<string, unknown>
  const data = (a.data && typeof a.data === 'object' ? a.data : {}) as Record<string, unknown>
  let isBound = false
  if (typeof a.is_bound === 'boolean') isBound = a.is_bound
  else if (typeof data.is_bound === 'boolean') isBound = data.is_bound
  return {
    isBound,
    publicName: text(a.public_name) || text(data.public_name),
    nickname: text(a.nickname) || text(data.nickname),
  }
}

/** The overview card's mask: first 8, "****", last 4. */
export function siriKeyCardMask(key: string): string {
  return key.slice(0, 8) + '****' + key.slice(-4)
}

/** The Siri page's mask: whole up to 10 characters, else first 6, "****", last 4. */
export function siriKeyPageMask(key: string): string {
  return key.length <= 10 ? key : key.slice(0, 6) + '****' + key.slice(-4)
}

/**
 * Whether a picture address may go into an <img src>: web addresses and base64 image data URLs only (an
 * SVG shown through <img> runs no script).
 */
export function safeImageSrc(src: unknown): string | null {
  if (typeof src !== 'string') return null
  const s = src.trim()
  if (/^https?:\/\//i.test(s)) return s
  if (/^data:image\/(png|gif|jpe?g|webp|bmp|svg\+xml);base64,[A-Za-z0-9+/=\s]+$/i.test(s)) return s
  return null
}
