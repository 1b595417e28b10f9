// ChatSessionStore: the gateway's chat sessions as the sidebar lists them, and which one is current.

import { defineStore } from 'pinia'
import { createChatSession, listChatSessions } from '../../api/commands'
import {
  collapseWhitespace,
  isPlaceholderKey,
  mergeFetchedSessions,
  PLACEHOLDER_SESSION_KEY,
  withPlaceholderEntry,
  type SessionEntry,
} from './sessionFormat'
import { readJson, readText, writeJson, writeText } from '../../storage'

const TITLES_KEY = 'belqo.chatSessionTitles'
const CURRENT_KEY = 'belqo.currentChatSessionKey'
export const SESSION_LIST_LIMIT = 50

function loadTitles(): Record<string, string> {
  const raw = readJson<unknown>(TITLES_KEY)
  const titles: Record<string, string> = {}
  if (raw === null || typeof raw !== 'object' || Array.isArray(raw)) return titles
  for (const [key, value] of Object.entries(raw as Record<string, unknown>)) {
    if (typeof value === 'string' && value.trim() !== '') titles[key] = value
  }
  return titles
}

function loadCurrentKey(): string {
  const stored = (readText(CURRENT_KEY) ?? '').trim()
  return stored === '' ? PLACEHOLDER_SESSION_KEY : stored
}

interface ChatSessionState {
  sessions: SessionEntry[]
  sessionTitles: Record<string, string>
  currentSessionKey: string
  freshSessionKey: string | null
  isLoadingSessions: boolean
  isCreatingSession: boolean
}

export const useChatSessionStore = defineStore('chatSessions', {
  state: (): ChatSessionState => {
    const currentSessionKey = loadCurrentKey()
    return {
      sessions: withPlaceholderEntry([], currentSessionKey),
      sessionTitles: loadTitles(),
      currentSessionKey,
      freshSessionKey: null,
      isLoadingSessions: false,
      isCreatingSession: false,
    }
  },

  actions: {
    enterNewChat() {
      this.currentSessionKey = PLACEHOLDER_SESSION_KEY
      writeText(CURRENT_KEY, PLACEHOLDER_SESSION_KEY)
      this.freshSessionKey = null
    },

    setCurrentSessionKey(key: string) {
      const trimmed = (key ?? '').trim()
      const next = trimmed === '' ? PLACEHOLDER_SESSION_KEY : trimmed
      this.currentSessionKey = next
      writeText(CURRENT_KEY, next)
      if (this.freshSessionKey !== next) this.freshSessionKey = null
      this.sessions = withPlaceholderEntry(this.sessions, next)
    },

    rememberSessionTitle(key: string, title: string) {
      if (isPlaceholderKey(key)) return
      const text = collapseWhitespace(title ?? '')
      if (text === '' || this.sessionTitles[key] === text) return
      this.sessionTitles = { ...this.sessionTitles, [key]: text }
      writeJson(TITLES_KEY, this.sessionTitles)
    },

    clearSessionTitle(key: string) {
      if (!(key in this.sessionTitles)) return
      const next = { ...this.sessionTitles }
      delete next[key]
      this.sessionTitles = next
      writeJson(TITLES_KEY, next)
    },

    /** Creates a session on the gateway and makes it current (and fresh); `beforeActivate` sees the key first. */
    async createSession(beforeActivate?: (key: string) => void): Promise<string> {
      this.isCreatingSession = true
      try {
        const answer = await createChatSession()
        const trimmed = typeof answer?.key === 'string' ? answer.key.trim() : ''
        const key = trimmed === '' ? PLACEHOLDER_SESSION_KEY : trimmed
        beforeActivate?.(key)
        this.currentSessionKey = key
        writeText(CURRENT_KEY, key)
        this.freshSessionKey = key
        const label = typeof answer?.entry?.label === 'string' ? answer.entry.label.trim() : ''
        this.sessions = [
          { key, label: label === '' ? '新对话' : label, updatedAt: Date.now(), isPlaceholder: true },
          ...this.sessions.filter((s) => s.key !== key),
        ]
        await this.fetchSessions()
        return key
      } finally {
        this.isCreatingSession = false
      }
    },

    async fetchSessions(limit = SESSION_LIST_LIMIT) {
      this.isLoadingSessions = true
      try {
        const answer = await listChatSessions({ limit })
        if (!Array.isArray(answer?.sessions)) throw new Error('list_chat_sessions answered no session list')
        this.sessions = withPlaceholderEntry(mergeFetchedSessions(this.sessions, answer.sessions), this.currentSessionKey)
      } catch (error) {
        console.error('[ChatSessions] Failed to fetch sessions:', error)
      } finally {
        this.isLoadingSessions = false
      }
    },
  },
})
