import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { computed, effectScope, ref } from 'vue'
import { useApprovalStore, type ApprovalDecision, type ApprovalRequest } from '../../src/features/chat/approvals'
import type { Attachment } from '../../src/features/chat/attachments'
import { useChatSessionStore } from '../../src/features/chat/chatSessions'
import type { SelectedNode } from '../../src/features/chat/nodes'
import { PLACEHOLDER_SESSION_KEY } from '../../src/features/chat/sessionFormat'
import { followupRunId, type ChatMessage } from '../../src/features/chat/stream'
import { useChatHistory } from '../../src/features/chat/useChatHistory'
import { useChatRun } from '../../src/features/chat/useChatRun'
import type { GatewayNode } from '../../src/features/nodes/nodes'
import { deferred, stubHost, stubMemoryStorage, type Invocation } from './fakeHost'

const KEY = 'agent:main:s1'
const OTHER = 'agent:main:s2'

// The back end as the chat calls it: every command is recorded; an answer is a value, or a function
// of the arguments that may return a promise (to answer later, or to fail).
let calls: Invocation[]
let answers: Record<string, unknown>

function callsOf(cmd: string) {
  return calls.filter((c) => c.cmd === cmd).map((c) => c.args)
}


/** Lets every answered command and queued watcher run. */
async function settle() {
  for (let i = 0; i < 50; i += 1) await Promise.resolve()
}

