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
