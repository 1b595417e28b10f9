import { describe, expect, it } from 'vitest'
import {
  attachmentPayload,
  attachmentRefusal,
  MAX_ATTACHMENT_BYTES,
  sendRefusal,
  TOO_LARGE_FOR_ONE_MESSAGE,
} from '../../src/features/chat/attachments'
import {
  applyChatEvent,
  historyMessages,
  mergeReloadedHistory,
  SANDBOX_MISSING_TEXT,
  type ChatMessage,
} from '../../src/features/chat/stream'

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

  it('a reply that gets more words after a newer user message moves below it; other changes leave it in place', () => {
    const user = (id: string, text: string): ChatMessage => ({ id, blocks: [{ kind: 'text', text }], sender: 'user', timestamp: 'T' })
    const start = run([delta('r1', '第一段')], [user('u1', '写诗')]).messages
    const folded = [...start, user('u2', '再写一段'), user('u3', '还有')]
    const order = (ms: ChatMessage[]) => ms.map((m) => m.id)
    // No new words: it stays above.
    expect(order(run([delta('r1', '第一段')], folded).messages)).toEqual(['u1', 'run-r1', 'u2', 'u3'])
    expect(order(run([{ sessionKey: KEY, runId: 'r1', state: 'aborted' }], folded).messages)).toEqual(['u1', 'run-r1', 'u2', 'u3'])
    // More words: right below the newest user message; a reply of a later run stays below it.
    const moved = run([delta('r1', '第一段。第二段')], [...folded, { id: 'run-r2', blocks: [], sender: 'bot', timestamp: 'T' }])
    expect(order(moved.messages)).toEqual(['u1', 'u2', 'u3', 'run-r1', 'run-r2'])
    expect(moved.messages[3].blocks).toEqual([{ kind: 'text', text: '第一段。第二段' }])
    expect(order(folded)).toEqual(['u1', 'run-r1', 'u2', 'u3'])
  })

  it('the same blocks twice change nothing the second time', () => {
    const { outcomes } = run([delta('r1', 'a'), delta('r1', 'a')])
    expect(outcomes.map((o) => o.kind === 'applied' && o.changed)).toEqual([true, false])
  })

  it.each([
    ['error', '模型不可用', '模型不可用'],
    ['error', undefined, '请求失败'],
    ['aborted', undefined, '已中止'],
    ['error', 'OpenClaw WebSocket connection closed', 'OpenClaw WebSocket connection closed'],
    ['error', 'Sandbox mode requires Docker, but the "docker" command was not found in PATH.', SANDBOX_MISSING_TEXT],
    ['error', 'Sandbox mode requires Docker, but the Docker daemon is not available.', SANDBOX_MISSING_TEXT],
  ])('%s after deltas keeps what was said and shows how it ended (errorMessage %j)', (state, errorMessage, text) => {
    const { messages, outcomes } = run([delta('r1', 'partial'), { sessionKey: KEY, runId: 'r1', state, errorMessage }])
    expect(messages).toEqual([expect.objectContaining({ id: 'run-r1', blocks: [{ kind: 'text', text: 'partial' }], notice: text })])
    expect(outcomes[1]).toMatchObject({ kind: 'applied', ends: true })
  })

  it('an ending without earlier deltas shows the text it carries, or only how it ended', () => {
    const aborted = { sessionKey: KEY, runId: 'r1', state: 'aborted', message: { role: 'assistant', content: [{ type: 'text', text: '写到一半' }] } }
    expect(run([aborted]).messages).toEqual([expect.objectContaining({ blocks: [{ kind: 'text', text: '写到一半' }], notice: '已中止' })])
    const failed = { sessionKey: KEY, runId: 'r2', state: 'error', errorMessage: 'LLM request failed: network connection error.' }
    expect(run([failed]).messages).toEqual([
      expect.objectContaining({ id: 'run-r2', blocks: [], notice: 'LLM request failed: network connection error.' }),
    ])
  })

  it('a second report of the same ending changes nothing; a reply that goes on loses the failure', () => {
    const error = { sessionKey: KEY, runId: 'r1', state: 'error', errorMessage: 'connection closed' }
    const { messages, outcomes } = run([delta('r1', 'a'), error, error])
    expect(outcomes[2]).toMatchObject({ kind: 'applied', changed: false, ends: true })
    const resumed = run([delta('r1', 'ab')], messages).messages
    expect(resumed).toHaveLength(1)
    expect(resumed[0].notice).toBeUndefined()
    expect(resumed[0].blocks).toEqual([{ kind: 'text', text: 'ab' }])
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

  it("history drops the gateway's time stamp from the user's text, and nothing from replies", () => {
    const answer = {
      messages: [
        { role: 'user', content: '[Thu 2026-12-17 15:23 UTC] 帮我看看日志' },
        { role: 'user', content: [{ type: 'text', text: '[Fri 2026-12-18 09:05 GMT+8] 第二条' }, { type: 'image', url: 'a.png' }] },
        { role: 'assistant', content: '[Thu 2026-12-17 15:23 UTC] 原样' },
        { role: 'user', content: '[备注] 不是时间' },
      ],
    }
    expect(historyMessages(answer).map((m) => m.blocks[0])).toEqual([
      { kind: 'text', text: '帮我看看日志' },
      { kind: 'text', text: '第二条' },
      { kind: 'text', text: '[Thu 2026-12-17 15:23 UTC] 原样' },
      { kind: 'text', text: '[备注] 不是时间' },
    ])
  })

  it.each([
    ['the prompt after an approved command', '[Thu 2026-12-17 15:23 UTC] An async command the user already approved has completed.\nDo not run the command again.'],
    ['the prompt after a denied command', 'An async command did not run.\nDo not run the command again.'],
    ['the resume prompt after a restart', '[System] Your previous turn was interrupted by a gateway restart while OpenClaw was waiting on tool/model work.'],
    ['a message from another session', '[Inter-session message] sourceSession=agent:main:x isUser=false'],
  ])('history leaves out %s', (_name, text) => {
    const answer = { messages: [{ role: 'user', content: [{ type: 'text', text }] }, { role: 'assistant', content: '好的' }] }
    expect(historyMessages(answer).map((m) => m.sender)).toEqual(['bot'])
  })

  it('history leaves out user-role messages the gateway marks as not the user\'s', () => {
    const answer = {
      messages: [
        { role: 'user', content: 'routed', provenance: { kind: 'inter_session' } },
        { role: 'user', content: 'system', provenance: { kind: 'internal_system' } },
        { role: 'user', content: 'mine', provenance: { kind: 'external_user' } },
      ],
    }
    expect(historyMessages(answer).map((m) => m.blocks)).toEqual([[{ kind: 'text', text: 'mine' }]])
  })
})

