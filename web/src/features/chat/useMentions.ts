// The "@" mentions of the chat input: the token being typed, the popup of matching online nodes
// with its keyboard, and the chosen node's chip (which goes when that node goes offline).

import { computed, nextTick, ref, watch, type Ref } from 'vue'
import type { GatewayNode } from '../nodes/nodes'
import { detectMention, mentionCandidates, mentionTextOf, removeToken, type MentionToken, type SelectedNode } from './nodes'

export interface MentionSources {
  enabled: boolean
  input: Ref<string>
  inputEl: Ref<HTMLTextAreaElement | null>
  nodes: Ref<GatewayNode[]>
  online: Ref<GatewayNode[]>
  connected: Ref<boolean>
}

export function useMentions({ enabled, input, inputEl, nodes, online, connected }: MentionSources) {
  const caret = ref(0)
  const selectedNode = ref<SelectedNode | null>(null)
  const dismissedToken = ref<string | null>(null)
  const highlight = ref(0)

  const token = computed<MentionToken | null>(() => (enabled ? detectMention(input.value, caret.value) : null))
  const tokenId = computed(() => (token.value ? `${token.value.start}:${input.value.slice(token.value.start, token.value.end)}` : null))
  const popupOpen = computed(() => token.value !== null && tokenId.value !== dismissedToken.value)
  const candidates = computed(() => (token.value ? mentionCandidates(nodes.value, token.value.query) : []))
  const candidateListActive = computed(() => popupOpen.value && connected.value && candidates.value.length > 0)

  watch(candidates, () => {
    highlight.value = 0
  })

  watch(online, (list) => {
    if (selectedNode.value && !list.some((n) => n.nodeId === selectedNode.value?.nodeId)) selectedNode.value = null
  })

  function syncCaret() {
    const el = inputEl.value
    if (el) caret.value = el.selectionStart ?? input.value.length
  }

  function chooseNode(node: GatewayNode) {
    const t = token.value
    if (!t) return
    const joined = removeToken(input.value, t)
    input.value = joined.text
    caret.value = joined.caret
    selectedNode.value = { nodeId: node.nodeId, mentionText: mentionTextOf(node) }
    void nextTick(() => {
      const el = inputEl.value
      if (el) {
        el.focus()
        el.setSelectionRange(joined.caret, joined.caret)
      }
    })
  }

  // The keys the popup and the chip take: true when the key was theirs.
  function handleKey(event: KeyboardEvent): boolean {
    if (popupOpen.value) {
      if (event.key === 'Escape') {
        event.preventDefault()
        dismissedToken.value = tokenId.value
        return true
      }
      if (candidateListActive.value) {
        const count = candidates.value.length
        if (event.key === 'ArrowDown') {
          event.preventDefault()
          highlight.value = (highlight.value + 1) % count
          return true
        }
        if (event.key === 'ArrowUp') {
          event.preventDefault()
          highlight.value = (highlight.value - 1 + count) % count
          return true
        }
        if (event.key === 'Enter' && !event.shiftKey) {
          event.preventDefault()
          chooseNode(candidates.value[highlight.value])
          return true
        }
      }
    }
    if (event.key === 'Backspace' && input.value === '' && selectedNode.value) {
      selectedNode.value = null
      return true
    }
    return false
  }

  // The input was emptied: for another session everything goes; a sent message keeps the popup
  // the user closed closed, and its node stays chosen for the next message.
  function reset(next: SelectedNode | null = null, forgetDismissed = true) {
    caret.value = 0
    if (forgetDismissed) dismissedToken.value = null
    selectedNode.value = next
  }

  return { selectedNode, highlight, popupOpen, candidates, syncCaret, chooseNode, handleKey, reset }
}
