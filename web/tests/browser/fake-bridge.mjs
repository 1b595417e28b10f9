// A scriptable stand-in for the desktop host's `window.__KESTRIMON__`, installed before any page script.
// Every command, host operation and REST call the page makes lands in one ordered log (`window.__fake.log`).
//
// Responses are scripted per name ("bootstrap_openclaw", "host:window.close"): {ok: value}, {err: text} or
// {hold: true} (pending until the test calls `__fake.release(name, response)`). A list is used in order and
// its last entry repeats.

function installFake(config) {
  const log = []
  const listeners = new Map()
  const held = []
  const logoutRequests = []
  const queues = {}
  for (const [name, value] of Object.entries(config.responses ?? {})) {
    queues[name] = Array.isArray(value) ? value.slice() : [value]
  }

  function next(name) {
    const queue = queues[name]
    if (queue && queue.length > 0) return queue.length > 1 ? queue.shift() : queue[0]
    return config.defaults?.[name] ?? { ok: null }
  }

  function settle(name, response) {
    if (response.hold) return new Promise((resolve, reject) => held.push({ name, resolve, reject }))
    if ('err' in response) return Promise.reject(response.err)
    return Promise.resolve(response.ok === undefined ? null : structuredClone(response.ok))
  }

  function emit(event, payload) {
    for (const handler of [...(listeners.get(event) ?? [])]) handler({ event, payload })
  }

  window.__KESTRIMON__ = {
    invoke(cmd, args) {
      log.push({ kind: 'invoke', name: cmd, args: structuredClone(args ?? {}) })
      return settle(cmd, next(cmd))
    },
    listen(event, handler) {
      log.push({ kind: 'listen', name: event })
      if (!listeners.has(event)) listeners.set(event, new Set())
      listeners.get(event).add(handler)
      return Promise.resolve(() => {
        listeners.get(event)?.delete(handler)
      })
    },
    host(op, args) {
      log.push({ kind: 'host', name: op, args: structuredClone(args ?? {}) })
      const response = next(`host:${op}`)
      // Like the real host: asking the window to close raises a close request that the page sees.
      if (op === 'window.close' && !('err' in response) && config.closeRaisesRequest !== false) {
        queueMicrotask(() => emit('window:close-requested', { label: 'main' }))
      }
      return settle(`host:${op}`, response)
    },
  }

  const realFetch = window.fetch.bind(window)
  window.fetch = (input, init = {}) => {
    const url = new URL(typeof input === 'string' ? input : input.url)
    let body
    if (typeof init.body === 'string') {
      try {
        body = JSON.parse(init.body)
      } catch {
        body = init.body
      }
    }
    const headers = new Headers(init.headers)
    log.push({
      kind: 'rest',
      name: `${(init.method ?? 'GET').toUpperCase()} ${url.pathname}${url.search}`,
      body,
      authorization: headers.get('authorization'),
    })
    return realFetch(input, init)
  }

  window.addEventListener('auth:logout-requested', (event) => logoutRequests.push(event.detail))

  window.__fake = {
    log,
    logoutRequests,
    emit,
    listening: (event) => (listeners.get(event)?.size ?? 0) > 0,
    heldNames: () => held.map((h) => h.name),
    release(name, response) {
      const index = held.findIndex((h) => h.name === name)
      if (index < 0) throw new Error(`nothing held for ${name}`)
      const [entry] = held.splice(index, 1)
      if ('err' in response) entry.reject(response.err)
      else entry.resolve(response.ok ?? null)
    },
  }
}

export function fakeBridgeScript(config) {
  return `(${installFake.toString()})(${JSON.stringify(config)});`
}
