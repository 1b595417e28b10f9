// The host as the page's unit tests see it: a bridge that records every command it is asked and
// answers it, and a localStorage kept in memory. Both are undone by `vi.unstubAllGlobals()`. Also
// an answer the test settles when it chooses.
import { vi } from 'vitest'

export interface Invocation {
  cmd: string
  args: Record<string, unknown>
}

/** Puts a bridge in place that pushes each command onto the returned list and answers it with `answer`. */
export function stubHost(answer: (cmd: string, args: Record<string, unknown>) => unknown): Invocation[] {
  const invoked: Invocation[] = []
  vi.stubGlobal('__KESTRIMON__', {
    invoke: async (cmd: string, args: Record<string, unknown>) => {
      invoked.push({ cmd, args })
      return answer(cmd, args)
    },
    listen: async () => () => {},
    host: async () => null,
  })
  return invoked
}

/** Puts an empty localStorage in place, kept in memory. */
export function stubMemoryStorage() {
  const items = new Map<string, string>()
  vi.stubGlobal('localStorage', {
    getItem: (k: string) => items.get(k) ?? null,
    setItem: (k: string, v: string) => items.set(k, String(v)),
    removeItem: (k: string) => items.delete(k),
  })
}

/** A promise with its resolve and reject, for an answer that comes when the test says. */
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void
  let reject!: (error: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}
