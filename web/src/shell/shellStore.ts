// Root state of the logged-in layout: the active tab, the payment dialog and the closing overlay.

import { defineStore } from 'pinia'
import type { TabId } from '../navigation'

export const useShellStore = defineStore('shell', {
  state: () => ({
    activeTab: 'chat' as TabId,
    paymentOpen: false,
    closingOverlay: false,
  }),
  actions: {
    selectTab(tab: TabId) {
      this.activeTab = tab
    },
  },
})
