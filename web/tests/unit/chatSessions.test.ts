import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { shownKind, type ChatBlock } from '../../src/features/chat/content'
import { isUntouchedSession, sessionPreview, sessionTitle, type SessionEntry } from '../../src/features/chat/sessionFormat'
import { useApprovalStore } from '../../src/features/chat/approvals'
import { useChatSessionStore } from '../../src/features/chat/chatSessions'
import { stubHost, stubMemoryStorage, type Invocation } from './fakeHost'

let invoked: Invocation[]
let answers: Record<string, unknown>

beforeEach(() => {
  answers = {}
  stubMemoryStorage()
  invoked = stubHost((cmd) => answers[cmd] ?? null)
  vi.spyOn(console, 'error').mockImplementation(() => {})
  setActivePinia(createPinia())
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('session titles and previews', () => {
  it.each([
    ['the gateway time stamp before the first message', { key: 'k', derivedTitle: '[Thu 2026-12-17 15:23 UTC] 帮我整理桌面' }, '帮我整理桌面'],
    ['a long first message, cut', { key: 'k', derivedTitle: '[Thu 2026-12-17 15:23 UTC] 一二三四五六七八九十一二三四五六七八九十' }, '一二三四五六七八九十一二三四五六七八...'],
    ['a bracket that is no time stamp', { key: 'k', derivedTitle: '[草稿] 计划' }, '[草稿] 计划'],
    ['the prompt the gateway wrote after an approval', { key: 'k', derivedTitle: 'An async command the user already approved has completed.', label: '我的会话' }, '我的会话'],
  ])('%s', (_name, entry, title) => {
    expect(sessionTitle(entry as SessionEntry)).toBe(title)
  })

  it.each([
    ['[Thu 2026-12-17 15:23 UTC] 最后一句', '最后一句'],
    ['[Thu 2026-12-17 15:23 UTC] An async command did not run.', '点击恢复该对话上下文'],
    ['', '点击恢复该对话上下文'],
  ])('preview %j → %j', (lastMessagePreview, preview) => {
    expect(sessionPreview({ key: 'k', lastMessagePreview })).toBe(preview)
  })

  it.each([
    [{ key: 'agent:main:main', sessionId: '846a33c1-0000-4000-8000-000000000000', derivedTitle: '846a33c1 (2026-12-17)' }, true],
    [{ key: 'agent:main:main', sessionId: '846a33c1-0000-4000-8000-000000000000', derivedTitle: '846a33c1' }, true],
    [{ key: 'k', sessionId: '846a33c1-0000-4000-8000-000000000000', derivedTitle: '846a33c1 (2026-12-17)', lastMessagePreview: '嗨' }, false],
    [{ key: 'k', sessionId: '846a33c1-0000-4000-8000-000000000000', derivedTitle: '你好' }, false],
    [{ key: 'k', derivedTitle: '846a33c1 (2026-12-17)' }, false],
  ])('untouched %j → %s', (entry, untouched) => {
    expect(isUntouchedSession(entry as SessionEntry)).toBe(untouched)
  })

  it('a new user sees no session the gateway made for itself', async () => {
    answers.list_chat_sessions = {
      sessions: [
        { key: 'agent:main:main', sessionId: '846a33c1-0000-4000-8000-000000000000', derivedTitle: '846a33c1 (2026-12-17)' },
        { key: 'agent:main:s1', sessionId: '12345678-0000', derivedTitle: '你好' },
      ],
    }
    const store = useChatSessionStore()
    await store.fetchSessions()
    expect(store.sessions.map((s) => s.key)).toEqual(['agent:main:s1'])
    expect(invoked).toEqual([{ cmd: 'list_chat_sessions', args: { limit: 50 } }])
  })
})

describe('how a block is shown', () => {
  it.each<[ChatBlock, string]>([
    [{ kind: 'image', source: 'https://cdn.example/a.png' }, 'file'],
    [{ kind: 'audio', source: 'HTTP://cdn.example/a.mp3' }, 'file'],
    [{ kind: 'video', source: 'https://cdn.example/a.mp4' }, 'file'],
    [{ kind: 'image', source: 'data:image/png;base64,AAAA' }, 'image'],
    [{ kind: 'image', source: '/home/u/a.png' }, 'image'],
    [{ kind: 'audio', source: 'asset://localhost/a.mp3' }, 'audio'],
    [{ kind: 'file', source: 'https://cdn.example/a.zip' }, 'file'],
    [{ kind: 'text', text: 'https://cdn.example/a.png' }, 'text'],
  ])('%j → %s', (block, kind) => {
    expect(shownKind(block)).toBe(kind)
  })
})

describe('the follow-up after "always allow"', () => {
  it('is sent 3.5 s later by the store, whatever screen is shown, and ends with its run', async () => {
    vi.useFakeTimers()
    const store = useApprovalStore()
    store.scheduleFollowup('ab12', 'agent:main:s1')
    expect(store.followups.ab12).toMatchObject({ phase: 'waiting' })
    vi.advanceTimersByTime(3_499)
    expect(invoked).toEqual([])
    vi.advanceTimersByTime(1)
    expect(invoked).toEqual([{ cmd: 'send_chat_ws', args: { message: '继续', sessionKey: 'agent:main:s1' } }])
    expect(store.lastSent).toMatchObject({ approvalId: 'ab12', sessionKey: 'agent:main:s1' })
    store.settleFollowups('agent:main:other')
    expect(store.followups.ab12).toMatchObject({ phase: 'sent' })
    store.settleFollowups('agent:main:s1')
    expect(store.followups).toEqual({})
  })
})
