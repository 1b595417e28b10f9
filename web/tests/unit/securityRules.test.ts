import { describe, expect, it } from 'vitest'
import {
  applyPreset,
  approvalSummary,
  currentPreset,
  DEFAULT_SAFE_BINS,
  elevationSummary,
  overallSummary,
  PRESETS,
  riskNote,
  sandboxSummary,
  hostExecSummary,
  toggleSwitch,
  type SecuritySettings,
} from '../../src/features/security/security'

const preset = (id: string) => structuredClone(PRESETS.find((p) => p.id === id)!.settings)

function balancedWith(change: (s: SecuritySettings) => void): SecuritySettings {
  const s = preset('balanced')
  change(s)
  return s
}

describe('preset detection', () => {
  it.each(['strict', 'balanced', 'permissive'])('%s reads as itself', (id) => {
    expect(currentPreset(preset(id))).toBe(id)
  })

  it.each([
    ['safe tools in another order', (s: SecuritySettings) => s.exec.safeBins.reverse()],
    ['one safe tool less', (s: SecuritySettings) => s.exec.safeBins.pop()],
    ['ask always', (s: SecuritySettings) => (s.exec.ask = 'always')],
    ['workspace writable', (s: SecuritySettings) => (s.sandbox.workspaceAccess = 'rw')],
    ['elevated default ask', (s: SecuritySettings) => (s.elevated.defaultLevel = 'ask')],
  ])('%s reads as custom', (_, change) => {
    expect(currentPreset(balancedWith(change))).toBe('custom')
  })

  it('ignores the read-only fields and reads as balanced without a working copy', () => {
    const s = balancedWith((s) => {
      s.elevated.allowFromConfigured = true
      s.approvals.forwardToChat = false
    })
    expect(currentPreset(s)).toBe('balanced')
    expect(currentPreset(null)).toBe('balanced')
  })

  it('applying a preset keeps the read-only fields of the working copy', () => {
    const working = balancedWith((s) => {
      s.elevated.allowFromConfigured = true
      s.approvals.forwardToChat = false
      s.exec.safeBins = ['awk']
    })
    const strict = applyPreset(working, 'strict')
    expect(strict.elevated.allowFromConfigured).toBe(true)
    expect(strict.approvals.forwardToChat).toBe(false)
    expect(strict.exec.safeBins).toEqual([])
    expect(currentPreset(strict)).toBe('strict')
    // The preset table itself is not touched.
    expect(PRESETS[0].settings.elevated.allowFromConfigured).toBe(false)
    expect(applyPreset(working, 'balanced').exec.safeBins).toEqual([...DEFAULT_SAFE_BINS])
  })
})

describe('summaries', () => {
  it.each([
    // security, ask, elevated enabled, allowFromConfigured, defaultLevel, sandbox mode → host, approval, elevation, sandbox, overall
    ['deny', 'always', false, false, 'off', 'all', '已禁止直接操作电脑', '每次都先确认', '已关闭', '全部隔离', '严格保护：AI 不能直接操作你的电脑'],
    ['full', 'off', true, true, 'off', 'off', '完全放开，不走白名单', '完全放开，不再确认', '可临时开启', '不隔离', '全开放模式：宿主机命令直接执行，不再询问'],
    ['full', 'on-miss', true, false, 'off', 'off', '完全放开，不走白名单', '危险时先确认', '已打开，但没人有权限用', '不隔离', '高权限模式：宿主机命令已跳过白名单限制'],
    ['allowlist', 'always', true, true, 'full', 'non-main', '受限开启', '每次都先确认', '默认高权限', '仅主聊天直连', '谨慎模式：每次操作前都要先确认'],
    ['allowlist', 'on-miss', true, true, 'ask', 'non-main', '受限开启', '危险时先确认', '默认先审批', '仅主聊天直连', '平衡模式：高风险操作会先征求确认'],
    ['allowlist', 'off', true, true, 'off', 'non-main', '受限开启', '不主动确认', '可临时开启', '仅主聊天直连', '高权限模式：支持临时提权'],
    ['allowlist', 'off', false, false, 'off', 'non-main', '受限开启', '不主动确认', '已关闭', '仅主聊天直连', '宽松模式：AI 拥有较高执行权限'],
  ])('%s/%s/%s/%s/%s/%s', (security, ask, enabled, allow, level, mode, host, approval, elevation, sandbox, overall) => {
    const s = balancedWith((s) => {
      s.exec.security = security as string
      s.exec.ask = ask as string
      s.elevated.enabled = enabled as boolean
      s.elevated.allowFromConfigured = allow as boolean
      s.elevated.defaultLevel = level as string
      s.sandbox.mode = mode as string
    })
    expect([hostExecSummary(s), approvalSummary(s), elevationSummary(s), sandboxSummary(s), overallSummary(s)]).toEqual([
      host,
      approval,
      elevation,
      sandbox,
      overall,
    ])
  })

  it('reads the risk note and the empty state', () => {
    expect(overallSummary(null)).toBe('正在读取 OpenClaw 的安全配置')
    expect(riskNote(preset('strict'))).toBe('当前是严格保护模式，AI 不能直接操作你的电脑。')
    expect(riskNote(preset('balanced'))).toBe('当前允许 AI 操作电脑。下面这些开关决定它是"谨慎使用"还是"高权限放开"。')
    const high = balancedWith((s) => {
      s.elevated.defaultLevel = 'ask'
      s.elevated.allowFromConfigured = true
    })
    expect(riskNote(high)).toBe('当前权限偏高。建议只在确实需要自动化时使用，并保留确认机制。')
  })
})

describe('switches', () => {
  it('asking on a miss: off, on again gives on-miss, and on keeps always', () => {
    const off = toggleSwitch(preset('balanced'), 'approval_on_miss')
    expect(off.exec.ask).toBe('off')
    expect(toggleSwitch(off, 'approval_on_miss').exec.ask).toBe('on-miss')
    const always = balancedWith((s) => (s.exec.ask = 'always'))
    const always2 = toggleSwitch(toggleSwitch(always, 'always_require_approval'), 'always_require_approval')
    expect(always2.exec.ask).toBe('always')
  })

  it.each([
    ['host_exec', (s: SecuritySettings) => s.exec.security, 'deny', 'allowlist'],
    ['host_exec_full', (s: SecuritySettings) => s.exec.security, 'full', 'allowlist'],
    ['approval_fallback_continue', (s: SecuritySettings) => s.exec.askFallback, 'allowlist', 'deny'],
    ['safe_bins', (s: SecuritySettings) => s.exec.safeBins.length, 0, DEFAULT_SAFE_BINS.length],
    ['sandbox', (s: SecuritySettings) => s.sandbox.mode, 'off', 'non-main'],
    ['sandbox_workspace_write', (s: SecuritySettings) => s.sandbox.workspaceAccess, 'rw', 'ro'],
    ['elevated', (s: SecuritySettings) => s.elevated.enabled, true, false],
    ['elevated_default_mode', (s: SecuritySettings) => s.elevated.defaultLevel, 'ask', 'off'],
  ] as const)('%s flips and flips back from balanced', (id, read, first, second) => {
    const once = toggleSwitch(preset('balanced'), id)
    expect(read(once)).toBe(first)
    expect(read(toggleSwitch(once, id))).toBe(second)
  })
})
