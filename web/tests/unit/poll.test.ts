import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createSingleFlightPoller } from '../../src/poll'

describe('single-flight poller', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('calls at once, skips ticks while a call is out, and stops for good', async () => {
    const pending: Array<() => void> = []
    const task = vi.fn(() => new Promise<void>((resolve) => pending.push(resolve)))
    const poller = createSingleFlightPoller(task, 2000)
    poller.start()
    await vi.advanceTimersByTimeAsync(0)
    expect(task).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(6000)
    expect(task).toHaveBeenCalledTimes(1)
    pending.shift()!()
    await vi.advanceTimersByTimeAsync(2000)
    expect(task).toHaveBeenCalledTimes(2)
    poller.stop()
    pending.shift()!()
    await vi.advanceTimersByTimeAsync(10000)
    expect(task).toHaveBeenCalledTimes(2)
    expect(poller.running).toBe(false)
  })

  it('keeps polling after a failed call', async () => {
    const task = vi.fn(() => Promise.reject(new Error('down')))
    const poller = createSingleFlightPoller(task, 1000)
    poller.start()
    await vi.advanceTimersByTimeAsync(3000)
    expect(task).toHaveBeenCalledTimes(4)
    poller.stop()
  })
})
