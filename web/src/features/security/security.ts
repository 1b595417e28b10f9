// The security policy as the security centre edits it: presets, how a working copy reads, and what each
// switch does to it.

export type SandboxMode = 'off' | 'non-main' | 'all' | (string & {})
export type ExecSecurity = 'deny' | 'allowlist' | 'full' | (string & {})
export type ExecAsk = 'off' | 'on-miss' | 'always' | (string & {})

export interface SecuritySettings {
  sandbox: { mode: SandboxMode; workspaceAccess: string; [key: string]: unknown }
  exec: {
    host: string
    security: ExecSecurity
    ask: ExecAsk
    askFallback: string
    autoAllowSkills: boolean
    safeBins: string[]
    [key: string]: unknown
  }
  elevated: { enabled: boolean; defaultLevel: string; allowFromConfigured: boolean; [key: string]: unknown }
  approvals: { forwardToChat: boolean; [key: string]: unknown }
  [key: string]: unknown
}

export interface SecuritySettingsResponse {
  settings: SecuritySettings
  openclawConnected?: boolean
  openclawConfigPath?: string | null
  openclawConfigHash?: string | null
  execApprovalsPath?: string | null
  warnings?: string[]
}

export const DEFAULT_SAFE_BINS: readonly string[] = ['jq', 'cut', 'uniq', 'head', 'tail', 'tr', 'wc']

export type PresetId = 'strict' | 'balanced' | 'permissive'

export interface Preset {
  id: PresetId
  label: string
  icon: string
  description: string
  settings: SecuritySettings
}

function presetSettings(
  sandbox: [string, string],
  exec: [string, string, string, boolean, readonly string[]],
  elevated: [boolean, string],
): SecuritySettings {
  return {
    sandbox: { mode: sandbox[0], workspaceAccess: sandbox[1] },
    exec: {
      host: 'gateway',
      security: exec[0],
      ask: exec[1],
      askFallback: exec[2],
      autoAllowSkills: exec[3],
      safeBins: [...exec[4]],
    },
    elevated: { enabled: elevated[0], defaultLevel: elevated[1], allowFromConfigured: false },
    approvals: { forwardToChat: true },
  }
}

export const PRESETS: readonly Preset[] = [
  {
    id: 'strict',
    label: '严格',
    icon: '🔒',
    description: 'AI 不能操作电脑',
    settings: presetSettings(['all', 'ro'], ['deny', 'always', 'deny', false, []], [false, 'off']),
  },
  {
    id: 'balanced',
    label: '平衡',
    icon: '⚖️',
    description: '高危操作需确认',
    settings: presetSettings(['non-main', 'ro'], ['allowlist', 'on-miss', 'deny', false, DEFAULT_SAFE_BINS], [false, 'off']),
  },
  {
    id: 'permissive',
    label: '宽松',
    icon: '🔓',
    description: '默认跳过白名单限制',
    settings: presetSettings(['off', 'rw'], ['full', 'on-miss', 'allowlist', true, DEFAULT_SAFE_BINS], [true, 'off']),
  },
]

export function cloneSettings(settings: SecuritySettings): SecuritySettings {
  return JSON.parse(JSON.stringify(settings)) as SecuritySettings
}

export function sameSettings(a: SecuritySettings | null, b: SecuritySettings | null): boolean {
  return JSON.stringify(a) === JSON.stringify(b)
}

/** The preset laid over the working copy; the two read-only fields keep the working copy's values. */
export function applyPreset(working: SecuritySettings | null, id: PresetId): SecuritySettings {
  const preset = PRESETS.find((p) => p.id === id) ?? PRESETS[1]
  const next = cloneSettings(preset.settings)
  if (working) {
    next.elevated.allowFromConfigured = working.elevated?.allowFromConfigured
    next.approvals.forwardToChat = working.approvals?.forwardToChat
  }
  return next
}

function sameList(a: unknown, b: readonly string[]): boolean {
  return Array.isArray(a) && a.length === b.length && a.every((item, i) => item === b[i])
}

