// The page's Content-Security-Policy, written into index.html at build time from the page settings:
// scripts and styles only from the page itself (no eval, nothing inline), connections only to the
// maker's API and WebSocket and the local gateway, media only from the page, data:, blob: and the
// asset protocol (local files the host admits), and pictures from those and from the web origins the
// settings name for the backend's pictures: the API's own and the QR-code host.

import type { PageSettings } from './settings'

export const LOCAL_GATEWAY_SOURCES = ['http://127.0.0.1:18889', 'ws://127.0.0.1:18889']

/** scheme://host[:port] of an address, or null when it is no absolute web or WebSocket address. */
export function originSource(address: string): string | null {
  try {
    const url = new URL(address)
    if (!['http:', 'https:', 'ws:', 'wss:'].includes(url.protocol) || url.host === '') return null
    return `${url.protocol}//${url.host}`
  } catch {
    return null
  }
}

/** scheme://host[:port] of an http(s) address, or null. */
function webOriginSource(address: string): string | null {
  const source = originSource(address)
  return source !== null && /^https?:/.test(source) ? source : null
}

function appendUnique(list: string[], sources: readonly (string | null)[]): string[] {
  for (const source of sources) if (source && !list.includes(source)) list.push(source)
  return list
}

export function contentSecurityPolicy(settings: Pick<PageSettings, 'apiBaseUrl' | 'wsBaseUrl' | 'imageOrigins'>): string {
  const connect = appendUnique(
    ["'self'"],
    [originSource(settings.apiBaseUrl), originSource(settings.wsBaseUrl), ...LOCAL_GATEWAY_SOURCES],
  )
  const local = ["'self'", 'data:', 'blob:', 'asset:']
  const pictures = appendUnique([...local], [settings.apiBaseUrl, ...settings.imageOrigins].map(webOriginSource))
  return [
    "default-src 'self'",
    "script-src 'self'",
    "style-src 'self'",
    `img-src ${pictures.join(' ')}`,
    `media-src ${local.join(' ')}`,
    "font-src 'self' data:",
    `connect-src ${connect.join(' ')}`,
    "object-src 'none'",
    "frame-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
  ].join('; ')
}
