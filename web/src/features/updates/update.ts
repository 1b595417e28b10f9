// Program updates through the host's updater: check, download with progress, install, restart.

import { errorText, hostOp, listen, type Unlisten } from '../../bridge'

export type UpdateState = 'idle' | 'checking' | 'available' | 'downloading' | 'up-to-date' | 'unavailable' | 'error' | 'ready'
export type FailureKind = 'platform-unavailable' | 'endpoint-unavailable' | 'network' | 'error'

export interface UpdateInfo {
  version: string
  currentVersion?: string
  date?: string | null
  body?: string | null
}

export const PROGRESS_EVENT = 'updater:download-progress'

const PLATFORM_PHRASES = [
  'none of the fallback platforms',
  'were found in the response `platforms` object',
  'were found in the response platforms object',
]
const ENDPOINT_PHRASES = [
  'could not fetch a valid release json from the remote',
  'did not respond with a successful status code',
  'status code 404',
  'not found',
]
const NETWORK_PHRASES = [
  'timeout',
  'timed out',
  'dns',
  'network',
  'failed to connect',
  'connection refused',
  'connection reset',
  'offline',
]

function failureText(error: unknown): string {
  return errorText(error).replace(/^\s*(error:\s*)?/i, '').trim()
}

export function classifyCheckFailure(error: unknown): { kind: FailureKind; message: string } {
  const text = failureText(error)
  const lower = text.toLowerCase()
  if (PLATFORM_PHRASES.some((p) => lower.includes(p))) {
    return {
      kind: 'platform-unavailable',
      message: '公开更新清单里还没有当前平台的安装包。若刚上传了平台分片，请确认同版本的公开 update.json 已发布。',
    }
  }
  if (ENDPOINT_PHRASES.some((p) => lower.includes(p)) || /\b404\b/.test(lower)) {
    return { kind: 'endpoint-unavailable', message: '更新源暂不可用，或尚未发布更新清单' }
  }
  if (NETWORK_PHRASES.some((p) => lower.includes(p))) return { kind: 'network', message: '网络异常，暂时无法检查更新' }
  // The updater's own text is English and technical: the user reads a plain message, the log keeps the text.
  return { kind: 'error', message: '检查更新失败，请稍后重试' }
}

/** The state a failed visible check leaves. */
export const stateAfterFailure = (kind: FailureKind): UpdateState =>
  kind === 'platform-unavailable' || kind === 'endpoint-unavailable' ? 'unavailable' : 'error'

export function installFailureMessage(error: unknown): string {
  const text = failureText(error)
  const lower = text.toLowerCase()
  if (NETWORK_PHRASES.some((p) => lower.includes(p))) return '下载更新失败，请检查网络后重试'
  return text || '安装更新失败，请稍后重试'
}

export async function checkForUpdate(): Promise<UpdateInfo | null> {
  const answer = await hostOp<UpdateInfo | null>('updater.check')
  if (!answer || typeof answer !== 'object' || typeof answer.version !== 'string') return null
  return answer
}

interface ProgressEvent {
  event?: string
  data?: { contentLength?: number | null; chunkLength?: number }
}

/** Adds up the download's progress events; `percent` is null while the total is unknown. */
export function createProgress() {
  let total: number | null = null
  let received = 0
  let finished = false
  return {
    feed(e: ProgressEvent) {
      if (e.event === 'Started') {
        const len = e.data?.contentLength
        total = typeof len === 'number' && len > 0 ? len : null
      } else if (e.event === 'Progress') {
        received += typeof e.data?.chunkLength === 'number' ? e.data.chunkLength : 0
      } else if (e.event === 'Finished') {
        finished = true
      }
    },
    get percent(): number | null {
      if (total === null) return null
      return Math.min(100, Math.round((received / total) * 100))
    },
    get finished() {
      return finished
    },
  }
}

/** Downloads and installs the update the last check found, reporting each progress event. */
export async function downloadAndInstall(onEvent: (e: ProgressEvent) => void): Promise<void> {
  let unlisten: Unlisten | null = null
  try {
    unlisten = await listen<ProgressEvent>(PROGRESS_EVENT, (e) => onEvent(e.payload ?? {}))
  } catch (error) {
    console.warn('[Update] Failed to listen for download progress:', error)
  }
  try {
    await hostOp('updater.download_and_install')
  } finally {
    try {
      await unlisten?.()
    } catch {
      // already gone
    }
  }
}

export function restartProgram(): Promise<void> {
  return hostOp<void>('process.restart')
}
