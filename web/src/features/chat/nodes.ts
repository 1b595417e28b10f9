// Mentions of worker nodes in the chat input ("@【name】") and the preparation of a message aimed at a node.

import { nodeName, onlineNodes, type GatewayNode } from '../nodes/nodes'

export interface SelectedNode {
  nodeId: string
  mentionText: string
}

const collapse = (text: string) => text.replace(/\s+/gu, ' ').trim()

export function mentionTextOf(node: GatewayNode): string {
  const name = collapse(nodeName(node).replace(/[【】]/gu, ' '))
  return `@【${name === '' ? node.nodeId : name}】`
}

// ---- detection in the input ----

const DELIMITERS = new Set(Array.from('@,，.。!！?？;；:：“”"\'`()（）[]{}<>《》【】'))
const isDelimiter = (ch: string) => /\s/u.test(ch) || DELIMITERS.has(ch)

export interface MentionToken {
  start: number // index of the "@"
  end: number // index after the token
  query: string
}

/** The mention token around the caret: an "@" at the start or after a delimiter, running to the next delimiter. */
export function detectMention(text: string, caret: number): MentionToken | null {
  for (let at = Math.min(caret, text.length) - 1; at >= 0; at--) {
    if (text[at] !== '@') continue
    if (at > 0 && !isDelimiter(text[at - 1])) continue
    let end = at + 1
    while (end < text.length && !isDelimiter(text[end])) end++
    if (caret <= at || caret > end) return null
    const token = text.slice(at, end)
    if (token.includes('【') || token.includes('】')) return null
    return { start: at, end, query: text.slice(at + 1, caret) }
  }
  return null
}

export const MAX_CANDIDATES = 8

export function mentionCandidates(nodes: readonly GatewayNode[], query: string): GatewayNode[] {
  const q = query.trim().toLowerCase()
  return onlineNodes(nodes)
    .filter((n) => q === '' || nodeName(n).toLowerCase().includes(q) || n.nodeId.toLowerCase().includes(q))
    .slice(0, MAX_CANDIDATES)
}

/** The input without the token; one blank joins the two parts when neither touches white space. */
export function removeToken(text: string, token: MentionToken): { text: string; caret: number } {
  const before = text.slice(0, token.start)
  const after = text.slice(token.end)
  const needsBlank = before !== '' && after !== '' && !/\s$/u.test(before) && !/^\s/u.test(after)
  const joined = before + (needsBlank ? ' ' : '') + after
  return { text: joined, caret: before.length + (needsBlank ? 1 : 0) }
}

// ---- preparing a message ----

const CONTEXT_INSTRUCTION =
  'For this turn, shell/filesystem/path questions target the selected remote node environment. Use the remote node instead of the local gateway host, and do not assume local macOS /Users/... paths unless the user explicitly asks about the main machine.'

function contextValue(value: string): string {
  return collapse(value.replace(/[\\"]/gu, (c) => `\\${c}`).replace(/\]/gu, ' '))
}

export function nodeContextLine(node: GatewayNode): string {
  return [
    '[[BELQO_REMOTE_NODE_CONTEXT',
    `node="${contextValue(nodeName(node))}"`,
    `nodeId="${contextValue(node.nodeId)}"`,
    `platform="${contextValue((node.platform ?? 'unknown').toLowerCase())}"`,
    `instruction="${CONTEXT_INSTRUCTION}"`,
    ']]',
  ].join(' ')
}

export interface PreparedMessage {
  message: string
  target: GatewayNode | null
  unresolved: string[]
}

const MENTION = /@【([^】]*)】/gu

function normalizeMention(text: string): string {
  return collapse(text.replace(/[【】]/gu, ' ')).toLowerCase()
}

export function prepareMessage(input: string, nodes: readonly GatewayNode[], selectedNodeId: string | null): PreparedMessage {
  const online = onlineNodes(nodes)
  const selected = selectedNodeId ? (online.find((n) => n.nodeId === selectedNodeId) ?? null) : null
  if (input === '') return { message: '', target: selected, unresolved: [] }
  const text = collapse(input.replace(MENTION, ' '))
  if (/(^|\s)\/exec($|\s|:)/u.test(text)) return { message: text, target: selected, unresolved: [] }

  const mentions = Array.from(input.matchAll(MENTION), (m) => m[1])
  const unresolved: string[] = []
  let picked: GatewayNode | null = null
  for (let i = mentions.length - 1; i >= 0 && !picked; i--) {
    const wanted = normalizeMention(mentions[i])
    if (wanted === '') continue
    picked = online.find((n) => n.nodeId.trim().toLowerCase() === wanted) ?? null
    if (!picked) {
      const byName = online.filter((n) => normalizeMention(nodeName(n)) === wanted)
      if (byName.length === 1) picked = byName[0]
    }
    if (!picked) unresolved.unshift(mentions[i])
  }
  const target = picked ?? selected
  if (target) return { message: text === '' ? '' : `${nodeContextLine(target)}\n${text}`, target, unresolved }
  return { message: text === '' ? input : text, target: null, unresolved }
}
