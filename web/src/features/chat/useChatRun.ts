// The run the chat screen waits for: started by a send (or by the follow-up of an approved command),
// followed through the session's chat events, and ended by its last event, by a stop, or by 30 s of
// silence. The user's decisions on command approvals are here too: an approved command hands the
// wait to the run that answers it.

import { computed, onScopeDispose, ref, watch, type Ref } from 'vue'
import { abortChat, sendToOpenclaw, setChatExecTarget, type SendToOpenclawArgs } from '../../api/commands'
import { useAuthStore } from '../auth/authStore'
import type { GatewayNode } from '../nodes/nodes'
import { useApprovalStore, type ApprovalDecision, type ApprovalRequest } from './approvals'
import { attachmentPayload, sendRefusal, type Attachment } from './attachments'
import { useChatSessionStore } from './chatSessions'
import { contentToBlocks, type ChatBlock } from './content'
import { mentionTextOf, prepareMessage, type SelectedNode } from './nodes'
import { isPlaceholderKey } from './sessionFormat'
import { applyChatEvent, followupRunId, type ChatEventPayload, type ChatMessage } from './stream'
import type { ChatHistory } from './useChatHistory'

const FALLBACK_MS = 30_000
const APPROVAL_RELOAD_MS = 3_000

export interface ChatRunSources {
  messages: Ref<ChatMessage[]>
  currentKey: Readonly<Ref<string>>
  history: ChatHistory
  // The composer: what the send takes and empties.
  input: Ref<string>
  attachments: Ref<Attachment[]>
  nodes: Readonly<Ref<GatewayNode[]>>
  selectedNode: Ref<SelectedNode | null>
  resetMentions: (next?: SelectedNode | null, forgetDismissed?: boolean) => void
}