describe('reloading the history of the shown session', () => {
  const user = (id: string, text: string, status?: ChatMessage['status']): ChatMessage => ({
    id,
    blocks: [{ kind: 'text', text }],
    sender: 'user',
    timestamp: 't',
    ...(status ? { status } : {}),
  })
  const bot = (id: string, text: string | null, notice?: string): ChatMessage => ({
    id,
    blocks: text === null ? [] : [{ kind: 'text', text }],
    sender: 'bot',
    timestamp: 't',
    ...(notice ? { notice } : {}),
  })
  const history = [user('history-0', '你好'), bot('history-1', '你好！')]

  it.each([
    ['a message the gateway recorded is not shown twice', [user('100', '你好')], []],
    ['a failed send stays', [user('100', '发不出去', 'error')], ['100']],
    ['a sent message the gateway has no record of stays', [user('100', '跑不起来', 'sent')], ['100']],
    ['a failure that said nothing else stays', [user('100', '跑不起来'), bot('run-r1', null, '模型不可用')], ['100', 'run-r1']],
    ['a reply is taken from the history', [bot('run-r1', '你好！')], []],
    ['the node mention is matched without its tag', [user('100', '@【build-box】 你好')], []],
    ['the same words twice: the second stays', [user('100', '你好'), user('101', '你好')], ['101']],
    ['loaded messages are not carried', [user('history-7', '旧的'), bot('welcome', '欢迎')], []],
  ])('%s', (_name, shown, kept) => {
    const merged = mergeReloadedHistory(history, shown)
    expect(merged.slice(0, 2)).toEqual(history)
    expect(merged.slice(2).map((m) => m.id)).toEqual(kept)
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

  it.each([
    [3, 0, null],
    [4, 0, TOO_LARGE_FOR_ONE_MESSAGE],
    [3, 5 * 1024 * 1024, TOO_LARGE_FOR_ONE_MESSAGE],
  ])('%i images of 5 MiB with %i bytes of text: %j', (count, textBytes, refusal) => {
    const image = { mimeType: 'image/png', fileName: 'p.png', dataUrl: `data:image/png;base64,${'A'.repeat(Math.ceil(MAX_ATTACHMENT_BYTES / 3) * 4)}` }
    expect(sendRefusal('x'.repeat(textBytes), Array(count).fill(image))).toBe(refusal)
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
