// The shown session's messages as the gateway records them: loaded when the chat opens or shows
// another session, and reloaded over what only the screen knows. A load overtaken by a later one, or
// answered after another session was shown, changes nothing.

import type { Ref } from 'vue'
import { getChatHistory } from '../../api/commands'
import { settings } from '../../settings'
import { useChatSessionStore } from './chatSessions'
import { firstUserText } from './content'
import { isPlaceholderKey } from './sessionFormat'
import { historyMessages, mergeReloadedHistory, welcomeMessage, welcomeText, type ChatMessage } from './stream'

const HISTORY_LIMIT = 100

export interface ChatHistorySources {
  messages: Ref<ChatMessage[]>
  currentKey: Readonly<Ref<string>>
}

export type ChatHistory = ReturnType<typeof useChatHistory>

export function useChatHistory({ messages, currentKey }: ChatHistorySources) {
  const sessions = useChatSessionStore()
  const welcome = welcomeText(settings.productName)

  let historySeq = 0
  let skipReloadFor: string | null = null
  // The session the shown messages belong to; a reload of that session keeps what only the screen knows.
  let shownKey: string | null = null

  function showWelcome() {
    messages.value = [welcomeMessage(settings.productName)]
  }

  async function loadHistory(key = currentKey.value) {
    const seq = ++historySeq
    if (isPlaceholderKey(key)) {
      showWelcome()
      return
    }
    try {
      const answer = await getChatHistory({ limit: HISTORY_LIMIT, sessionKey: key })
      if (seq !== historySeq || key !== currentKey.value) return
      const loaded = historyMessages(answer)
      const shown = mergeReloadedHistory(loaded, shownKey === key ? messages.value : [])
      shownKey = key
      if (shown.length === 0) showWelcome()
      else messages.value = shown
      const title = firstUserText(loaded, welcome)
      if (title !== '') sessions.rememberSessionTitle(key, title)
    } catch (error) {
      console.error('[chat] Failed to load history:', error)
      if (seq === historySeq && key === currentKey.value && shownKey !== key) showWelcome()
    }
  }

  /** A send made `key` from the placeholder: the shown messages are that session's, and showing it loads nothing over them. */
  function keepShownFor(key: string) {
    skipReloadFor = key
    shownKey = key
  }

  /** Whether showing `key` loads its history: not for the session `keepShownFor` named. Every switch forgets that name. */
  function loadsOnSwitchTo(key: string): boolean {
    const kept = skipReloadFor !== null && key === skipReloadFor
    skipReloadFor = null
    return !kept
  }

  return { showWelcome, loadHistory, keepShownFor, loadsOnSwitchTo }
}
