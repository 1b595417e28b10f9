import { describe, expect, it } from 'vitest'
import {
  formatSessionTime,
  mergeFetchedSessions,
  PLACEHOLDER_SESSION_KEY,
  sessionPreview,
  sessionTitle,
  withPlaceholderEntry,
} from '../../src/features/chat/sessionFormat'
import { formatBalance, maskPhone } from '../../src/format'
import { nodeMentionsEnabled, visibleMenus } from '../../src/navigation'
import { deviceType, isMacPlatform, platformText } from '../../src/platform'
import { DEFAULT_SETTINGS, resolveSettings } from '../../src/settings'

describe('phone mask', () => {
  it.each([
    ['13800138000', '138****8000'],
    ['  13912345678 ', '139****5678'],
    ['', ''],
    [null, ''],
    ['12345', '12345'],
  ])('%j → %j', (phone, masked) => {
    expect(maskPhone(phone)).toBe(masked)
  })
})

describe('balance', () => {
  it.each([
    [12.5, '¥12.50'],
    ['3', '¥3.00'],
    [0, '¥0.00'],
    [undefined, '--'],
    ['abc', '--'],
    [Number.NaN, '--'],
  ])('%j → %s', (quota, text) => {
    expect(formatBalance(quota)).toBe(text)
  })
})

describe('session row time', () => {
  // 2026-05-07 15:30 in Shanghai (UTC+8).
  const now = new Date(Date.UTC(2026, 4, 7, 7, 30))
  const zone = 'Asia/Shanghai'
  it.each([
    ['no time', undefined, '刚刚'],
    ['null', null, '刚刚'],
    ['unreadable text', 'soon', '刚刚'],
    ['today early, zero padded', Date.UTC(2026, 4, 7, 1, 5), '09:05'],
    ['today as ISO text', '2026-05-06T16:00:00Z', '00:00'],
    ['today as numeric text', String(Date.UTC(2026, 4, 7, 6, 0)), '14:00'],
    ['yesterday late in the zone', Date.UTC(2026, 4, 6, 15, 59), '5/6'],
    ['another year', Date.UTC(2025, 11, 24, 4, 0), '12/24'],
  ])('%s', (_name, updatedAt, text) => {
    expect(formatSessionTime(updatedAt, now, zone)).toBe(text)
  })

  it('uses the zone to decide what today is', () => {
    const late = Date.UTC(2026, 4, 7, 20, 0) // 8 May 04:00 in Shanghai, 7 May 20:00 in UTC
    expect(formatSessionTime(late, now, 'UTC')).toBe('20:00')
    expect(formatSessionTime(late, now, zone)).toBe('5/8')
  })
})

describe('session titles and rows', () => {
  it.each([
    ['remembered title first', { key: 'k', derivedTitle: 'd' }, ' 记住的\n标题 ', '记住的 标题'],
    ['derived title', { key: 'k', derivedTitle: '  a   b ', displayName: 'n' }, undefined, 'a b'],
    ['display name', { key: 'k', displayName: 'name', label: 'l' }, undefined, 'name'],
    ['label', { key: 'k', label: 'lbl' }, undefined, 'lbl'],
    ['default label skipped', { key: 'k', label: '新对话' }, undefined, '未命名对话'],
    ['blank everything', { key: 'k', derivedTitle: '  ' }, '', '未命名对话'],
    ['cut to 18 characters', { key: 'k', derivedTitle: '一二三四五六七八九十一二三四五六七八九' }, undefined, '一二三四五六七八九十一二三四五六七八...'],
    ['18 characters kept whole', { key: 'k', derivedTitle: 'abcdefghijklmnopqr' }, undefined, 'abcdefghijklmnopqr'],
  ])('%s', (_name, entry, remembered, title) => {
    expect(sessionTitle(entry, remembered)).toBe(title)
  })

  it('previews the trimmed last message or a hint', () => {
    expect(sessionPreview({ key: 'k', lastMessagePreview: '  hi ' })).toBe('hi')
    expect(sessionPreview({ key: 'k', lastMessagePreview: ' ' })).toBe('点击恢复该对话上下文')
  })

  it('puts a placeholder row first for a current session the list lacks', () => {
    const list = [{ key: 'a' }]
    expect(withPlaceholderEntry(list, 'b')).toEqual([
      { key: 'b', label: '未命名对话', updatedAt: null, isPlaceholder: true },
      { key: 'a' },
    ])
    expect(withPlaceholderEntry(list, 'a')).toEqual(list)
    expect(withPlaceholderEntry(list, PLACEHOLDER_SESSION_KEY)).toEqual(list)
  })

  it('lays fetched entries over old ones and drops those not returned', () => {
    const previous = [
      { key: 'a', label: 'old', extra: 1, isPlaceholder: true },
      { key: 'gone', label: 'x' },
    ]
    const merged = mergeFetchedSessions(previous, [{ key: 'b', label: 'B' }, { key: 'a', label: 'new' }, { nokey: true }, null])
    expect(merged).toEqual([
      { key: 'b', label: 'B', isPlaceholder: false },
      { key: 'a', label: 'new', extra: 1, isPlaceholder: false },
    ])
  })
})

