// Chat messages on screen and how the gateway's chat events change them.

import { contentToBlocks, sameBlocks, type ChatBlock } from './content'
import { isInjectedUserMessage, withoutTimeStamp } from './gatewayText'
import { MAIN_SESSION_KEY } from './sessionFormat'

export interface ChatMessage {
  id: string
  blocks: ChatBlock[]
  sender: 'user' | 'bot'
  timestamp: string
  status?: 'sending' | 'sent' | 'error'
  /** How a reply ended when it did not complete ("已中止", or the failure), shown after what it said. */
  notice?: string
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

/**
 * The messages of a `get_chat_history` answer; those without blocks are dropped, and so are the
 * user-role messages the gateway wrote itself. The user's own text loses the gateway's time stamp.
 */
export function historyMessages(answer: unknown): ChatMessage[] {
  const list = (answer as { messages?: unknown } | null)?.messages
  if (!Array.isArray(list)) return []
  const out: ChatMessage[] = []
  list.forEach((raw, index) => {
    if (raw === null || typeof raw !== 'object') return
    const m = raw as Record<string, unknown>
    if (isInjectedUserMessage(m)) return
    const content = 'content' in m ? m.content : m
    const blocks = contentToBlocks(m.role === 'user' ? withoutTimeStamp(content) : content)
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
    // What the reply already said stays; how it ended is shown after it.
    const notice = endNotice(state, payload.errorMessage)
    const next = messages.slice()
    if (at >= 0) {
      if (next[at].notice === notice) return { kind: 'applied', messages: next, changed: false, ends: true }
      next[at] = { ...next[at], notice }
    } else {
      const said = payload.message && typeof payload.message === 'object' ? contentToBlocks(payload.message.content) : []
      next.push({ id, blocks: said, sender: 'bot', timestamp: new Date().toISOString(), notice })
    }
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
    if (sameBlocks(old.blocks, blocks) && timestamp === old.timestamp && old.notice === undefined) {
      return { kind: 'applied', messages: next, changed: false, ends }
    }
    // A reply that goes on after a failure was reported did not fail after all.
    const updated: ChatMessage = { ...old, blocks, timestamp }
    delete updated.notice
    next[at] = updated
    if (!sameBlocks(old.blocks, blocks)) moveBelowLaterUserMessage(next, at)
  } else {
    if (blocks.length === 0 && !ends) return { kind: 'applied', messages: next, changed: false, ends }
    next.push({ id, blocks, sender: 'bot', timestamp: ends ? isoTime(message.timestamp) : new Date().toISOString() })
  }
  return { kind: 'applied', messages: next, changed: true, ends }
}

/**
 * A reply that gets more words after the user wrote again moves below the user's newest message:
 * the gateway folds a message sent while a run is under way into that run, whose reply then goes on
 * answering it, and reads after the message it answers.
 */
function moveBelowLaterUserMessage(messages: ChatMessage[], at: number): void {
  let lastUser = -1
  for (let i = messages.length - 1; i > at; i -= 1) {
    if (messages[i].sender === 'user') {
      lastUser = i
      break
    }
  }
  if (lastUser < 0) return
  const [reply] = messages.splice(at, 1)
  messages.splice(lastUser, 0, reply)
}

export const ABORTED_TEXT = '已中止'
export const FAILED_TEXT = '请求失败'
export const SANDBOX_MISSING_TEXT =
  '隔离保护（沙箱）需要 Docker 容器运行时，本机没有可用的 Docker，这条消息没能运行。请在「安全中心」关闭隔离保护后重试。'

// The gateway's words when a sandboxed run finds no container runtime.
const SANDBOX_MISSING = /Sandbox mode requires Docker/iu

/** The line shown after a reply that ended with "error" or "aborted". */
export function endNotice(state: 'error' | 'aborted', errorMessage: unknown): string {
  const text = typeof errorMessage === 'string' ? errorMessage.trim() : ''
  if (SANDBOX_MISSING.test(text)) return SANDBOX_MISSING_TEXT
  if (text !== '') return text
  return state === 'aborted' ? ABORTED_TEXT : FAILED_TEXT
}

// What identifies a user's message across a reload: its words without node mentions (the history
// holds the text as sent), and how many pictures it carried.
function textOf(message: ChatMessage): string {
  return message.blocks
    .map((b) => (b.kind === 'text' ? b.text.replace(/@【[^】]*】/gu, ' ').replace(/\s+/gu, ' ').trim() : b.kind))
    .join('\n')
}

/** A message the screen made itself (the user's send, or a run's reply), not one loaded from history. */
function isLocal(message: ChatMessage): boolean {
  return !message.id.startsWith('history-') && message.id !== 'welcome'
}

/**
 * A reloaded history laid over what the session showed: the user's messages that the history does
 * not hold (the gateway keeps no record of a message whose run failed before it started), and
 * failures that said nothing else, stay at the end in their order instead of vanishing.
 */
export function mergeReloadedHistory(loaded: readonly ChatMessage[], shown: readonly ChatMessage[]): ChatMessage[] {
  const held = new Map<string, number>()
  for (const m of loaded) {
    if (m.sender !== 'user') continue
    const key = textOf(m)
    held.set(key, (held.get(key) ?? 0) + 1)
  }
  const kept: ChatMessage[] = []
  for (const m of shown) {
    if (!isLocal(m)) continue
    if (m.sender === 'user') {
      const key = textOf(m)
      const count = held.get(key) ?? 0
      if (count > 0) held.set(key, count - 1)
      else kept.push(m)
    } else if (m.notice !== undefined && m.blocks.length === 0) {
      kept.push(m)
    }
  }
  return [...loaded, ...kept]
}