beforeEach(() => {
  vi.useFakeTimers({ now: new Date('2026-03-01T10:00:00Z') })
  answers = { list_chat_sessions: { sessions: [] }, get_chat_history: { messages: [] } }
  stubMemoryStorage()
  calls = stubHost((cmd, args) => {
    const answer = answers[cmd]
    return typeof answer === 'function' ? answer(args) : (answer ?? null)
  })
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'log').mockImplementation(() => {})
  setActivePinia(createPinia())
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

/** The chat screen's run and history, wired as the screen wires them, on session `startKey`. */
function openChat(startKey = KEY) {
  const sessions = useChatSessionStore()
  sessions.setCurrentSessionKey(startKey)
  const currentKey = computed(() => sessions.currentSessionKey)
  const messages = ref<ChatMessage[]>([])
  const input = ref('')
  const attachments = ref<Attachment[]>([])
  const nodes = ref<GatewayNode[]>([])
  const selectedNode = ref<SelectedNode | null>(null)
  const scope = effectScope()
  const parts = scope.run(() => {
    const history = useChatHistory({ messages, currentKey })
    const run = useChatRun({ messages, currentKey, history, input, attachments, nodes, selectedNode, resetMentions: () => {} })
    return { history, run }
  })!
  const { history, run } = parts
  return {
    ...run,
    history,
    scope,
    sessions,
    messages,
    input,
    /** Types `text` and sends it; resolves when the send has finished. */
    say(text: string) {
      input.value = text
      return run.send()
    },
    /** One "openclaw-chat-event" of the shown session (or of the one the payload names). */
    event(payload: Record<string, unknown>) {
      run.onChatEvent({ event: 'chat', payload: { sessionKey: currentKey.value, ...payload } })
    },
    statusOf(text: string) {
      return messages.value.find((m) => m.sender === 'user' && m.blocks.some((b) => b.kind === 'text' && b.text === text))?.status
    },
    texts() {
      return messages.value.map((m) => m.blocks.map((b) => (b.kind === 'text' ? b.text : b.kind)).join(''))
    },
  }
}

const delta = (runId: string, text: string) => ({ runId, state: 'delta', message: { role: 'assistant', content: text } })
const final = (runId: string, text: string) => ({ runId, state: 'final', message: { role: 'assistant', content: text } })

describe('a stop pressed before the send has answered its run id', () => {
  it.each([
    ['the send answers the id', null],
    ['the first chat event of the session names it', delta('r1', '好的')],
  ])('aborts that run once, when %s', async (_name, firstEvent) => {
    const answer = deferred()
    answers.send_to_openclaw = () => answer.promise
    const chat = openChat()
    const sent = chat.say('列出文件')
    await settle()
    chat.stop()
    expect(callsOf('abort_chat')).toEqual([])

    if (firstEvent) {
      chat.event(firstEvent)
      await settle()
      expect(callsOf('abort_chat')).toEqual([{ runId: 'r1', sessionKey: KEY }])
    }
    // The send's answer, whenever it comes, aborts nothing more.
    answer.resolve('r1')
    await sent
    await settle()
    expect(callsOf('abort_chat')).toEqual([{ runId: 'r1', sessionKey: KEY }])
  })

  it('a run of another session is not taken for ours', async () => {
    const answer = deferred()
    answers.send_to_openclaw = () => answer.promise
    const chat = openChat()
    const sent = chat.say('列出文件')
    await settle()
    chat.stop()
    chat.event({ ...delta('theirs', '别的会话'), sessionKey: OTHER })
    await settle()
    expect(callsOf('abort_chat')).toEqual([])

    answer.resolve('r1')
    await sent
    await settle()
    expect(callsOf('abort_chat')).toEqual([{ runId: 'r1', sessionKey: KEY }])
  })

  it('a stop left from a run that ended does not abort the next run', async () => {
    const first = deferred()
    answers.send_to_openclaw = () => first.promise
    const chat = openChat()
    const sent = chat.say('第一条')
    await settle()
    chat.stop()
    chat.event(final('r1', '完成'))
    first.resolve('r1')
    await sent
    expect(chat.running.value).toBe(false)

    answers.send_to_openclaw = 'r2'
    await chat.say('第二条')
    await settle()
    expect(chat.running.value).toBe(true)
    expect(callsOf('abort_chat')).toEqual([])
  })
})

describe('the 30 s fallback', () => {
  it('ends the run and reloads the history only after 30 s without an event', async () => {
    answers.send_to_openclaw = 'r1'
    const chat = openChat()
    await chat.say('你好')
    const loadsBefore = callsOf('get_chat_history').length

    await vi.advanceTimersByTimeAsync(29_999)
    expect(chat.running.value).toBe(true)
    expect(callsOf('get_chat_history')).toHaveLength(loadsBefore)

    await vi.advanceTimersByTimeAsync(1)
    expect(chat.running.value).toBe(false)
    expect(callsOf('get_chat_history').slice(loadsBefore)).toEqual([{ limit: 100, sessionKey: KEY }])
  })

  it.each([
    ['a delta of the run', true, delta('r1', '正在')],
    ['a message-less event of the session', true, { runId: 'r1', state: 'delta' }],
    ['an event of another session', false, { ...delta('theirs', '别处'), sessionKey: OTHER }],
  ])('%s restarts the wait: %s', async (_name, restarts, payload) => {
    answers.send_to_openclaw = 'r1'
    const chat = openChat()
    await chat.say('你好')

    await vi.advanceTimersByTimeAsync(20_000)
    chat.event(payload)
    await vi.advanceTimersByTimeAsync(29_999)
    expect(chat.running.value).toBe(restarts)
    await vi.advanceTimersByTimeAsync(1)
    expect(chat.running.value).toBe(false)
  })

  it('of a session left behind reloads nothing', async () => {
    answers.send_to_openclaw = 'r1'
    const chat = openChat()
    await chat.say('你好')
    chat.sessions.setCurrentSessionKey(OTHER)
    await settle()
    const loadsBefore = callsOf('get_chat_history').length

    await vi.advanceTimersByTimeAsync(30_000)
    expect(callsOf('get_chat_history')).toHaveLength(loadsBefore)
  })
})

describe('a send', () => {
  it('answered with no run (a stop word) gives the input back at once and waits for nothing', async () => {
    answers.send_to_openclaw = null
    const chat = openChat()
    await chat.say('/stop')
    expect(chat.running.value).toBe(false)
    expect(chat.statusOf('/stop')).toBe('sent')

    await vi.advanceTimersByTimeAsync(30_000)
    expect(callsOf('get_chat_history')).toEqual([])
  })

  it.each([
    ['the gateway refuses the message', KEY, 'send_to_openclaw'],
    ['the node target cannot be set', KEY, 'set_chat_exec_target'],
    ['no session can be made for the first message', PLACEHOLDER_SESSION_KEY, 'create_chat_session'],
  ])('marks the message failed and ends the run when %s', async (_name, startKey, failing) => {
    answers.send_to_openclaw = 'r1'
    answers.create_chat_session = { key: 'agent:main:new' }
    answers[failing] = () => Promise.reject(new Error('connection closed'))
    const chat = openChat(startKey)
    await chat.say('你好')
    expect(chat.statusOf('你好')).toBe('error')
    expect(chat.running.value).toBe(false)
  })

  it('marks only its own message when two sends fall in the same millisecond', async () => {
    answers.send_to_openclaw = null
    const chat = openChat()
    await chat.say('第一条')
    answers.send_to_openclaw = () => Promise.reject(new Error('connection closed'))
    await chat.say('第二条')
    expect(chat.statusOf('第一条')).toBe('sent')
    expect(chat.statusOf('第二条')).toBe('error')
  })

  it('from the new-chat placeholder makes the session and keeps what it shows', async () => {
    answers.create_chat_session = { key: 'agent:main:new' }
    answers.send_to_openclaw = 'r1'
    const chat = openChat(PLACEHOLDER_SESSION_KEY)
    await chat.say('帮我整理桌面')
    await settle()

    expect(chat.sessions.currentSessionKey).toBe('agent:main:new')
    expect(chat.sessions.sessionTitles['agent:main:new']).toBe('帮我整理桌面')
    expect(callsOf('set_chat_exec_target')).toEqual([{ sessionKey: 'agent:main:new', nodeId: null }])
    expect(callsOf('send_to_openclaw')).toEqual([
      { message: '帮我整理桌面', userId: 'user', messageId: String(Date.now()), sessionKey: 'agent:main:new' },
    ])
    // Showing the new session loads nothing over the message, and the run goes on.
    expect(callsOf('get_chat_history')).toEqual([])
    expect(chat.statusOf('帮我整理桌面')).toBe('sent')
    expect(chat.running.value).toBe(true)

    // A later reload of the session keeps the message its history does not hold yet.
    await vi.advanceTimersByTimeAsync(30_000)
    expect(callsOf('get_chat_history')).toEqual([{ limit: 100, sessionKey: 'agent:main:new' }])
    expect(chat.texts()).toEqual(['帮我整理桌面'])
  })
})

describe('approval decisions', () => {
  const approval: ApprovalRequest = { id: 'a1', request: { command: 'ls -la' }, createdAtMs: 1 }

  async function runWaitingForApproval() {
    answers.send_to_openclaw = 'r1'
    const chat = openChat()
    await chat.say('列出文件')
    useApprovalStore().onGatewayEvent({ event: 'exec.approval.requested', payload: approval })
    return chat
  }

  it.each<[ApprovalDecision, boolean]>([
    ['allow-once', true],
    ['allow-always', true],
    ['deny', false],
  ])('%s: the wait moves to the follow-up run: %s', async (decision, approved) => {
    const chat = await runWaitingForApproval()
    await chat.decideFor(approval)(decision)
    expect(callsOf('resolve_exec_approval')).toEqual([{ id: 'a1', decision }])
    expect(chat.approvalCards.value.map((c) => [c.approval.id, c.decision])).toEqual([['a1', decision]])

    // The follow-up run ends with no message of its own.
    chat.event({ runId: followupRunId('a1'), state: 'final' })
    expect(chat.running.value).toBe(!approved)

    await vi.advanceTimersByTimeAsync(3_000)
    expect(callsOf('get_chat_history')).toEqual(approved ? [{ limit: 100, sessionKey: KEY }] : [])
  })

  it('"always allow" waits again for the run of the "继续" sent after it, even with no run going', async () => {
    const chat = await runWaitingForApproval()
    chat.event(final('r1', '需要审批'))
    expect(chat.running.value).toBe(false)

    await chat.decideFor(approval)('allow-always')
    await vi.advanceTimersByTimeAsync(3_500)
    expect(callsOf('send_chat_ws')).toEqual([{ message: '继续', sessionKey: KEY }])
    expect(chat.running.value).toBe(true)

    chat.event({ runId: followupRunId('a1'), state: 'final' })
    expect(chat.running.value).toBe(false)
  })

  it('closing the chat leaves no timer behind', async () => {
    const chat = await runWaitingForApproval()
    await chat.decideFor(approval)('allow-once')
    chat.scope.stop()

    await vi.advanceTimersByTimeAsync(30_000)
    expect(callsOf('get_chat_history')).toEqual([])
    expect(chat.running.value).toBe(true)
  })
})

describe('the history', () => {
  const said = (...texts: string[]) => ({ messages: texts.map((content, i) => ({ role: i % 2 ? 'assistant' : 'user', content })) })

  it('an earlier load that answers late does not replace a later one', async () => {
    const early = deferred()
    answers.get_chat_history = () => early.promise
    const chat = openChat()
    const first = chat.history.loadHistory()
    answers.get_chat_history = said('新的问题', '新的回答')
    await chat.history.loadHistory()
    early.resolve(said('旧的问题'))
    await first
    expect(chat.texts()).toEqual(['新的问题', '新的回答'])
  })

  it('showing another session forgets the run and loads that session', async () => {
    answers.send_to_openclaw = 'r1'
    const chat = openChat()
    await chat.say('你好')
    chat.input.value = '还没发的草稿'
    answers.get_chat_history = said('另一个会话')

    chat.sessions.setCurrentSessionKey(OTHER)
    await settle()
    expect(chat.running.value).toBe(false)
    expect(chat.input.value).toBe('')
    expect(callsOf('get_chat_history')).toEqual([{ limit: 100, sessionKey: OTHER }])
    expect(chat.texts()).toEqual(['另一个会话'])
  })

  it('a failed reload keeps the shown session; a failed first load shows the welcome', async () => {
    answers.get_chat_history = said('你好', '在的')
    const chat = openChat()
    await chat.history.loadHistory()
    answers.get_chat_history = () => Promise.reject(new Error('gateway closed'))
    await chat.history.loadHistory()
    expect(chat.texts()).toEqual(['你好', '在的'])

    chat.sessions.setCurrentSessionKey(OTHER)
    await settle()
    expect(chat.messages.value.map((m) => m.id)).toEqual(['welcome'])
  })
})
