// Local storage that never throws: a web view may refuse storage, and the page must keep working without it.

function store(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage
  } catch {
    return null
  }
}

export function readText(key: string): string | null {
  try {
    return store()?.getItem(key) ?? null
  } catch {
    return null
  }
}

export function writeText(key: string, value: string): void {
  try {
    store()?.setItem(key, value)
  } catch (error) {
    console.warn(`[Storage] Failed to write ${key}:`, error)
  }
}

export function removeKey(key: string): void {
  try {
    store()?.removeItem(key)
  } catch (error) {
    console.warn(`[Storage] Failed to remove ${key}:`, error)
  }
}

/** The stored JSON value, or null when it is missing or unreadable. */
export function readJson<T>(key: string): T | null {
  const text = readText(key)
  if (text === null) return null
  try {
    return JSON.parse(text) as T
  } catch {
    return null
  }
}

export function writeJson(key: string, value: unknown): void {
  writeText(key, JSON.stringify(value))
}
