// The two polls of the screens that show the gateway and its nodes (the chat and the node centre), for as
// long as such a screen is shown: the gateway connection status and the node list. Both run on the
// single-flight poller, so a slow answer is never overlapped by the next call.

import { onBeforeUnmount, onMounted, ref, watch, type Ref } from 'vue'
import { bootstrapOpenclaw, getOpenclawWsStatus, listOpenclawNodes } from '../../api/commands'
import { errorText } from '../../bridge'
import { createSingleFlightPoller } from '../../poll'
import { nodesOf, type GatewayNode } from './nodes'

export const GATEWAY_STATUS_PERIOD_MS = 3_000
export const NODE_POLL_PERIOD_MS = 5_000

export interface GatewayStatus {
  connected: boolean
  error: string | null
}

/** The gateway status, asked at once and then every period; a failed call counts as not connected. */
export function useGatewayStatus(periodMs = GATEWAY_STATUS_PERIOD_MS) {
  const status = ref<GatewayStatus>({ connected: false, error: null })
  let stopped = false
  const poller = createSingleFlightPoller(async () => {
    let next: GatewayStatus
    try {
      const answer = (await getOpenclawWsStatus()) ?? {}
      next = { connected: answer.connected === true, error: typeof answer.error === 'string' ? answer.error : null }
    } catch (error) {
      next = { connected: false, error: errorText(error) }
    }
    if (stopped) return
    if (next.connected !== status.value.connected || next.error !== status.value.error) status.value = next
  }, periodMs)

  function reconnect() {
    bootstrapOpenclaw().catch((error) => console.error('[chat] Reconnect failed:', error))
  }

  onMounted(() => poller.start())
  onBeforeUnmount(() => {
    stopped = true
    poller.stop()
  })
  return { status, reconnect }
}

/**
 * The node list while `enabled`: one load with its loading state at once, then a silent one every period.
 * A success replaces the list and clears the error; a failure keeps the list and shows its text only for a
 * visible load. Disabled, the list is empty without error or loading state.
 */
export function useNodePoller(enabled: Ref<boolean>, periodMs = NODE_POLL_PERIOD_MS) {
  const nodes = ref<GatewayNode[]>([])
  const loading = ref(false)
  const error = ref('')
  let generation = 0

  async function fetchNodes(visible: boolean) {
    const gen = generation
    if (visible) loading.value = true
    try {
      const answer = await listOpenclawNodes()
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
