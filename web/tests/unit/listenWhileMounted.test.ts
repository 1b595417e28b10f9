import { describe, expect, it, vi } from 'vitest'
import { createRenderer, defineComponent } from 'vue'
import type { Unlisten } from '../../src/bridge'
import { listenWhileMounted } from '../../src/listenWhileMounted'
import { deferred } from './fakeHost'

// A renderer that draws nothing: enough to mount and unmount a component in node.
const { createApp } = createRenderer<object, object>({
  insert: () => {},
  remove: () => {},
  createElement: () => ({}),
  createText: () => ({}),
  createComment: () => ({}),
  setText: () => {},
  setElementText: () => {},
  parentNode: () => null,
  nextSibling: () => null,
  patchProp: () => {},
})

const settle = () => new Promise((resolve) => setImmediate(resolve))


// A component that holds one listener; what happened to it is in `seen`.
function mountListener(subscription: Promise<Unlisten>) {
  const seen = { subscribed: 0, subscribedInSetup: -1, stopped: 0, failures: [] as unknown[] }
  const unlisten = () => {
    seen.stopped += 1
  }
  const app = createApp(
    defineComponent({
      setup() {
        listenWhileMounted(
          'test-event',
          () => {
            seen.subscribed += 1
            return subscription.then(() => unlisten)
          },
          (error) => seen.failures.push(error),
        )
        seen.subscribedInSetup = seen.subscribed
        return () => null
      },
    }),
  )
  app.mount({})
  return { seen, unmount: () => app.unmount() }
}

describe('listenWhileMounted', () => {
  it('subscribes once the component is mounted and stops the listener when it unmounts', async () => {
    const { seen, unmount } = mountListener(Promise.resolve(() => {}))
    expect(seen.subscribedInSetup).toBe(0)
    expect(seen.subscribed).toBe(1)
    await settle()
    expect(seen.stopped).toBe(0)
    unmount()
    await settle()
    expect(seen.stopped).toBe(1)
    expect(seen.failures).toEqual([])
  })

  it('stops a listener the host hands out only after the component has gone', async () => {
    const answer = deferred<Unlisten>()
    const { seen, unmount } = mountListener(answer.promise)
    unmount()
    await settle()
    expect(seen.stopped).toBe(0)
    answer.resolve(() => {})
    await settle()
    expect(seen.stopped).toBe(1)
  })

  it('reports a subscription that fails, and has nothing to stop at unmount', async () => {
    const refused = new Error('event.listen is not allowed')
    const { seen, unmount } = mountListener(Promise.reject(refused))
    await settle()
    expect(seen.failures).toEqual([refused])
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    unmount()
    await settle()
    expect(seen.stopped).toBe(0)
    expect(warn).not.toHaveBeenCalled()
    warn.mockRestore()
  })
})
