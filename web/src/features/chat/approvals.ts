// ApprovalStore: the gateway's pending requests to run a command, and the user's decisions.

import { defineStore } from 'pinia'
import { resolveExecApproval, sendChatWs } from '../../api/commands'
import { listen } from '../../bridge'
import { listenWhileMounted } from '../../listenWhileMounted'

export interface ApprovalRequest {
  id: string
  request: { command?: string; commandPreview?: string; cwd?: string; sessionKey?: string; [k: string]: unknown }
  createdAtMs?: number
  expiresAtMs?: number
  [k: string]: unknown
}

export type ApprovalDecision = 'deny' | 'allow-always' | 'allow-once'

export const FOLLOWUP_SEND_MS = 3_500
export const FOLLOWUP_MESSAGE = '继续'

/** The "继续" that follows an allow-always decision: waiting to be sent, then sent and running. */
export interface Followup {
  approvalId: string
  sessionKey: string
  phase: 'waiting' | 'sent'
}

// The follow-up timers belong to the page, not to the chat screen: leaving the chat must not drop them.
const followupTimers = new Map<string, ReturnType<typeof setTimeout>>()

export const useApprovalStore = defineStore('approvals', {
  state: () => ({
    pending: {} as Record<string, ApprovalRequest>,
    followups: {} as Record<string, Followup>,
    /** The follow-up sent last, for the chat screen to wait for its run. */
    lastSent: null as (Followup & { seq: number }) | null,
  }),
  getters: {
    ordered(state): ApprovalRequest[] {
      return Object.values(state.pending).sort((a, b) => (a.createdAtMs ?? 0) - (b.createdAtMs ?? 0))
    },
  },
  actions: {
    /** One "openclaw-gateway-event" payload {event, payload}. */
    onGatewayEvent(data: unknown) {
      const { event, payload } = (data ?? {}) as { event?: unknown; payload?: unknown }
      const p = (payload ?? {}) as { id?: unknown }
      if (typeof p.id !== 'string' || p.id === '') return
      if (event === 'exec.approval.requested') {
        const raw = payload as ApprovalRequest
        this.pending = { ...this.pending, [p.id]: { ...raw, request: raw.request ?? {} } }
      } else if (event === 'exec.approval.resolved') {
        this.remove(p.id)
      }
    },
    remove(id: string) {
      if (!(id in this.pending)) return
      const next = { ...this.pending }
      delete next[id]
      this.pending = next
    },
    async resolve(id: string, decision: ApprovalDecision) {
      try {
        await resolveExecApproval({ id, decision })
      } catch (error) {
        console.error('[approval] Failed to resolve approval:', error)
        throw error
      }
      this.remove(id)
    },
    /** After an allow-always decision: "继续" to that session 3.5 s later, whatever screen is shown then. */
    scheduleFollowup(approvalId: string, sessionKey: string) {
      const old = followupTimers.get(approvalId)
      if (old !== undefined) clearTimeout(old)
      this.followups = { ...this.followups, [approvalId]: { approvalId, sessionKey, phase: 'waiting' } }
      followupTimers.set(
        approvalId,
        setTimeout(() => {
          followupTimers.delete(approvalId)
          sendChatWs({ message: FOLLOWUP_MESSAGE, sessionKey }).catch((error) =>
            console.error('[approval] follow-up send failed:', error),
          )
          const sent: Followup = { approvalId, sessionKey, phase: 'sent' }
          if (approvalId in this.followups) this.followups = { ...this.followups, [approvalId]: sent }
          this.lastSent = { ...sent, seq: (this.lastSent?.seq ?? 0) + 1 }
        }, FOLLOWUP_SEND_MS),
      )
    },
    /** The runs of a session ended: its sent follow-ups are done. */
    settleFollowups(sessionKey: string) {
      const next: Record<string, Followup> = {}
      let changed = false
      for (const [id, f] of Object.entries(this.followups)) {
        if (f.sessionKey === sessionKey && f.phase === 'sent') changed = true
        else next[id] = f
      }
      if (changed) this.followups = next
    },
  },
})

/** Listens for approval requests while the calling component (the logged-in layout) is mounted. */
export function useApprovalListener() {
  const store = useApprovalStore()
  listenWhileMounted(
    'openclaw-gateway-event',
    () => listen('openclaw-gateway-event', (event) => store.onGatewayEvent(event.payload)),
    (error) => console.error('[approval] Failed to listen for approval requests:', error),
  )
}
