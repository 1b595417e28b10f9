// Build-time page settings. Every value comes from a VITE_* variable, trimmed; an empty value means the default.

export interface PageSettings {
  productName: string
  officialWebsiteUrl: string
  apiBaseUrl: string
  wsBaseUrl: string
  disabledMenus: string[]
  /**
   * Web origins besides the API's that may serve pictures the backend names (its QR codes). Entries that are
   * no http(s) address are left out of the page's policy.
   */
  imageOrigins: string[]
}

export interface SettingsEnv {
  VITE_PRODUCT_NAME?: string
  VITE_OFFICIAL_WEBSITE_URL?: string
  VITE_API_BASE_URL?: string
  VITE_WS_BASE_URL?: string
  VITE_DISABLED_MENUS?: string
  VITE_IMAGE_ORIGINS?: string
}

export const DEFAULT_SETTINGS: Readonly<PageSettings> = Object.freeze({
  productName: 'Kestrimon',
  // This build opens the local gateway's own web interface.
  officialWebsiteUrl: 'http://127.0.0.1:18889/',
  apiBaseUrl: 'http://127.0.0.1:18080/api/v1',
  wsBaseUrl: 'ws://127.0.0.1:18080',
  disabledMenus: [],
  // Where the official account's QR codes are served from.
  imageOrigins: ['https://mp.weixin.qq.com'],
})

function valueOr(raw: string | undefined, fallback: string): string {
  const trimmed = (raw ?? '').trim()
  return trimmed === '' ? fallback : trimmed
}

/** Comma list of menu ids; empty items are dropped, the others are kept exactly as written. */
export function parseDisabledMenus(raw: string | undefined): string[] {
  const trimmed = (raw ?? '').trim()
  if (trimmed === '') return []
  return trimmed.split(',').filter((item) => item !== '')
}

/** Comma list of addresses, trimmed, empty items dropped; an empty list means the default. */
function addressList(raw: string | undefined, fallback: readonly string[]): string[] {
  const items = (raw ?? '').split(',').map((item) => item.trim()).filter((item) => item !== '')
  return items.length > 0 ? items : [...fallback]
}

export function resolveSettings(env: SettingsEnv): PageSettings {
  return {
    productName: valueOr(env.VITE_PRODUCT_NAME, DEFAULT_SETTINGS.productName),
    officialWebsiteUrl: valueOr(env.VITE_OFFICIAL_WEBSITE_URL, DEFAULT_SETTINGS.officialWebsiteUrl),
    apiBaseUrl: valueOr(env.VITE_API_BASE_URL, DEFAULT_SETTINGS.apiBaseUrl),
    wsBaseUrl: valueOr(env.VITE_WS_BASE_URL, DEFAULT_SETTINGS.wsBaseUrl),
    disabledMenus: parseDisabledMenus(env.VITE_DISABLED_MENUS),
    imageOrigins: addressList(env.VITE_IMAGE_ORIGINS, DEFAULT_SETTINGS.imageOrigins),
  }
}

// Outside a Vite build (the build configuration itself) there is no import.meta.env.
export const settings: PageSettings = resolveSettings((import.meta.env ?? {}) as SettingsEnv)
