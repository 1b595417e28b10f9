// Chat session keys, titles and the texts of a session row in the sidebar.

import { calendarDay, clockTime, monthDay } from '../../format'
import { userFacingSessionText } from './gatewayText'

export const PLACEHOLDER_SESSION_KEY = 'belqo:new-chat'
export const MAIN_SESSION_KEY = 'agent:main:main'
const UNTITLED = '未命名对话'
const TITLE_LIMIT = 18

export interface SessionEntry {
  key: string
  label?: string
  derivedTitle?: string
  displayName?: string
  lastMessagePreview?: string
  updatedAt?: number | string | null
  isPlaceholder?: boolean
  [field: string]: unknown
}

export function isPlaceholderKey(key: string | null | undefined): boolean {
  return key === null || key === undefined || key.trim() === '' || key === PLACEHOLDER_SESSION_KEY
}

export function collapseWhitespace(text: string): string {
  return text.replace(/\s+/gu, ' ').trim()
}

function cut(text: string): string {
  const chars = Array.from(text)
  return chars.length > TITLE_LIMIT ? chars.slice(0, TITLE_LIMIT).join('') + '...' : text
}

/** Remembered title, derived title, display name, then the label unless it is the default "新对话". */
export function sessionTitle(entry: SessionEntry, rememberedTitle?: string | null): string {
  const candidates: unknown[] = [rememberedTitle, entry.derivedTitle, entry.displayName]
  if (entry.label !== '新对话') candidates.push(entry.label)
  for (const candidate of candidates) {
    if (typeof candidate !== 'string') continue
    const text = collapseWhitespace(userFacingSessionText(candidate))
    if (text !== '') return cut(text)
  }
  return UNTITLED
}

export function sessionPreview(entry: SessionEntry): string {
  const preview = typeof entry.lastMessagePreview === 'string' ? userFacingSessionText(entry.lastMessagePreview).trim() : ''
  return preview !== '' ? preview : '点击恢复该对话上下文'
}

function toMillis(value: unknown): number | null {
  if (typeof value === 'number') return Number.isFinite(value) ? value : null
  if (typeof value === 'string' && value.trim() !== '') {
    const asNumber = Number(value)
    if (Number.isFinite(asNumber)) return asNumber
    const parsed = Date.parse(value)
    return Number.isNaN(parsed) ? null : parsed
  }
  return null
}

/** "刚刚" without a time; hour and minute when it is today; else month and day. */
export function formatSessionTime(updatedAt: unknown, now: Date = new Date(), timeZone?: string): string {
  const ms = toMillis(updatedAt)
  if (ms === null) return '刚刚'
  const date = new Date(ms)
  if (calendarDay(date, timeZone) === calendarDay(now, timeZone)) return clockTime(date, timeZone)
  return monthDay(date, timeZone)
}

/** A current session that the list does not (yet) hold gets a placeholder row at the front. */
export function withPlaceholderEntry(sessions: readonly SessionEntry[], currentKey: string): SessionEntry[] {
  if (isPlaceholderKey(currentKey) || sessions.some((s) => s.key === currentKey)) return sessions.slice()
  return [{ key: currentKey, label: UNTITLED, updatedAt: null, isPlaceholder: true }, ...sessions]
}

/**
 * A session in which nobody has said anything yet: the gateway keeps one for its main session from
 * the start and titles it after its id ("846a33c1 (2026-12-17)") while it has no user message.
 */
export function isUntouchedSession(entry: SessionEntry): boolean {
  const id = typeof entry.sessionId === 'string' ? entry.sessionId : ''
  const title = typeof entry.derivedTitle === 'string' ? entry.derivedTitle : ''
  const preview = typeof entry.lastMessagePreview === 'string' ? entry.lastMessagePreview.trim() : ''
  if (id.length < 8 || title === '' || preview !== '') return false
  const prefix = id.slice(0, 8)
  return title === prefix || (title.startsWith(prefix) && /^ \(\d{4}-\d{2}-\d{2}\)$/u.test(title.slice(prefix.length)))
}

/** Fetched entries in their order, each laid over the previous entry with the same key; sessions
 * nobody has used yet are not listed. */
export function mergeFetchedSessions(previous: readonly SessionEntry[], fetched: readonly unknown[]): SessionEntry[] {
  const byKey = new Map(previous.map((entry) => [entry.key, entry]))
  const result: SessionEntry[] = []
  for (const item of fetched) {
    if (item === null || typeof item !== 'object') continue
    const entry = item as SessionEntry
    if (typeof entry.key !== 'string' || entry.key.trim() === '') continue
    if (isUntouchedSession(entry)) continue
    result.push({ ...(byKey.get(entry.key) ?? {}), ...entry, isPlaceholder: false })
  }
  return result
}
