// Two small pollers for as long as a screen is shown: the gateway connection and the node list.

import { onBeforeUnmount, onMounted, ref, watch, type Ref } from 'vue'
import { errorText, invoke } from '../bridge'
import { normalizeNodeList, type ChatNode } from './nodes'

export const GATEWAY_STATUS_PERIOD_MS = 3_000
export const NODE_POLL_PERIOD_MS = 5_000

export interface GatewayStatus {
  connected: boolean
  error: string | null
}

export function useGatewayStatus() {
  const status = ref<GatewayStatus>({ connected: false, error: null })
  let timer: ReturnType<typeof setInterval> | null = null
  let stopped = false

  async function poll() {
    let next: GatewayStatus
    try {
      const answer = (await invoke<{ connected?: unknown; error?: unknown }>('get_openclaw_ws_status')) ?? {}
      next = { connected: answer.connected === true, error: typeof answer.error === 'string' ? answer.error : null }
    } catch (error) {
      next = { connected: false, error: errorText(error) }
    }
    if (stopped) return
    if (next.connected !== status.value.connected || next.error !== status.value.error) status.value = next
  }

  function reconnect() {
    invoke('bootstrap_openclaw').catch((error) => console.error('[chat] Reconnect failed:', error))
  }

  onMounted(() => {
    void poll()
    timer = setInterval(() => void poll(), GATEWAY_STATUS_PERIOD_MS)
  })
  onBeforeUnmount(() => {
    stopped = true
    if (timer !== null) clearInterval(timer)
  })
  return { status, reconnect }
}

export function useNodePoller(enabled: Ref<boolean>, periodMs = NODE_POLL_PERIOD_MS) {
  const nodes = ref<ChatNode[]>([])
  const loading = ref(false)
  const error = ref('')
  let timer: ReturnType<typeof setInterval> | null = null
  let generation = 0

  async function load(visible: boolean) {
    const mine = generation
    if (visible) loading.value = true
    try {
      const answer = await invoke('list_openclaw_nodes')
      if (mine !== generation) return
      nodes.value = normalizeNodeList(answer).nodes
      error.value = ''
    } catch (e) {
      if (mine !== generation) return
      if (visible) error.value = errorText(e)
    } finally {
      if (visible && mine === generation) loading.value = false
    }
  }

  function stop() {
    generation++
    if (timer !== null) clearInterval(timer)
    timer = null
  }

  function apply(on: boolean) {
    stop()
    if (!on) {
      nodes.value = []
      loading.value = false
      error.value = ''
      return
    }
    void load(true)
    timer = setInterval(() => void load(false), periodMs)
  }

  watch(enabled, (on) => apply(on))
  onMounted(() => apply(enabled.value))
  onBeforeUnmount(stop)
  return { nodes, loading, error }
}
