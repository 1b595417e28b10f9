// A repeating poll that never overlaps itself: a tick that finds the previous call still out is skipped.

export interface Poller {
  /** Runs one call at once, then one every period. Starting a running poller restarts it. */
  start(): void
  stop(): void
  readonly running: boolean
}

export function createSingleFlightPoller(task: () => Promise<unknown>, periodMs: number): Poller {
  let timer: ReturnType<typeof setInterval> | null = null
  let inFlight = false
  let generation = 0

  function tick(gen: number) {
    if (inFlight || gen !== generation) return
    inFlight = true
    Promise.resolve()
      .then(task)
      .catch(() => {})
      .finally(() => {
        inFlight = false
      })
  }

  return {
    start() {
      this.stop()
      const gen = ++generation
      tick(gen)
      timer = setInterval(() => tick(gen), periodMs)
    },
    stop() {
      generation += 1
      if (timer !== null) clearInterval(timer)
      timer = null
    },
    get running() {
      return timer !== null
    },
  }
}