describe('page settings', () => {
  it('falls back to the defaults for missing and blank values', () => {
    expect(resolveSettings({})).toEqual(DEFAULT_SETTINGS)
    expect(resolveSettings({ VITE_API_BASE_URL: '   ', VITE_PRODUCT_NAME: '' })).toEqual(DEFAULT_SETTINGS)
    expect(DEFAULT_SETTINGS.apiBaseUrl).toBe('http://127.0.0.1:18080/api/v1')
    expect(DEFAULT_SETTINGS.wsBaseUrl).toBe('ws://127.0.0.1:18080')
  })

  it('trims values and splits the hidden menus without trimming items', () => {
    const s = resolveSettings({
      VITE_PRODUCT_NAME: ' Acme ',
      VITE_WS_BASE_URL: ' wss://gw.example/gateway ',
      VITE_DISABLED_MENUS: ' nodes,, skills,security ',
      VITE_IMAGE_ORIGINS: ' https://img.maker.test ,, https://qr.maker.test:8443 ',
    })
    expect(s.imageOrigins).toEqual(['https://img.maker.test', 'https://qr.maker.test:8443'])
    expect(s.productName).toBe('Acme')
    expect(s.wsBaseUrl).toBe('wss://gw.example/gateway')
    expect(s.disabledMenus).toEqual(['nodes', ' skills', 'security'])
  })

  it('hides menus by id; hiding nodes also turns off mentions', () => {
    expect(visibleMenus([]).map((m) => m.label)).toEqual(['对话', '控制', '节点', '技能配置', '安全中心'])
    expect(visibleMenus(['nodes']).map((m) => m.id)).toEqual(['chat', 'control', 'skills', 'security'])
    expect(visibleMenus([' skills']).length).toBe(5)
    expect(nodeMentionsEnabled(['nodes'])).toBe(false)
    expect(nodeMentionsEnabled([])).toBe(true)
  })
})

describe('platform', () => {
  it.each([
    ['Windows', 'windows'],
    ['Win32', 'win32'],
    ['macOS', 'macos'],
    ['MacIntel', 'macos'],
    ['Linux x86_64', 'linux'],
    ['FreeBSD amd64', 'freebsd amd64'],
    ['', ''],
  ])('%s → %s', (text, type) => {
    expect(deviceType(text)).toBe(type)
  })

  it('prefers the user-agent data platform', () => {
    expect(platformText({ platform: 'Win32', userAgentData: { platform: 'Windows' } })).toBe('Windows')
    expect(platformText({ platform: 'Win32', userAgentData: { platform: '' } })).toBe('Win32')
    expect(platformText({ platform: 'Linux x86_64' })).toBe('Linux x86_64')
    expect(platformText(undefined)).toBe('')
    expect(isMacPlatform('macOS')).toBe(true)
    expect(isMacPlatform('Windows')).toBe(false)
  })
})
