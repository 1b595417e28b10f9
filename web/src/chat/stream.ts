// Chat messages on screen and how the gateway's chat events change them.

import { contentToBlocks, sameBlocks, type ChatBlock } from './content'
import { MAIN_SESSION_KEY } from './sessionFormat'

export interface ChatMessage {
  id: string
  blocks: ChatBlock[]
  sender: 'user' | 'bot'
  timestamp: string
  status?: 'sending' | 'sent' | 'error'
}

export interface ChatEventPayload {
  sessionKey?: unknown
  runId?: unknown
  state?: unknown
  message?: { role?: unknown; content?: unknown; timestamp?: unknown } | null
  errorMessage?: unknown
}

export const FOLLOWUP_RUN_PREFIX = 'exec-approval-followup:'

export function followupRunId(approvalId: string): string {
  return `${FOLLOWUP_RUN_PREFIX}${approvalId}`
}

export function welcomeMessage(productName: string): ChatMessage {
  return {
    id: 'welcome',
    blocks: [{ kind: 'text', text: welcomeText(productName) }],
    sender: 'bot',
    timestamp: new Date().toISOString(),
  }
}

export function welcomeText(productName: string): string {
  return `你好！我是 ${productName}，有什么可以帮助你的吗？`
}

/** ISO text of a gateway timestamp (milliseconds or a date text), else of now. */
export function isoTime(value: unknown, now: () => number = Date.now): string {
  if (typeof value === 'number' && Number.isFinite(value)) return new Date(value).toISOString()
  if (typeof value === 'string' && value.trim() !== '') {
    const asNumber = Number(value)
    const ms = Number.isFinite(asNumber) ? asNumber : Date.parse(value)
    if (Number.isFinite(ms)) return new Date(ms).toISOString()
  }
  return new Date(now()).toISOString()
}

/** The messages of a `get_chat_history` answer; those without blocks are dropped. */
export function historyMessages(answer: unknown): ChatMessage[] {
  const list = (answer as { messages?: unknown } | null)?.messages
  if (!Array.isArray(list)) return []
  const out: ChatMessage[] = []
  list.forEach((raw, index) => {
    if (raw === null || typeof raw !== 'object') return
    const m = raw as Record<string, unknown>
    const blocks = contentToBlocks('content' in m ? m.content : m)
    if (blocks.length === 0) return
    out.push({ id: `history-${index}`, blocks, sender: m.role === 'user' ? 'user' : 'bot', timestamp: isoTime(m.timestamp) })
  })
  return out
}

export function eventSessionKey(payload: ChatEventPayload): string {
  const key = typeof payload.sessionKey === 'string' ? payload.sessionKey.trim() : ''
  return key === '' ? MAIN_SESSION_KEY : key
}

export type StreamOutcome =
  | { kind: 'ignored' } // another session, or nothing to show
  | { kind: 'applied'; messages: ChatMessage[]; changed: boolean; ends: boolean }

/**
 * One "openclaw-chat-event" against the shown messages. `trackedRunId` is the run the screen waits
 * for; a follow-up run that ends without a message still ends the wait.
 */
export function applyChatEvent(
  messages: readonly ChatMessage[],
  payload: ChatEventPayload,
  currentKey: string,
  trackedRunId: string | null = null,
): StreamOutcome {
  if (eventSessionKey(payload) !== currentKey) return { kind: 'ignored' }
  const runId = typeof payload.runId === 'string' ? payload.runId : String(payload.runId ?? '')
  const id = `run-${runId}`
  const state = payload.state
  const at = messages.findIndex((m) => m.id === id)

  if (state === 'error' || state === 'aborted') {
    const text =
      typeof payload.errorMessage === 'string' && payload.errorMessage !== ''
        ? payload.errorMessage
        : state === 'aborted'
          ? '已中止'
          : '请求失败'
    const blocks: ChatBlock[] = [{ kind: 'text', text }]
    const next = messages.slice()
    if (at >= 0) next[at] = { ...next[at], blocks }
    else next.push({ id, blocks, sender: 'bot', timestamp: new Date().toISOString() })
    return { kind: 'applied', messages: next, changed: true, ends: true }
  }

  const message = payload.message
  if (state === 'final' && (!message || typeof message !== 'object')) {
    const endsFollowup = trackedRunId !== null && runId === trackedRunId && runId.startsWith(FOLLOWUP_RUN_PREFIX)
    return endsFollowup ? { kind: 'applied', messages: messages.slice(), changed: false, ends: true } : { kind: 'ignored' }
  }
  if (!message || typeof message !== 'object') return { kind: 'ignored' }
  if (state === 'final' && message.role === 'user') return { kind: 'ignored' }
  if (state !== 'delta' && state !== 'final') return { kind: 'ignored' }

  const blocks = contentToBlocks(message.content)
  const ends = state === 'final'
  const next = messages.slice()
  if (at >= 0) {
    const old = next[at]
    const timestamp = ends ? isoTime(message.timestamp) : old.timestamp
    if (sameBlocks(old.blocks, blocks) && timestamp === old.timestamp) return { kind: 'applied', messages: next, changed: false, ends }
    next[at] = { ...old, blocks, timestamp }
  } else {
    if (blocks.length === 0 && !ends) return { kind: 'applied', messages: next, changed: false, ends }
    next.push({ id, blocks, sender: 'bot', timestamp: ends ? isoTime(message.timestamp) : new Date().toISOString() })
  }
  return { kind: 'applied', messages: next, changed: true, ends }
}
