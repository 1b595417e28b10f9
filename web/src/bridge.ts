/**
 * The page's only road to the back end.
 *
 * The desktop host injects `window.__KESTRIMON__` before any page script runs:
 *
 *   invoke(cmd, args) -> Promise
 *       Runs one of the program's commands with a JSON object of camelCase arguments. Resolves with the
 *       command's JSON result; rejects with the command's error text.
 *   listen(event, handler) -> Promise<unlisten>
 *       Subscribes to a named page event. The handler receives `{ event, payload }`. Calling `unlisten()`
 *       (which may return a promise) ends the subscription.
 *   host(op, args) -> Promise
 *       The host's own operations, refused unless the window's capability grants them. Used here:
 *       "window.set_title" {title}, "window.start_dragging", "window.minimize", "window.toggle_maximize",
 *       "window.close", "window.destroy", "event.listen", "app.version" (answers a text),
 *       "opener.open_url" {url}.
 *
 * Closing the window (a small contract between page and host):
 *   - Whenever the window is asked to close (title bar button, keyboard shortcut, or the page's own
 *     host("window.close")) and the page holds a listener for "window:close-requested", the host does NOT
 *     close the window; it emits "window:close-requested" with the payload `{ label: "main" }` instead.
 *     Without such a listener the host closes the window as usual.
 *   - The page lets a close through by calling host("window.destroy"); the host then destroys the window.
 *   - The back end's exit clean-up runs on the close request as the host reports it, independently of what
 *     the page decides.
 *
 * Everything else in the page goes through the helpers below, so tests can replace the object above with a
 * scriptable fake.
 */

export interface BridgeEvent<T = unknown> {
  event: string
  payload: T
}

export type Unlisten = () => void | Promise<void>

export interface KestrimonBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>
  listen(event: string, handler: (event: BridgeEvent) => void): Promise<Unlisten>
  host(op: string, args?: Record<string, unknown>): Promise<unknown>
}

export const CLOSE_REQUEST_EVENT = 'window:close-requested'

/** A rejection of the bridge, carrying the back end's error text as its message. */
export class BridgeError extends Error {
  constructor(message: string) {
    super(message)
    this.name = 'BridgeError'
  }
}

function bridge(): KestrimonBridge | undefined {
  return (globalThis as { __KESTRIMON__?: KestrimonBridge }).__KESTRIMON__
}

/** True when the page runs inside the desktop host (and not in a plain browser). */
export function inShell(): boolean {
  return bridge() !== undefined
}

/** The text of any failure: an error's message, a text as it is, anything else as JSON. */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message
  if (typeof error === 'string') return error
  if (error === undefined || error === null) return ''
  if (typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message
  }
  try {
    return JSON.stringify(error)
  } catch {
    return String(error)
  }
}

function asBridgeError(error: unknown): Error {
  return error instanceof Error ? error : new BridgeError(errorText(error))
}

function unavailable(what: string): Promise<never> {
  return Promise.reject(new BridgeError(`Kestrimon host is not available (${what})`))
}

/** One call of the bridge: refused at once without the host, and failing with an Error whatever it rejects with. */
async function viaBridge(what: string, call: (b: KestrimonBridge) => Promise<unknown>): Promise<unknown> {
  const b = bridge()
  if (!b) return unavailable(what)
  try {
    return await call(b)
  } catch (error) {
    throw asBridgeError(error)
  }
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return viaBridge(cmd, (b) => b.invoke(cmd, args)) as Promise<T>
}

export function listen<T = unknown>(event: string, handler: (event: BridgeEvent<T>) => void): Promise<Unlisten> {
  return viaBridge(`listen ${event}`, (b) => b.listen(event, handler as (event: BridgeEvent) => void)) as Promise<Unlisten>
}

export function hostOp<T = unknown>(op: string, args: Record<string, unknown> = {}): Promise<T> {
  return viaBridge(op, (b) => b.host(op, args)) as Promise<T>
}

export const windowOps = {
  setTitle: (title: string) => hostOp<void>('window.set_title', { title }),
  startDragging: () => hostOp<void>('window.start_dragging'),
  minimize: () => hostOp<void>('window.minimize'),
  toggleMaximize: () => hostOp<void>('window.toggle_maximize'),
  close: () => hostOp<void>('window.close'),
  destroy: () => hostOp<void>('window.destroy'),
}

export async function appVersion(): Promise<string> {
  const version = await hostOp<unknown>('app.version')
  if (typeof version !== 'string' || version.trim() === '') throw new BridgeError('app.version answered no version')
  return version
}

export function openUrl(url: string): Promise<void> {
  return hostOp<void>('opener.open_url', { url })
}

export function onCloseRequested(handler: (payload: { label?: string }) => void): Promise<Unlisten> {
  return listen<{ label?: string }>(CLOSE_REQUEST_EVENT, (event) => handler(event.payload ?? {}))
}

/** An error that only says that the listener is gone already (a missing handler entry, a read of undefined). */
export function isListenerGoneError(error: unknown): boolean {
  const text = errorText(error).toLowerCase()
  if (text.includes('of undefined') || text.includes('undefined is not an object')) return true
  return /(handler|listener)/.test(text) && /(not found|missing|no such|does not exist|unknown)/.test(text)
}

/** Stops a listener; failures are only logged, and the harmless "already gone" kind not even that. */
export async function disposeListener(name: string, unlisten: Unlisten | null | undefined): Promise<void> {
  if (!unlisten) return
  try {
    await unlisten()
  } catch (error) {
    if (!isListenerGoneError(error)) console.warn(`[App] Failed to dispose listener ${name}:`, error)
  }
}

/** The asset-protocol address of a local file (shown only when the host's scope admits it). */
export function convertFileSrc(path: string): string {
  return 'asset://localhost/' + encodeURIComponent(path)
}

export function revealItemInDir(path: string): Promise<void> {
  return hostOp<void>('opener.reveal_item_in_dir', { path })
}
