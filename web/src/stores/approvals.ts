// ApprovalStore: the gateway's pending requests to run a command, and the user's decisions.

import { defineStore } from 'pinia'
import { onBeforeUnmount, onMounted } from 'vue'
import { disposeListener, invoke, listen, type Unlisten } from '../bridge'

export interface ApprovalRequest {
  id: string
  request: { command?: string; commandPreview?: string; cwd?: string; sessionKey?: string; [k: string]: unknown }
  createdAtMs?: number
  expiresAtMs?: number
  [k: string]: unknown
}

export type ApprovalDecision = 'deny' | 'allow-always' | 'allow-once'

export const useApprovalStore = defineStore('approvals', {
  state: () => ({ pending: {} as Record<string, ApprovalRequest> }),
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
        await invoke('resolve_exec_approval', { id, decision })
      } catch (error) {
        console.error('[approval] Failed to resolve approval:', error)
        throw error
      }
      this.remove(id)
    },
  },
})

/** Listens for approval requests while the calling component (the logged-in layout) is mounted. */
export function useApprovalListener() {
  const store = useApprovalStore()
  let stop: Unlisten | null = null
  let unmounted = false
  onMounted(async () => {
    try {
      const unlisten = await listen('openclaw-gateway-event', (event) => store.onGatewayEvent(event.payload))
      if (unmounted) void disposeListener('openclaw-gateway-event', unlisten)
      else stop = unlisten
    } catch (error) {
      console.error('[approval] Failed to listen for approval requests:', error)
    }
  })
  onBeforeUnmount(() => {
    unmounted = true
    void disposeListener('openclaw-gateway-event', stop)
  })
}
