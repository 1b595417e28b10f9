import { describe, expect, it } from 'vitest'
import {
  detectMention,
  mentionCandidates,
  mentionTextOf,
  nodeContextLine,
  prepareMessage,
  removeToken,
} from '../../src/features/chat/nodes'
import { normalizeNode, type GatewayNode } from '../../src/features/nodes/nodes'

const node = (nodeId: string, displayName?: string, extra: Partial<GatewayNode> = {}): GatewayNode => ({
  nodeId,
  displayName,
  caps: [],
  commands: [],
  permissions: {},
  connected: true,
  ...extra,
})

const mac = node('mac-1', 'Office Mac', { platform: 'macOS' })
const linux = node('lin-2', 'Build Box')
const offline = node('off-3', 'Old PC', { connected: false })
const NODES = [mac, linux, offline]

describe('node normalisation', () => {
  it('keeps only usable fields', () => {
    expect(
      normalizeNode({
        nodeId: ' n1 ',
        displayName: '  ',
        platform: ' linux ',
        caps: ['a', ' ', 3, ' b '],
        permissions: { x: true, y: 'yes' },
        connected: 'true',
        connectedAtMs: Number.NaN,
      }),
    ).toEqual({ nodeId: ' n1 ', platform: 'linux', caps: ['a', 'b'], commands: [], permissions: { x: true } })
    expect(normalizeNode({ nodeId: '  ' })).toBeNull()
    expect(normalizeNode('n1')).toBeNull()
    expect(normalizeNode({ nodeId: 'n1', permissions: [true] })?.permissions).toEqual({})
  })

  // The id names the node on the gateway: kept as reported, and only compared trimmed and in lower case.
  it.each([
    ['n1', 'n1'],
    [' n1 ', ' n1 '],
    ['\tN-1', '\tN-1'],
    ['  ', null],
    ['', null],
    [7, null],
    [undefined, null],
  ])('node id %j is kept as %j', (nodeId, kept) => {
    expect(normalizeNode({ nodeId, connected: true })?.nodeId ?? null).toBe(kept)
  })

  it('a mention finds a node by its id trimmed and in lower case, and the message names the node by it', () => {
    const spaced = normalizeNode({ nodeId: ' N1 ', connected: true })!
    const p = prepareMessage('@【n1】 uname', [spaced], null)
    expect(p.target).toBe(spaced)
    expect(p.message).toContain('nodeId="N1"')
  })

  it('mention text replaces the brackets and falls back to the id', () => {
    expect(mentionTextOf(node('n1', ' 【A】  B '))).toBe('@【A B】')
    expect(mentionTextOf(node('n1', '【】'))).toBe('@【n1】')
  })
})

describe('mention detection', () => {
  it.each([
    ['@', 1, ''],
    ['hi @Off', 7, 'Off'],
    ['hi @Office', 5, 'O'],
    ['看，@mac', 6, 'mac'],
    ['mail@host', 9, null], // not after a delimiter
    ['@abc def', 8, null], // caret outside the token
    ['@【Office Mac】', 4, null], // already a mention
  ])('%j at %d → %j', (text, caret, query) => {
    expect(detectMention(text, caret)?.query ?? null).toBe(query)
  })

  it('candidates are online nodes matching name or id, at most eight', () => {
    expect(mentionCandidates(NODES, 'o').map((n) => n.nodeId)).toEqual(['mac-1', 'lin-2'])
    expect(mentionCandidates(NODES, 'LIN').map((n) => n.nodeId)).toEqual(['lin-2'])
    expect(mentionCandidates(NODES, '').length).toBe(2)
    expect(mentionCandidates(Array.from({ length: 12 }, (_, i) => node(`n${i}`)), '').length).toBe(8)
  })

  it.each([
    ['a @mac b', 2, 6, 'a  b', 2], // both parts touch white space: nothing added
    ['a@mac', 1, 5, 'a', 1],
    ['@mac', 0, 4, '', 0],
    ['x @mac,y', 2, 6, 'x ,y', 2],
    ['x,@mac y', 2, 6, 'x, y', 2],
  ])('removing the token of %j', (text, start, end, joined, caret) => {
    expect(removeToken(text, { start, end, query: '' })).toEqual({ text: joined, caret })
  })
})

describe('message preparation', () => {
  it('aims at a mentioned node with the context line', () => {
    const p = prepareMessage('@【Office Mac】 列出 ~/Desktop', NODES, null)
    expect(p.target?.nodeId).toBe('mac-1')
    expect(p.unresolved).toEqual([])
    expect(p.message).toBe(`${nodeContextLine(mac)}\n列出 ~/Desktop`)
    expect(nodeContextLine(mac)).toMatch(/^\[\[BELQO_REMOTE_NODE_CONTEXT node="Office Mac" nodeId="mac-1" platform="macos" instruction="For this turn, /)
  })

  it.each([
    ['two mentions, only the first online: the second is unresolved', '@【Office Mac】 和 @【Ghost】 ls', null, 'mac-1', ['Ghost']],
    ['the last one resolves: earlier ones are not reported', '@【Ghost】 @【lin-2】 ls', null, 'lin-2', []],
    ['an offline node does not resolve', '@【Old PC】 hi', null, null, ['Old PC']],
    ['the selected node is the target without mentions', 'hi', 'lin-2', 'lin-2', []],
    ['a selected node that went offline is dropped', 'hi', 'off-3', null, []],
  ])('%s', (_name, input, selected, target, unresolved) => {
    const p = prepareMessage(input, NODES, selected)
    expect(p.target?.nodeId ?? null).toBe(target)
    expect(p.unresolved).toEqual(unresolved)
  })

  it('/exec goes unchanged to the selected node', () => {
    expect(prepareMessage('/exec: uname -a', NODES, 'mac-1')).toEqual({ message: '/exec: uname -a', target: mac, unresolved: [] })
    expect(prepareMessage('run /exec ls', NODES, null).message).toBe('run /exec ls')
    expect(prepareMessage('/execute', NODES, 'mac-1').message).toMatch(/^\[\[BELQO_REMOTE_NODE_CONTEXT/)
  })

  it('escapes the values of the context line', () => {
    const odd = node('id"1', 'a\\b]c\n  d', { platform: 'Linux' })
    expect(nodeContextLine(odd)).toContain('node="a\\\\b c d" nodeId="id\\"1" platform="linux"')
  })

  it('empty inputs', () => {
    expect(prepareMessage('', NODES, 'mac-1')).toEqual({ message: '', target: mac, unresolved: [] })
    expect(prepareMessage('@【Office Mac】', NODES, null).message).toBe('')
    expect(prepareMessage('@【】', NODES, null)).toEqual({ message: '@【】', target: null, unresolved: [] })
  })
})
