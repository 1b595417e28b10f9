// Pure rules of the start-up gate: how progress events fill the step list and what the failure box says.

export type StepStatus = 'running' | 'done' | 'failed'

export interface BootstrapProgress {
  step: string
  message: string
  status: StepStatus | string
}

export const PORT_CONFLICT_MARK = '18889 端口已被其他进程占用'
const LOG_MARK = '日志：'

export function isBootstrapProgress(value: unknown): value is BootstrapProgress {
  if (value === null || typeof value !== 'object') return false
  const v = value as Record<string, unknown>
  return typeof v.step === 'string' && typeof v.message === 'string' && typeof v.status === 'string'
}

/** The latest event of a step replaces that step's row; a new step id adds a row at the end. */
export function mergeProgress(steps: readonly BootstrapProgress[], progress: BootstrapProgress): BootstrapProgress[] {
  const entry = { step: progress.step, message: progress.message, status: progress.status }
  const index = steps.findIndex((s) => s.step === progress.step)
  if (index < 0) return [...steps, entry]
  const next = steps.slice()
  next[index] = entry
  return next
}

export function isPortConflict(error: string): boolean {
  return error.includes(PORT_CONFLICT_MARK)
}

/** The failure text without a leading "Error:" and surrounding blanks. */
export function cleanErrorText(error: string): string {
  return error.trim().replace(/^Error:/, '').trim()
}

/** The path after the last "日志：" of the failure text, or null. */
export function logPathOf(error: string): string | null {
  const text = cleanErrorText(error)
  const at = text.lastIndexOf(LOG_MARK)
  if (at < 0) return null
  const path = text.slice(at + LOG_MARK.length).trim()
  return path === '' ? null : path
}

/**
 * The text of the failure box, or null when the box is not shown. The box is left out only when a failed step
 * already shows exactly the failure's text and there is no log path to point at.
 */
export function startupErrorBox(error: string, steps: readonly BootstrapProgress[]): string | null {
  const text = cleanErrorText(error)
  const logPath = logPathOf(error)
  let failed: BootstrapProgress | undefined
  for (const step of steps) if (step.status === 'failed') failed = step
  const shown = logPath !== null || failed === undefined || text !== failed.message
  if (!shown) return null
  return logPath !== null ? LOG_MARK + logPath : '启动失败：' + (text || '未知错误')
}
