// Top-up rules: the payment settings as the page reads them, the confirm checks and zh-CN money texts.

import { finiteNumber } from '../../format'

export interface PayMethod {
  type: string
  name: string
  color: string
  min_topup: string
}

export interface PaySettings {
  amountOptions: number[]
  methods: PayMethod[]
  minTopup: number
  onlineTopup: boolean
}

export const CODE_VALID_SECONDS = 120
export const STATUS_POLL_MS = 2000
export const SUCCESS_CLOSE_SECONDS = 3
export const WXPAY_TEXT = '微信充值暂不支持，请选择其他支付方式'
const DEFAULT_COLOR = '#64748b'

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v)

export function normalisePaySettings(answer: unknown): PaySettings {
  const src = isObject(answer) && isObject(answer.data) ? answer.data : isObject(answer) ? answer : {}
  const amountOptions = Array.isArray(src.amount_options)
    ? src.amount_options.map((v) => Number(v)).filter((n) => Number.isFinite(n))
    : []
  const methods: PayMethod[] = []
  if (Array.isArray(src.pay_methods)) {
    for (const m of src.pay_methods) {
      if (!isObject(m) || typeof m.type !== 'string' || m.type.trim() === '') continue
      const type = m.type.trim()
      const name = typeof m.name === 'string' && m.name.trim() !== '' ? m.name.trim() : type
      const color = typeof m.color === 'string' && m.color.trim() !== '' ? m.color.trim() : DEFAULT_COLOR
      const min = typeof m.min_topup === 'number' ? String(m.min_topup) : typeof m.min_topup === 'string' ? m.min_topup : ''
      methods.push({ type, name, color, min_topup: min })
    }
  }
  const minTopup = finiteNumber(src.min_topup) ?? 0
  const onlineTopup = typeof src.enable_online_topup === 'boolean' ? src.enable_online_topup : methods.length > 0
  return { amountOptions, methods, minTopup, onlineTopup }
}

export function initialMethod(methods: readonly PayMethod[]): PayMethod | null {
  return methods.find((m) => m.type !== 'wxpay') ?? methods[0] ?? null
}

export function methodBadge(m: PayMethod): string {
  if (m.type === 'alipay') return '支'
  if (m.type === 'wxpay') return '微'
  return Array.from(m.name)[0] ?? '?'
}

/** A colour from the backend, only when it is a plain colour value; anything else gets the default. */
export function safeColor(color: string): string {
  return /^(#[0-9a-fA-F]{3,8}|rgba?\([\d\s.,%]+\)|[a-zA-Z]+)$/.test(color.trim()) ? color.trim() : DEFAULT_COLOR
}

/** The chosen offered amount, else the custom field as a number, else 0. */
export function payAmount(chosen: number | null, custom: string): number {
  if (chosen !== null) return chosen
  const text = custom.trim()
  if (text === '') return 0
  const n = Number(text)
  return Number.isFinite(n) ? n : 0
}

/** The first reason, in order, why this top-up cannot be confirmed; null when it can. */
export function confirmError(method: PayMethod | null, amount: number, settings: PaySettings): string | null {
  if (!method) return '请选择支付方式'
  if (method.type === 'wxpay') return WXPAY_TEXT
  if (!(amount > 0)) return '请选择或输入充值金额'
  const methodMin = finiteNumber(method.min_topup)
  if (method.min_topup.trim() !== '' && methodMin !== null && amount < methodMin) {
    return `${method.name}最低充值金额为 ¥${method.min_topup}`
  }
  if (settings.minTopup > 0 && amount < settings.minTopup) return `最低充值金额为 ¥${settings.minTopup}`
  return null
}

const quotaFormat = new Intl.NumberFormat('zh-CN')
const amountFormat = new Intl.NumberFormat('zh-CN', { minimumFractionDigits: 2, maximumFractionDigits: 2 })

/** A balance in zh-CN number format, or "0" when unknown. */
export function formatQuota(quota: unknown): string {
  const n = finiteNumber(quota)
  return n === null ? '0' : quotaFormat.format(n)
}

/** An amount with two decimals in zh-CN format. */
export function formatAmount(amount: number): string {
  return amountFormat.format(Number.isFinite(amount) ? amount : 0)
}

export function formatCountdown(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds))
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`
}

export function isPaid(answer: unknown): boolean {
  return isObject(answer) && (answer.status === 'success' || answer.paid === true)
}