export function useChatRun({ messages, currentKey, history, input, attachments, nodes, selectedNode, resetMentions }: ChatRunSources) {
  const sessions = useChatSessionStore()
  const approvals = useApprovalStore()
  const auth = useAuthStore()

  const running = ref(false)
  const runId = ref<string | null>(null)
  const decided = ref<Record<string, { approval: ApprovalRequest; decision: ApprovalDecision }>>({})
  const composerError = ref('')

  function resetRunState() {
    input.value = ''
    resetMentions()
    running.value = false
    runId.value = null
    cancelFallback()
    decided.value = {}
    composerError.value = ''
  }

  // Another session is shown: the run of the one before is no longer waited for, and the session's
  // history loads (unless the send made that session and shows its messages already).
  watch(currentKey, (key) => {
    if (!history.loadsOnSwitchTo(key)) return
    resetRunState()
    void history.loadHistory(key)
  })

  // ---- fallback timer ----

  let fallbackTimer: ReturnType<typeof setTimeout> | null = null

  function cancelFallback() {
    if (fallbackTimer !== null) clearTimeout(fallbackTimer)
    fallbackTimer = null
  }

  // Restarted by every event of the run, so it fires only after 30 s of silence.
  function startFallback(key: string) {
    cancelFallback()
    fallbackTimer = setTimeout(() => {
      fallbackTimer = null
      if (key !== currentKey.value) return
      console.log('[chat] fallback: no final event in 30s, reloading history')
      void history.loadHistory(key)
      running.value = false
      approvals.settleFollowups(key)
    }, FALLBACK_MS)
  }

  // ---- the chat events ----

  function endRun() {
    stopPending = false
    running.value = false
    runId.value = null
    cancelFallback()
    approvals.settleFollowups(currentKey.value)
    void sessions.fetchSessions()
  }

  function onChatEvent(data: unknown) {
    const payload = ((data as { payload?: unknown } | null)?.payload ?? {}) as ChatEventPayload
    const outcome = applyChatEvent(messages.value, payload, currentKey.value, runId.value)
    if (outcome.kind === 'ignored') {
      // A message-less event of this session is still a sign of life of the run.
      if (running.value && fallbackTimer !== null && typeof payload.sessionKey === 'string' && payload.sessionKey.trim() === currentKey.value) {
        startFallback(currentKey.value)
      }
      return
    }
    if (outcome.changed) messages.value = outcome.messages
    // The send's answer (the run id) can come after the run's first events on a busy machine: the
    // run streaming in this session is ours, so a stop pressed meanwhile aborts it at once.
    if (running.value && runId.value === null && !outcome.ends && typeof payload.runId === 'string' && payload.runId) {
      runId.value = payload.runId
      if (stopPending) stop()
    }
    if (outcome.ends) endRun()
    else if (running.value) startFallback(currentKey.value)
  }

  // ---- sending ----

  const canSend = computed(() => !running.value && (input.value.trim() !== '' || attachments.value.length > 0))

  // The send time in milliseconds; a later send in the same millisecond takes the next number, so
  // that marking one message never marks another.
  let lastMessageMs = 0
  function nextMessageId(): string {
    lastMessageMs = Math.max(Date.now(), lastMessageMs + 1)
    return String(lastMessageMs)
  }

  async function send() {
    if (running.value) return
    const text = input.value
    const images = attachments.value.slice()
    if (text.trim() === '' && images.length === 0) return

    const prepared = prepareMessage(text, nodes.value, selectedNode.value?.nodeId ?? null)
    if (prepared.unresolved.length > 0) {
      window.alert(`未找到在线节点：${prepared.unresolved.join('、')}`)
      return
    }
    if (prepared.message === '' && images.length === 0) {
      window.alert('请输入消息内容')
      return
    }
    // Said here, before anything is sent: a request this large would cost the gateway connection.
    const refusal = sendRefusal(prepared.message, images)
    if (refusal) {
      composerError.value = refusal
      return
    }
    composerError.value = ''

    const id = nextMessageId()
    const shownText = selectedNode.value ? `${selectedNode.value.mentionText} ${text.trim()}` : text.trim()
    const blocks: ChatBlock[] = [
      ...contentToBlocks(shownText),
      ...images.map((a) => ({ kind: 'image' as const, source: a.dataUrl, mimeType: a.mimeType })),
    ]
    messages.value = [...messages.value, { id, blocks, sender: 'user', timestamp: new Date().toISOString(), status: 'sending' }]
    input.value = ''
    attachments.value = []
    resetMentions(prepared.target ? { nodeId: prepared.target.nodeId, mentionText: mentionTextOf(prepared.target) } : null, false)
    running.value = true

    const mark = (status: ChatMessage['status']) => {
      messages.value = messages.value.map((m) => (m.id === id ? { ...m, status } : m))
    }

    let key = currentKey.value
    try {
      if (isPlaceholderKey(key)) {
        key = await sessions.createSession((created) => history.keepShownFor(created))
        sessions.rememberSessionTitle(key, text.trim() || '图片消息')
      }
      await setChatExecTarget({ sessionKey: key, nodeId: prepared.target?.nodeId ?? null })
      const args: SendToOpenclawArgs = {
        message: prepared.message,
        userId: String(auth.user?.nickname || 'user'),
        messageId: id,
        sessionKey: key,
      }
      if (images.length > 0) args.attachments = images.map(attachmentPayload)
      const answered = await sendToOpenclaw(args)
      if (key === currentKey.value) {
        runId.value = typeof answered === 'string' ? answered : null
        mark('sent')
        // No run carries the message (the gateway took it as a stop word): nothing will stream.
        if (answered === null) running.value = false
        if (running.value) startFallback(key)
        if (stopPending && running.value) stop()
      }
      void sessions.fetchSessions()
    } catch (error) {
      console.error('[chat] Failed to send message:', error)
      if (key === currentKey.value || isPlaceholderKey(currentKey.value)) {
        mark('error')
        running.value = false
      }
    }
  }

  // ---- stopping ----

  // A stop pressed before the send has answered its run id takes effect once the id is known.
  let stopPending = false

  function stop() {
    if (!runId.value) {
      stopPending = running.value
      return
    }
    stopPending = false
    abortChat({ runId: runId.value, sessionKey: currentKey.value }).catch((error) =>
      console.error('[chat] Failed to abort:', error),
    )
  }

  // ---- approvals ----

  const approvalCards = computed(() => {
    const shown = new Map<string, { approval: ApprovalRequest; decision: ApprovalDecision | null }>()
    for (const a of approvals.ordered) shown.set(a.id, { approval: a, decision: null })
    for (const [id, d] of Object.entries(decided.value)) shown.set(id, { approval: d.approval, decision: d.decision })
    return Array.from(shown.values()).sort((a, b) => (a.approval.createdAtMs ?? 0) - (b.approval.createdAtMs ?? 0))
  })

  const approvalTimers = new Set<ReturnType<typeof setTimeout>>()
  function later(ms: number, f: () => void) {
    const t = setTimeout(() => {
      approvalTimers.delete(t)
      f()
    }, ms)
    approvalTimers.add(t)
  }

  function decideFor(approval: ApprovalRequest) {
    return async (decision: ApprovalDecision) => {
      await approvals.resolve(approval.id, decision)
      decided.value = { ...decided.value, [approval.id]: { approval, decision } }
      if (decision === 'deny') return
      const key = currentKey.value
      // The gateway answers the approved command in a follow-up run of its own id; the screen waits for it.
      if (running.value) {
        runId.value = followupRunId(approval.id)
        startFallback(key)
      }
      later(APPROVAL_RELOAD_MS, () => {
        if (key === currentKey.value) void history.loadHistory(key)
      })
      if (decision === 'allow-always') approvals.scheduleFollowup(approval.id, key)
    }
  }

  // The follow-up "继续" is sent by the approval store; the screen waits for its run.
  watch(
    () => approvals.lastSent,
    (sent) => {
      if (!sent || sent.sessionKey !== currentKey.value) return
      running.value = true
      runId.value = followupRunId(sent.approvalId)
      startFallback(sent.sessionKey)
    },
  )

  onScopeDispose(() => {
    cancelFallback()
    for (const t of approvalTimers) clearTimeout(t)
  })

  return { running, composerError, canSend, approvalCards, resetRunState, onChatEvent, send, stop, decideFor }
}