export function currentPreset(working: SecuritySettings | null): PresetId | 'custom' {
  if (!working) return 'balanced'
  const match = PRESETS.find(({ settings: p }) => {
    const w = working
    return (
      w.sandbox?.mode === p.sandbox.mode &&
      w.sandbox?.workspaceAccess === p.sandbox.workspaceAccess &&
      w.exec?.host === p.exec.host &&
      w.exec?.security === p.exec.security &&
      w.exec?.ask === p.exec.ask &&
      w.exec?.askFallback === p.exec.askFallback &&
      w.exec?.autoAllowSkills === p.exec.autoAllowSkills &&
      sameList(w.exec?.safeBins, p.exec.safeBins) &&
      w.elevated?.enabled === p.elevated.enabled &&
      w.elevated?.defaultLevel === p.elevated.defaultLevel
    )
  })
  return match ? match.id : 'custom'
}

export const hostExecAllowed = (w: SecuritySettings) => w.exec.security !== 'deny'
export const sandboxIsolated = (w: SecuritySettings) => w.sandbox.mode !== 'off'

export function hostExecSummary(w: SecuritySettings): string {
  if (w.exec.security === 'deny') return '已禁止直接操作电脑'
  if (w.exec.security === 'full') return '完全放开，不走白名单'
  return '受限开启'
}

export function approvalSummary(w: SecuritySettings): string {
  if (w.exec.security === 'full' && w.exec.ask === 'off') return '完全放开，不再确认'
  if (w.exec.ask === 'always') return '每次都先确认'
  if (w.exec.ask === 'on-miss') return '危险时先确认'
  return '不主动确认'
}

export function elevationSummary(w: SecuritySettings): string {
  if (!w.elevated.enabled) return '已关闭'
  if (!w.elevated.allowFromConfigured) return '已打开，但没人有权限用'
  if (w.elevated.defaultLevel === 'off') return '可临时开启'
  if (w.elevated.defaultLevel === 'full') return '默认高权限'
  return '默认先审批'
}

export function sandboxSummary(w: SecuritySettings): string {
  if (w.sandbox.mode === 'off') return '不隔离'
  if (w.sandbox.mode === 'all') return '全部隔离'
  return '仅主聊天直连'
}

export function overallSummary(w: SecuritySettings | null): string {
  if (!w) return '正在读取 OpenClaw 的安全配置'
  if (!hostExecAllowed(w)) return '严格保护：AI 不能直接操作你的电脑'
  if (w.exec.security === 'full' && w.exec.ask === 'off') return '全开放模式：宿主机命令直接执行，不再询问'
  if (w.exec.security === 'full') return '高权限模式：宿主机命令已跳过白名单限制'
  if (w.exec.ask === 'always') return '谨慎模式：每次操作前都要先确认'
  if (w.exec.ask === 'on-miss') return '平衡模式：高风险操作会先征求确认'
  if (w.elevated.enabled && w.elevated.allowFromConfigured) return '高权限模式：支持临时提权'
  return '宽松模式：AI 拥有较高执行权限'
}

export function riskNote(w: SecuritySettings): string {
  if (!hostExecAllowed(w)) return '当前是严格保护模式，AI 不能直接操作你的电脑。'
  if (w.elevated.defaultLevel !== 'off' && w.elevated.allowFromConfigured) {
    return '当前权限偏高。建议只在确实需要自动化时使用，并保留确认机制。'
  }
  return '当前允许 AI 操作电脑。下面这些开关决定它是"谨慎使用"还是"高权限放开"。'
}

export type SwitchId =
  | 'host_exec'
  | 'host_exec_full'
  | 'approval_on_miss'
  | 'always_require_approval'
  | 'approval_fallback_continue'
  | 'auto_allow_skills'
  | 'safe_bins'
  | 'sandbox'
  | 'sandbox_workspace_write'
  | 'elevated'
  | 'elevated_default_mode'

