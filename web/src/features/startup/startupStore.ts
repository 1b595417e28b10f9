// The start-up gate: runs the back end's bootstrap of the local gateway and keeps its progress rows.

import { defineStore } from 'pinia'
import { bootstrapOpenclaw, forceKillOpenclawPortOccupants } from '../../api/commands'
import { disposeListener, errorText, listen, type Unlisten } from '../../bridge'
import { cleanErrorText, isBootstrapProgress, mergeProgress, type BootstrapProgress } from './gate'

export type BootstrapStatus = 'running' | 'ready' | 'failed'

interface StartupState {
  status: BootstrapStatus
  steps: BootstrapProgress[]
  error: string
  forceKilling: boolean
  /** Why the local gateway is down after the gate had passed ('' while it runs). */
  gatewayDown: string
  reconnecting: boolean
}

let inFlight: Promise<void> | null = null

/** The last step of a bootstrap that succeeded. */
const READY_STEP = 'ready'

export const useStartupStore = defineStore('startup', {
  state: (): StartupState => ({
    status: 'running',
    steps: [],
    error: '',
    forceKilling: false,
    gatewayDown: '',
    reconnecting: false,
  }),

  actions: {
    /** One pass of the gate; a call while a pass is under way joins that pass. */
    run(): Promise<void> {
      if (inFlight) return inFlight
      inFlight = this.runOnce().finally(() => {
        inFlight = null
      })
      return inFlight
    },

    async runOnce() {
      this.status = 'running'
      this.error = ''
      this.steps = []

      let unlisten: Unlisten | null = null
      try {
        unlisten = await listen('bootstrap-progress', (event) => {
          if (isBootstrapProgress(event.payload)) this.steps = mergeProgress(this.steps, event.payload)
        })
      } catch (error) {
        console.warn('[Startup] Failed to listen for bootstrap progress:', error)
      }

      try {
        await bootstrapOpenclaw()
        this.status = 'ready'
      } catch (error) {
        this.error = errorText(error)
        this.status = 'failed'
      } finally {
        await disposeListener('bootstrap-progress', unlisten)
      }
    },

    /**
     * A progress event outside the gate's own bootstrap: the back end announces a gateway that ended without being
     * asked to as a failed step, and a bootstrap started anywhere else (the chat's reconnect, say) that brought
     * the gateway back with its last step "ready". The gateway's state on every screen follows these events.
     */
    noteProgress(progress: BootstrapProgress) {
      if (inFlight || this.reconnecting || this.status !== 'ready') return
      if (progress.status === 'failed') this.gatewayDown = progress.message
      else if (progress.step === READY_STEP && progress.status === 'done') this.gatewayDown = ''
    },

    /** Brings the gateway back behind the open screens: the bootstrap again, without the start-up screen. */
    async reconnect() {
      if (this.reconnecting || inFlight) return
      this.reconnecting = true
      try {
        await bootstrapOpenclaw()
        this.gatewayDown = ''
      } catch (error) {
        this.gatewayDown = cleanErrorText(errorText(error)) || '重连失败'
      } finally {
        this.reconnecting = false
      }
    },

    /** Clears foreign processes from the gateway's port, then runs the gate again. */
    async forceKillAndRetry() {
      if (this.forceKilling) return
      this.forceKilling = true
      try {
        await forceKillOpenclawPortOccupants()
      } catch (error) {
        this.error = errorText(error)
        this.status = 'failed'
        return
      } finally {
        this.forceKilling = false
      }
      await this.run()
    },
  },
})
