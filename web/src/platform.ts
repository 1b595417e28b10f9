// What the web view says about the machine it runs on.

interface NavigatorLike {
  platform?: string
  userAgentData?: { platform?: string }
}

/**
 * The platform text: `navigator.userAgentData.platform` where the web view offers it ("Windows", "macOS",
 * "Linux"), else `navigator.platform` ("Win32", "Linux x86_64", "MacIntel").
 */
export function platformText(nav: NavigatorLike | undefined = globalThis.navigator as NavigatorLike | undefined): string {
  const fromUaData = nav?.userAgentData?.platform
  if (typeof fromUaData === 'string' && fromUaData.trim() !== '') return fromUaData
  return typeof nav?.platform === 'string' ? nav.platform : ''
}

/** Device type for the device registration, from the platform text. */
export function deviceType(platform: string): string {
  const lower = platform.toLowerCase()
  if (lower.includes('mac')) return 'macos'
  if (lower.includes('linux')) return 'linux'
  if (lower.includes('windows')) return 'windows'
  return lower
}

export function isMacPlatform(platform: string): boolean {
  return platform.toLowerCase().includes('mac')
}
