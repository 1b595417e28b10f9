// The gateway connection status (every 3 s while shown) and the node list (every 5 s while enabled).

import { onBeforeUnmount, onMounted, ref, watch, type Ref } from 'vue'
import { errorText, invoke } from '../bridge'
import { createSingleFlightPoller } from '../poll'
import { nodesOf, type GatewayNode } from './nodes'

export interface GatewayStatus {
  connected: boolean
  error: string | null
}

export function useGatewayStatus(periodMs = 3000) {
  const status = ref<GatewayStatus>({ connected: false, error: null })
  const set = (next: GatewayStatus) => {
    if (next.connected !== status.value.connected || next.error !== status.value.error) status.value = next
  }
  const poller = createSingleFlightPoller(async () => {
    try {
      const answer = await invoke<{ connected?: unknown; error?: unknown }>('get_openclaw_ws_status')
      set({ connected: answer?.connected === true, error: typeof answer?.error === 'string' ? answer.error : null })
    } catch (error) {
      set({ connected: false, error: errorText(error) })
    }
  }, periodMs)
  onMounted(() => poller.start())
  onBeforeUnmount(() => poller.stop())
  return status
}

export function useNodeList(enabled: Ref<boolean>, periodMs = 5000) {
  const nodes = ref<GatewayNode[]>([])
  const loading = ref(false)
  const error = ref('')
  let generation = 0

  async function fetchNodes(visible: boolean) {
    const gen = generation
    if (visible) loading.value = true
    try {
      const answer = await invoke('list_openclaw_nodes')
      if (gen !== generation) return
      nodes.value = nodesOf(answer)
      error.value = ''
    } catch (e) {
      if (gen === generation && visible) error.value = errorText(e)
    } finally {
      if (visible && gen === generation) loading.value = false
    }
  }

  let first = true
  const poller = createSingleFlightPoller(() => {
    const visible = first
    first = false
    return fetchNodes(visible)
  }, periodMs)

  function apply(on: boolean) {
    poller.stop()
    generation += 1
    if (on) {
      first = true
      poller.start()
    } else {
      nodes.value = []
      loading.value = false
      error.value = ''
    }
  }

  onMounted(() => apply(enabled.value))
  watch(enabled, (on) => apply(on))
  onBeforeUnmount(() => {
    poller.stop()
    generation += 1
  })

  /** A load with its loading state, outside the period. */
  const reload = () => fetchNodes(true)
  return { nodes, loading, error, reload }
}
