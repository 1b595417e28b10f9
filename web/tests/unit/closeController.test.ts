import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { CLOSE_DELAY_MS, CLOSE_FALLBACK_MS, createCloseController } from '../../src/shell/closeController'

function setup(closeBehaviour: 'raises-request' | 'ignored' | 'fails') {
  const log: string[] = []
  let overlay = false
  const controller = createCloseController({
    requestClose: async () => {
      log.push('close')
      if (closeBehaviour === 'fails') throw new Error('refused')
      if (closeBehaviour === 'raises-request') queueMicrotask(() => controller.onCloseRequested())
    },
    allowClose: async () => {
      log.push('destroy')
    },
    setOverlay: (shown) => {
      overlay = shown
      log.push(shown ? 'overlay on' : 'overlay off')
    },
  })
  return { controller, log, overlay: () => overlay }
}

beforeEach(() => {
  vi.useFakeTimers()
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('window close', () => {
  it('shows the overlay, waits, then lets the second request through', async () => {
    const { controller, log } = setup('raises-request')
    controller.onCloseRequested()
    controller.onCloseRequested() // a repeated click while closing changes nothing
    expect(log).toEqual(['overlay on'])
    await vi.advanceTimersByTimeAsync(CLOSE_DELAY_MS - 1)
    expect(log).toEqual(['overlay on'])
    await vi.advanceTimersByTimeAsync(1)
    expect(log).toEqual(['overlay on', 'close', 'destroy'])
  })

  it('gives up after the fallback time and can start again', async () => {
    const { controller, log, overlay } = setup('ignored')
    controller.onCloseRequested()
    await vi.advanceTimersByTimeAsync(CLOSE_DELAY_MS + CLOSE_FALLBACK_MS - 1)
    expect(overlay()).toBe(true)
    await vi.advanceTimersByTimeAsync(1)
    expect(overlay()).toBe(false)

    controller.onCloseRequested()
    expect(overlay()).toBe(true)
    await vi.advanceTimersByTimeAsync(CLOSE_DELAY_MS)
    expect(log).toEqual(['overlay on', 'close', 'overlay off', 'overlay on', 'close'])
  })

  it('hides the overlay at once when the window refuses to close', async () => {
    const { controller, log, overlay } = setup('fails')
    controller.onCloseRequested()
    await vi.advanceTimersByTimeAsync(CLOSE_DELAY_MS)
    expect(overlay()).toBe(false)
    expect(console.error).toHaveBeenCalledWith('Failed to close window:', expect.any(Error))
    await vi.advanceTimersByTimeAsync(CLOSE_FALLBACK_MS)
    expect(log).toEqual(['overlay on', 'close', 'overlay off'])
  })
})
