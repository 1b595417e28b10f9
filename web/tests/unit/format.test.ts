import { afterEach, describe, expect, it, vi } from 'vitest'
import {
  formatSessionTime,
  mergeFetchedSessions,
  PLACEHOLDER_SESSION_KEY,
  sessionPreview,
  sessionTitle,
  withPlaceholderEntry,
} from '../../src/features/chat/sessionFormat'
import { calendarDay, clockTime, formatBalance, maskPhone, messageTime, monthDay, monthDayClock } from '../../src/format'
import { formatConnectedAt } from '../../src/features/nodes/nodes'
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

describe('date and time texts', () => {
  afterEach(() => vi.restoreAllMocks())

  // 2026-05-07 09:05 in Shanghai (UTC+8), 01:05 in UTC.
  const morning = new Date(Date.UTC(2026, 4, 7, 1, 5))
  const evening = new Date(Date.UTC(2026, 11, 24, 13, 30))

  it.each([
    ['clock, Shanghai', () => clockTime(morning, 'Asia/Shanghai'), '09:05'],
    ['clock, UTC', () => clockTime(morning, 'UTC'), '01:05'],
    ['clock in the evening, 24 hours', () => clockTime(evening, 'Asia/Shanghai'), '21:30'],
    ['month and day', () => monthDay(evening, 'Asia/Shanghai'), '12/24'],
    ['month and day, not padded', () => monthDay(morning, 'Asia/Shanghai'), '5/7'],
    ['month, day and clock', () => monthDayClock(morning, 'Asia/Shanghai'), '05/07 09:05'],
    ['month, day and clock in the evening', () => monthDayClock(evening, 'UTC'), '12/24 13:30'],
    ['calendar day', () => calendarDay(evening, 'Asia/Shanghai'), '2026-12-24'],
    ['calendar day across midnight', () => calendarDay(new Date(Date.UTC(2026, 4, 7, 20, 0)), 'Asia/Shanghai'), '2026-05-08'],
    ['message time, unreadable', () => messageTime('not a time'), ''],
  ])('%s', (_name, text, expected) => {
    expect(text()).toBe(expected)
  })

  // The texts of the local zone are those of the Date methods the page used before.
  it('says in the local zone what the Date methods say', () => {
    for (const d of [morning, evening, new Date(Date.UTC(2026, 0, 1, 23, 59))]) {
      expect(messageTime(d.toISOString())).toBe(d.toLocaleTimeString('zh-CN', { hour: '2-digit', minute: '2-digit' }))
      expect(monthDay(d)).toBe(d.toLocaleDateString('zh-CN', { month: 'numeric', day: 'numeric' }))
      expect(formatConnectedAt(d.getTime())).toBe(
        new Intl.DateTimeFormat('zh-CN', { month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', hour12: false }).format(d),
      )
    }
    expect(formatConnectedAt(undefined)).toBe('未连接')
  })

  // Every render of the message list and the session rows formats each shown time again; a
  // formatter built per call (as the Date methods do) grew the page by megabytes per message.
  it('builds each formatter once, however often it formats', () => {
    const built = vi.spyOn(Intl, 'DateTimeFormat')
    const dateMethods = [
      vi.spyOn(Date.prototype, 'toLocaleTimeString'),
      vi.spyOn(Date.prototype, 'toLocaleDateString'),
      vi.spyOn(Date.prototype, 'toLocaleString'),
    ]
    const now = new Date(Date.UTC(2026, 4, 7, 7, 30))
    for (let i = 0; i < 200; i++) {
      const at = Date.UTC(2026, 4, 7, 7, 30) - i * 3_600_000
      messageTime(new Date(at).toISOString())
      formatSessionTime(at, now, 'Asia/Shanghai')
      formatSessionTime(at, now)
      formatConnectedAt(at)
    }
    // At most one per kind of text and zone: clock, month and day, calendar day, connected time.
    expect(built.mock.calls.length).toBeLessThanOrEqual(8)
    for (const method of dateMethods) expect(method).not.toHaveBeenCalled()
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
