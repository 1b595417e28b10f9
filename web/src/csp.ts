// The page's Content-Security-Policy, written into index.html at build time from the page settings:
// scripts and styles only from the page itself (no eval, nothing inline), connections only to the
// maker's API and WebSocket and the local gateway, pictures and media only from the page, data:,
// blob: and the asset protocol (local files the host admits).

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

export function contentSecurityPolicy(settings: Pick<PageSettings, 'apiBaseUrl' | 'wsBaseUrl'>): string {
  const connect = ["'self'"]
  for (const source of [originSource(settings.apiBaseUrl), originSource(settings.wsBaseUrl), ...LOCAL_GATEWAY_SOURCES]) {
    if (source && !connect.includes(source)) connect.push(source)
  }
  const local = ["'self'", 'data:', 'blob:', 'asset:']
  return [
    "default-src 'self'",
    "script-src 'self'",
    "style-src 'self'",
    `img-src ${local.join(' ')}`,
    `media-src ${local.join(' ')}`,
    "font-src 'self' data:",
    `connect-src ${connect.join(' ')}`,
    "object-src 'none'",
    "frame-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
  ].join('; ')
}
