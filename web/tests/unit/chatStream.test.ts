import { describe, expect, it } from 'vitest'
import { attachmentPayload, attachmentRefusal, MAX_ATTACHMENT_BYTES } from '../../src/chat/attachments'
import { applyChatEvent, historyMessages, type ChatMessage } from '../../src/chat/stream'

const KEY = 'agent:main:s1'
const delta = (runId: string, text: string, sessionKey: string | undefined = KEY) => ({
  sessionKey,
  runId,
  state: 'delta',
  message: { role: 'assistant', content: [{ type: 'text', text }] },
})

function run(events: object[], start: ChatMessage[] = [], key = KEY, tracked: string | null = null) {
  let messages = start
  const outcomes = []
  for (const e of events) {
    const o = applyChatEvent(messages, e, key, tracked)
    outcomes.push(o)
    if (o.kind === 'applied') messages = o.messages
  }
  return { messages, outcomes }
}

describe('chat events', () => {
  it('deltas replace the blocks of one message; the final ends the run', () => {
    const { messages, outcomes } = run([
      delta('r1', '你'),
      delta('r1', '你好'),
      { sessionKey: KEY, runId: 'r1', state: 'final', message: { role: 'assistant', content: '你好！', timestamp: 1_700_000_000_000 } },
    ])
    expect(messages).toHaveLength(1)
    expect(messages[0]).toMatchObject({ id: 'run-r1', sender: 'bot', blocks: [{ kind: 'text', text: '你好！' }] })
    expect(messages[0].timestamp).toBe(new Date(1_700_000_000_000).toISOString())
    expect(outcomes.map((o) => o.kind === 'applied' && o.ends)).toEqual([false, false, true])
  })

  it('the same blocks twice change nothing the second time', () => {
    const { outcomes } = run([delta('r1', 'a'), delta('r1', 'a')])
    expect(outcomes.map((o) => o.kind === 'applied' && o.changed)).toEqual([true, false])
  })

  it.each([
    ['error', '模型不可用', '模型不可用'],
    ['error', undefined, '请求失败'],
    ['aborted', undefined, '已中止'],
  ])('%s after deltas replaces that message (errorMessage %j)', (state, errorMessage, text) => {
    const { messages, outcomes } = run([delta('r1', 'partial'), { sessionKey: KEY, runId: 'r1', state, errorMessage }])
    expect(messages.filter((m) => m.id === 'run-r1')).toEqual([expect.objectContaining({ blocks: [{ kind: 'text', text }] })])
    expect(messages).toHaveLength(1)
    expect(outcomes[1]).toMatchObject({ kind: 'applied', ends: true })
  })

  it.each([
    ['another session', delta('r1', 'x', 'agent:main:other')],
    ['a missing session key means the main session', { ...delta('r1', 'x'), sessionKey: undefined }],
    ['a final of the user', { sessionKey: KEY, runId: 'r1', state: 'final', message: { role: 'user', content: 'hi' } }],
    ['a final without a message', { sessionKey: KEY, runId: 'r1', state: 'final' }],
    ['a delta without a message', { sessionKey: KEY, runId: 'r1', state: 'delta' }],
  ])('ignores %s', (_name, event) => {
    expect(applyChatEvent([], event, KEY)).toEqual({ kind: 'ignored' })
  })

  it('a message-less final ends the wait only for the tracked follow-up run', () => {
    const followup = 'exec-approval-followup:ab12'
    expect(applyChatEvent([], { sessionKey: KEY, runId: followup, state: 'final' }, KEY, followup)).toMatchObject({ ends: true })
    expect(applyChatEvent([], { sessionKey: KEY, runId: 'r1', state: 'final' }, KEY, 'r1')).toEqual({ kind: 'ignored' })
  })

  it('history keeps messages with blocks, numbered by their place', () => {
    const answer = {
      messages: [
        { role: 'user', content: 'hi', timestamp: 5 },
        { role: 'assistant', content: [] },
        { role: 'assistant', content: [{ type: 'text', text: 'yo' }] },
        { role: 'toolResult', text: 'done' },
      ],
    }
    expect(historyMessages(answer).map((m) => [m.id, m.sender])).toEqual([
      ['history-0', 'user'],
      ['history-2', 'bot'],
      ['history-3', 'bot'],
    ])
    expect(historyMessages({})).toEqual([])
  })
})

describe('attachments', () => {
  it.each([
    [{ type: 'image/png', size: 1000, name: 'a.png' }, null],
    [{ type: 'image/webp', size: MAX_ATTACHMENT_BYTES, name: 'max.webp' }, null],
    [{ type: 'image/png', size: 6 * 1024 * 1024, name: 'big.png' }, 'File too large: big.png (6.0MB, max 5MB)'],
    [{ type: 'image/bmp', size: 10, name: 'a.bmp' }, 'Unsupported file type: image/bmp'],
    [{ type: '', size: 10, name: 'x' }, 'Unsupported file type: '],
  ])('%j → %j', (file, refusal) => {
    expect(attachmentRefusal(file)).toBe(refusal)
  })

  it('sends the data without its prefix', () => {
    expect(attachmentPayload({ mimeType: 'image/png', fileName: 'a.png', dataUrl: 'data:image/png;base64,QUJD' })).toEqual({
      type: 'image',
      mimeType: 'image/png',
      fileName: 'a.png',
      content: 'QUJD',
    })
  })
})
