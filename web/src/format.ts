// Small display formatters shared by several screens.

/** An eleven-digit number as its first three digits, "****" and its last four digits. */
export function maskPhone(phone: string | null | undefined): string {
  const text = (phone ?? '').trim()
  if (text.length < 7) return text
  return text.slice(0, 3) + '****' + text.slice(-4)
}

/** A number that the backend may send as a number or a numeric text; anything else is null. */
export function finiteNumber(value: unknown): number | null {
  if (typeof value === 'number') return Number.isFinite(value) ? value : null
  if (typeof value === 'string' && value.trim() !== '') {
    const n = Number(value)
    return Number.isFinite(n) ? n : null
  }
  return null
}

export function formatBalance(quota: unknown): string {
  const n = finiteNumber(quota)
  return n === null ? '--' : '¥' + n.toFixed(2)
}

// ---- dates and times ----
//
// Every text the page makes of a date comes from here, through formatters built once per kind and
// time zone. Date.prototype.toLocale*String builds a new formatter on every call; the message list
// re-renders on every streamed delta, and those formatters grew the web process by megabytes per
// message of a long chat.

const formatters = new Map<string, Intl.DateTimeFormat>()

function shared(kind: string, locale: string, options: Intl.DateTimeFormatOptions, timeZone?: string): Intl.DateTimeFormat {
  const key = `${kind}|${timeZone ?? ''}`
  let format = formatters.get(key)
  if (format === undefined) {
    format = new Intl.DateTimeFormat(locale, timeZone === undefined ? options : { ...options, timeZone })
    formatters.set(key, format)
  }
  return format
}

/** Hour and minute with two digits each: "09:05". */
export function clockTime(date: Date, timeZone?: string): string {
  return shared('clock', 'zh-CN', { hour: '2-digit', minute: '2-digit' }, timeZone).format(date)
}

/** Month and day without padding: "5/6". */
export function monthDay(date: Date, timeZone?: string): string {
  return shared('month-day', 'zh-CN', { month: 'numeric', day: 'numeric' }, timeZone).format(date)
}

/** Month, day, hour and minute with two digits each, on a 24-hour clock: "05/07 15:30". */
export function monthDayClock(date: Date, timeZone?: string): string {
  return shared(
    'month-day-clock',
    'zh-CN',
    { month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', hour12: false },
    timeZone,
  ).format(date)
}

/** The calendar day as "2026-05-07", for telling whether two moments fall on the same day. */
export function calendarDay(date: Date, timeZone?: string): string {
  return shared('day', 'en-CA', { year: 'numeric', month: '2-digit', day: '2-digit' }, timeZone).format(date)
}

/** The clock time of a message's ISO time stamp; empty for an unreadable one. */
export function messageTime(timestamp: string): string {
  const date = new Date(timestamp)
  return Number.isNaN(date.getTime()) ? '' : clockTime(date)
}
