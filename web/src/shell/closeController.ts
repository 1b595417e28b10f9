// The orderly close of the window: the page shows a short "closing" overlay before it lets the window go, and
// gives up (hiding the overlay) when the window is still there after a while.

export const CLOSE_DELAY_MS = 150
export const CLOSE_FALLBACK_MS = 4000

export interface CloseControllerDeps {
  /** Asks the window to close; the host answers with a second close request. */
  requestClose: () => Promise<unknown>
  /** Lets a close request through. */
  allowClose: () => Promise<unknown>
  setOverlay: (shown: boolean) => void
  setTimer?: (fn: () => void, ms: number) => unknown
  clearTimer?: (handle: unknown) => void
}

export function createCloseController(deps: CloseControllerDeps) {
  const setTimer = deps.setTimer ?? ((fn: () => void, ms: number) => setTimeout(fn, ms))
  const clearTimer = deps.clearTimer ?? ((handle: unknown) => clearTimeout(handle as ReturnType<typeof setTimeout>))

  let allowed = false
  let underWay = false
  let fallback: unknown = null

  function reset() {
    allowed = false
    underWay = false
    deps.setOverlay(false)
  }

  /** Handles one close request of the window. */
  function onCloseRequested(): void {
    if (allowed) {
      deps.allowClose().catch((error) => console.error('Failed to destroy window:', error))
      return
    }
    if (underWay) return
    underWay = true
    deps.setOverlay(true)
    setTimer(() => {
      allowed = true
      fallback = setTimer(() => {
        fallback = null
        reset()
      }, CLOSE_FALLBACK_MS)
      deps.requestClose().catch((error) => {
        if (fallback !== null) clearTimer(fallback)
        fallback = null
        reset()
        console.error('Failed to close window:', error)
      })
    }, CLOSE_DELAY_MS)
  }

  return { onCloseRequested }
}
