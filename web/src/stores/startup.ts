// The start-up gate: runs the back end's bootstrap of the local gateway and keeps its progress rows.

import { defineStore } from 'pinia'
import { disposeListener, errorText, invoke, listen, type Unlisten } from '../bridge'
import { isBootstrapProgress, mergeProgress, type BootstrapProgress } from '../startup/gate'

export type BootstrapStatus = 'running' | 'ready' | 'failed'

interface StartupState {
  status: BootstrapStatus
  steps: BootstrapProgress[]
  error: string
  forceKilling: boolean
}

let inFlight: Promise<void> | null = null

export const useStartupStore = defineStore('startup', {
  state: (): StartupState => ({ status: 'running', steps: [], error: '', forceKilling: false }),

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
        await invoke('bootstrap_openclaw')
        this.status = 'ready'
      } catch (error) {
        this.error = errorText(error)
        this.status = 'failed'
      } finally {
        await disposeListener('bootstrap-progress', unlisten)
      }
    },

    /** Clears foreign processes from the gateway's port, then runs the gate again. */
    async forceKillAndRetry() {
      if (this.forceKilling) return
      this.forceKilling = true
      try {
        await invoke('force_kill_openclaw_port_occupants')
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