export function switchOn(w: SecuritySettings, id: SwitchId): boolean {
  switch (id) {
    case 'host_exec':
      return hostExecAllowed(w)
    case 'host_exec_full':
      return w.exec.security === 'full'
    case 'approval_on_miss':
      return w.exec.ask !== 'off'
    case 'always_require_approval':
      return w.exec.ask === 'always'
    case 'approval_fallback_continue':
      return w.exec.askFallback !== 'deny'
    case 'auto_allow_skills':
      return w.exec.autoAllowSkills === true
    case 'safe_bins':
      return Array.isArray(w.exec.safeBins) && w.exec.safeBins.length > 0
    case 'sandbox':
      return sandboxIsolated(w)
    case 'sandbox_workspace_write':
      return w.sandbox.workspaceAccess === 'rw'
    case 'elevated':
      return w.elevated.enabled === true
    case 'elevated_default_mode':
      return w.elevated.defaultLevel !== 'off'
  }
}

/** The working copy after the switch has been flipped (a new object; the input is left alone). */
export function toggleSwitch(working: SecuritySettings, id: SwitchId): SecuritySettings {
  const w = cloneSettings(working)
  const on = !switchOn(working, id)
  switch (id) {
    case 'host_exec':
      w.exec.security = on ? 'allowlist' : 'deny'
      break
    case 'host_exec_full':
      w.exec.security = on ? 'full' : 'allowlist'
      break
    case 'approval_on_miss':
      w.exec.ask = on ? (w.exec.ask === 'always' ? 'always' : 'on-miss') : 'off'
      break
    case 'always_require_approval':
      w.exec.ask = on ? 'always' : 'on-miss'
      break
    case 'approval_fallback_continue':
      w.exec.askFallback = on ? 'allowlist' : 'deny'
      break
    case 'auto_allow_skills':
      w.exec.autoAllowSkills = on
      break
    case 'safe_bins':
      w.exec.safeBins = on ? [...DEFAULT_SAFE_BINS] : []
      break
    case 'sandbox':
      w.sandbox.mode = on ? 'non-main' : 'off'
      break
    case 'sandbox_workspace_write':
      w.sandbox.workspaceAccess = on ? 'rw' : 'ro'
      break
    case 'elevated':
      w.elevated.enabled = on
      break
    case 'elevated_default_mode':
      w.elevated.defaultLevel = on ? 'ask' : 'off'
      break
  }
  return w
}

export interface SwitchRow {
  id: SwitchId
  title: string
  description: string
}

export const EXEC_SWITCHES: readonly SwitchRow[] = [
  {
    id: 'host_exec_full',
    title: '跳过白名单限制',
    description: '开启后，宿主机命令不再受 allowlist 白名单限制。若同时关闭“遇到危险操作先问我”，则会变成直接执行、不再确认。',
  },
  { id: 'approval_on_miss', title: '遇到危险操作先问我', description: '建议开启。白名单之外的命令会先征求你的确认，再决定是否执行。' },
  { id: 'always_require_approval', title: '每次操作都先问我', description: '开启后，AI 每次执行命令前都会先等你确认，最谨慎，但操作会更慢。' },
  {
    id: 'approval_fallback_continue',
    title: '确认窗口出问题时仍继续执行',
    description: '建议关闭。这样就算确认窗口没弹出来，也不会自动继续执行高风险操作。',
  },
  { id: 'auto_allow_skills', title: '自动信任技能自带命令', description: '开启后，OpenClaw 已知技能里带的命令会自动被视为可信。普通用户通常建议关闭。' },
  { id: 'safe_bins', title: '常见安全小工具免确认', description: '只针对像 jq、cut、head 这类只处理输入文本的小工具。开启后，它们可以更顺畅执行。' },
]

export const SANDBOX_SWITCHES: readonly SwitchRow[] = [
  {
    id: 'sandbox_workspace_write',
    title: '允许受限模式修改文件',
    description: '开启后，就算 AI 在隔离模式里运行，也仍然可以改动当前工作区文件。关闭后只能读取，不能修改。',
  },
]

export const ELEVATED_SWITCHES: readonly SwitchRow[] = [
  {
    id: 'elevated_default_mode',
    title: '新聊天默认带高权限',
    description: '建议关闭。开启后，新聊天会默认处在更高权限状态。这里会设为"先审批再提权"，不会直接跳过审批。',
  },
]
