import { onBeforeUnmount, onMounted } from 'vue'
import { disposeListener, type Unlisten } from './bridge'

/**
 * Holds a host event listener while the calling component is mounted: `subscribe` runs once it is
 * mounted, and the listener is stopped when it unmounts, also when the host answers the subscription
 * only after that. A subscription that fails goes to `failed`. `name` names the listener in the log.
 */
export function listenWhileMounted(name: string, subscribe: () => Promise<Unlisten>, failed: (error: unknown) => void): void {
  let stop: Unlisten | null = null
  let unmounted = false
  onMounted(async () => {
    try {
      const unlisten = await subscribe()
      if (unmounted) void disposeListener(name, unlisten)
      else stop = unlisten
    } catch (error) {
      failed(error)
    }
  })
  onBeforeUnmount(() => {
    unmounted = true
    void disposeListener(name, stop)
  })
}
