// Remote worker nodes as the local gateway lists them (one reading of the answer for every screen), and the
// rules of the nodes screen.

import { monthDayClock } from '../../format'

export interface GatewayNode {
  nodeId: string
  displayName?: string
  platform?: string
  version?: string
  coreVersion?: string
  uiVersion?: string
  remoteIp?: string
  deviceFamily?: string
  modelIdentifier?: string
  pathEnv?: string
  caps: string[]
  commands: string[]
  permissions: Record<string, boolean>
  paired?: boolean
  connected?: boolean
  connectedAtMs?: number
}

const TEXT_KEYS = [
  'displayName',
  'platform',
  'version',
  'coreVersion',
  'uiVersion',
  'remoteIp',
  'deviceFamily',
  'modelIdentifier',
  'pathEnv',
] as const

function texts(value: unknown): string[] {
  if (!Array.isArray(value)) return []
  return value.filter((v): v is string => typeof v === 'string').map((v) => v.trim()).filter((v) => v !== '')
}

/**
 * One entry of a `list_openclaw_nodes` answer, or null when it has no usable node id. The id is kept exactly
 * as the gateway reports it (it names the node there); the descriptive texts are trimmed and dropped when blank.
 */
export function normalizeNode(raw: unknown): GatewayNode | null {
  if (raw === null || typeof raw !== 'object') return null
  const r = raw as Record<string, unknown>
  if (typeof r.nodeId !== 'string' || r.nodeId.trim() === '') return null
  const node: GatewayNode = { nodeId: r.nodeId, caps: texts(r.caps), commands: texts(r.commands), permissions: {} }
  for (const key of TEXT_KEYS) {
    const v = r[key]
    if (typeof v === 'string' && v.trim() !== '') node[key] = v.trim()
  }
  if (r.permissions !== null && typeof r.permissions === 'object' && !Array.isArray(r.permissions)) {
    for (const [k, v] of Object.entries(r.permissions as Record<string, unknown>)) {
      if (typeof v === 'boolean') node.permissions[k] = v
    }
  }
  if (typeof r.paired === 'boolean') node.paired = r.paired
  if (typeof r.connected === 'boolean') node.connected = r.connected
  if (typeof r.connectedAtMs === 'number' && Number.isFinite(r.connectedAtMs)) node.connectedAtMs = r.connectedAtMs
  return node
}

/** The nodes of a `list_openclaw_nodes` answer ({ts, nodes}); entries without a usable id are left out. */
export function nodesOf(answer: unknown): GatewayNode[] {
  const list = (answer as { nodes?: unknown } | null)?.nodes
  if (!Array.isArray(list)) return []
  return list.map(normalizeNode).filter((n): n is GatewayNode => n !== null)
}

export const nodeName = (n: GatewayNode) => n.displayName ?? n.nodeId

export function onlineNodes(nodes: readonly GatewayNode[]): GatewayNode[] {
  return nodes.filter((n) => n.connected === true)
}

export function nodeCounts(nodes: readonly GatewayNode[]) {
  return {
    online: onlineNodes(nodes).length,
    registered: nodes.filter((n) => n.paired === true).length,
    commands: nodes.reduce((sum, n) => sum + n.commands.length, 0),
  }
}

/** Up to four chips and the number of the rest. */
export function chips(items: readonly string[], shown = 4): { chips: string[]; more: number } {
  return { chips: items.slice(0, shown), more: Math.max(0, items.length - shown) }
}

/** Month, day, hour and minute with two digits each, as a zh-CN reader expects them. */
export function formatConnectedAt(ms: number | undefined): string {
  if (ms === undefined) return '未连接'
  return monthDayClock(new Date(ms))
}

export const HOURS_ERROR = '有效期小时数必须是大于等于 0 的整数'

/** The hours field: blank means no expiry; otherwise a whole number of at least 0. */
export function parseExpiryHours(raw: string): { ok: true; hours: number | null } | { ok: false; error: string } {
  const text = raw.trim()
  if (text === '') return { ok: true, hours: null }
  if (!/^\d+$/.test(text)) return { ok: false, error: HOURS_ERROR }
  const hours = Number(text)
  if (!Number.isSafeInteger(hours)) return { ok: false, error: HOURS_ERROR }
  return { ok: true, hours }
}

export interface WorkerToken {
  id?: unknown
  secret?: string
  bridge_device_id?: unknown
  expires_at?: string | null
}
