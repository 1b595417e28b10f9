import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { openApp, startStaticServer, waitForLog } from './harness.mjs'

let server
before(async () => {
  server = await startStaticServer()
})
after(() => server.close())

const SESSION = 'agent:main:s1'
const COMMANDS = {
  get_openclaw_ws_status: { ok: { connected: true, error: null } },
  create_chat_session: { ok: { key: SESSION, entry: { label: '新对话' } } },
  get_chat_history: { ok: { messages: [] } },
  send_to_openclaw: { ok: 'r1' },
  send_chat_ws: { ok: 'r2' },
  list_openclaw_nodes: { ok: { nodes: [] } },
}

async function openChat(options = {}) {
  const app = await openApp(server, { loggedIn: true, clock: true, ...options, commands: { ...COMMANDS, ...options.commands } })
  await app.page.getByTestId('chat-screen').waitFor()
  return app
}

const chatEvent = (page, payload) => page.evaluate((p) => window.__fake.emit('openclaw-chat-event', { event: 'chat', payload: p }), payload)
const gatewayEvent = (page, event, payload) =>
  page.evaluate(([e, p]) => window.__fake.emit('openclaw-gateway-event', { event: e, payload: p }), [event, payload])
const delta = (text, runId = 'r1') => ({ sessionKey: SESSION, runId, state: 'delta', message: { role: 'assistant', content: [{ type: 'text', text }] } })
const invoked = async (app, name) => (await app.log()).filter((e) => e.kind === 'invoke' && e.name === name)

async function sendText(app, text) {
  const { page } = app
  await page.getByTestId('chat-input').fill(text)
  await page.getByTestId('chat-input').press('Enter')
  await waitForLog(page, 'invoke', 'send_to_openclaw')
  await page.getByTestId('stop').waitFor()
}

// A message whose run asks to run a command, answered with "始终允许"; the time the request came.
async function allowAlways(app, id, { endRun = false } = {}) {
  const { page } = app
  await sendText(app, '列出文件')
  const now = await page.evaluate(() => Date.now())
  if (endRun) await chatEvent(page, { sessionKey: SESSION, runId: 'r1', state: 'final' }) // the original run ends without a message
  await gatewayEvent(page, 'exec.approval.requested', { id, request: { command: 'ls' }, createdAtMs: now, expiresAtMs: now + 60_000 })
  await page.getByTitle('允许并记住（之后同样命令自动通过）').click()
  return now
}

describe('chat', () => {
  test('a reply that keeps streaming keeps its stop button; 30 s of silence ends the run', async () => {
    const app = await openChat()
    try {
      const { page } = app
      await sendText(app, '写一首长诗')
      const send = (await invoked(app, 'send_to_openclaw'))[0].args
      assert.equal(send.message, '写一首长诗')
      assert.equal(send.sessionKey, SESSION)
      assert.equal('attachments' in send, false)
      assert.deepEqual((await invoked(app, 'set_chat_exec_target'))[0].args, { sessionKey: SESSION, nodeId: null })

      let text = ''
      for (let second = 10; second <= 40; second += 10) {
        await page.clock.runFor(10_000)
        text += `第${second}秒。`
        await chatEvent(page, delta(text))
      }
      await page.clock.runFor(5_000) // 45 s after the send, 5 s after the last event
      await page.getByText(text).waitFor()
      assert.equal(await page.getByTestId('stop').isVisible(), true)
      assert.equal(await page.getByText('Thinking...').isVisible(), true)
      const historyBefore = (await invoked(app, 'get_chat_history')).length

      await page.clock.runFor(25_000) // 30 s of silence
      await page.getByTestId('send').waitFor()
      assert.equal(await page.getByTestId('chat-input').isEnabled(), true)
      assert.ok((await invoked(app, 'get_chat_history')).length > historyBefore, 'the fallback reloads the history')
      assert.ok(app.consoleLines.includes('[chat] fallback: no final event in 30s, reloading history'))
    } finally {
      await app.close()
    }
  })

  test('an error after deltas leaves one message with that id, and stop aborts the known run', async () => {
    const app = await openChat()
    try {
      const { page } = app
      await sendText(app, 'hi')
      await chatEvent(page, delta('部分回复'))
      await page.getByText('部分回复').waitFor()
      await page.getByTestId('stop').click()
      await waitForLog(page, 'invoke', 'abort_chat')
      assert.deepEqual((await invoked(app, 'abort_chat'))[0].args, { runId: 'r1', sessionKey: SESSION })
      await chatEvent(page, { sessionKey: SESSION, runId: 'r1', state: 'error', errorMessage: '上游失败' })
      await page.getByText('上游失败').waitFor()
      assert.equal(await page.locator('[data-message-id="run-r1"]').count(), 1)
      // What the reply said stays, with the failure after it.
      const reply = page.locator('[data-message-id="run-r1"]')
      assert.deepEqual(await reply.locator('.chat-text').allInnerTexts(), ['部分回复', '上游失败'])
      assert.equal(await reply.getByTestId('chat-notice').innerText(), '上游失败')
      await page.getByTestId('send').waitFor()
      // An event of another session changes nothing.
      await chatEvent(page, { ...delta('别处', 'r9'), sessionKey: 'agent:main:other' })
      await page.clock.runFor(200)
      assert.equal(await page.getByText('别处').count(), 0)
    } finally {
      await app.close()
    }
  })

  test('a stop pressed while the send has not answered aborts the run its events name', async () => {
    const app = await openChat({ commands: { send_to_openclaw: { hold: true } } })
    try {
      const { page } = app
      await page.getByTestId('chat-input').fill('hi')
      await page.getByTestId('chat-input').press('Enter')
      await waitForLog(page, 'invoke', 'send_to_openclaw')
      await page.getByTestId('stop').click()
      assert.equal((await invoked(app, 'abort_chat')).length, 0, 'no run id known yet')
      // The run streams before the send has answered.
      await chatEvent(page, delta('部分回复', 'r7'))
      await page.getByText('部分回复').waitFor()
      await waitForLog(page, 'invoke', 'abort_chat')
      assert.deepEqual((await invoked(app, 'abort_chat'))[0].args, { runId: 'r7', sessionKey: SESSION })
      await page.evaluate(() => window.__fake.release('send_to_openclaw', { ok: 'r7' }))
      await chatEvent(page, { sessionKey: SESSION, runId: 'r7', state: 'aborted' })
      await page.getByTestId('send').waitFor()
      // The stop keeps what the reply had said and marks it stopped.
      const reply = page.locator('[data-message-id="run-r7"]')
      assert.equal(await reply.locator('.chat-text').first().innerText(), '部分回复')
      assert.equal(await reply.getByTestId('chat-notice').innerText(), '已中止')
      assert.equal((await invoked(app, 'abort_chat')).length, 1, 'aborted once')
    } finally {
      await app.close()
    }
  })

  test('a message that starts no run (a stop word) gives the input back at once', async () => {
    const app = await openChat({ commands: { send_to_openclaw: { ok: null } } })
    try {
      const { page } = app
      await page.getByTestId('chat-input').fill('停止')
      await page.getByTestId('chat-input').press('Enter')
      await waitForLog(page, 'invoke', 'send_to_openclaw')
      await page.getByTestId('stop').waitFor({ state: 'detached' })
      assert.equal(await page.getByTestId('stop').count(), 0, 'no spinner waits for a run that never streams')
    } finally {
      await app.close()
    }
  })

  test('the three approval buttons send their decisions', async () => {
    const app = await openChat()
    try {
      const { page } = app
      const now = await page.evaluate(() => Date.now())
      const ids = ['a1', 'a2', 'a3']
      for (const [i, id] of ids.entries()) {
        await gatewayEvent(page, 'exec.approval.requested', {
          id,
          request: { command: `cmd-${id}`, commandPreview: '', cwd: '/tmp' },
          createdAtMs: now + i,
          expiresAtMs: now + 60_000,
        })
      }
      const card = (id) => page.locator(`[data-approval-id="${id}"]`)
      await card('a3').waitFor()
      assert.equal(await card('a1').getByText('命令执行确认').count(), 1)
      assert.equal(await card('a1').getByText('cmd-a1').count(), 1)
      await card('a1').getByTitle('拒绝执行').click()
      await card('a1').getByText('已拒绝').waitFor()
      await card('a2').getByTitle('允许并记住（之后同样命令自动通过）').click()
      await card('a2').getByText('已批准，正在执行…').waitFor()
      await card('a3').getByTitle('仅本次允许').click()
      await card('a3').getByText('已批准', { exact: true }).waitFor()
      assert.deepEqual(
        (await invoked(app, 'resolve_exec_approval')).map((e) => e.args),
        [
          { id: 'a1', decision: 'deny' },
          { id: 'a2', decision: 'allow-always' },
          { id: 'a3', decision: 'allow-once' },
        ],
      )
    } finally {
      await app.close()
    }
  })

  test('an approval that runs out shows the timeout; a failed decision shows its text', async () => {
    const app = await openChat({ commands: { resolve_exec_approval: { err: 'gateway said no' } } })
    try {
      const { page } = app
      const now = await page.evaluate(() => Date.now())
      await gatewayEvent(page, 'exec.approval.requested', { id: 'b1', request: { command: 'ls' }, createdAtMs: now, expiresAtMs: now + 1_200 })
      const card = page.locator('[data-approval-id="b1"]')
      await card.getByText('2s').waitFor()
      await card.getByTitle('仅本次允许').click()
      await card.getByText('gateway said no').waitFor()
      assert.equal(await card.getByTitle('仅本次允许').isEnabled(), true)
      await page.clock.runFor(1_000) // 0.2 s left rounds up to 1
      await card.getByText('1s').waitFor()
      await page.clock.runFor(600)
      await card.getByText('审批已超时').waitFor()
    } finally {
      await app.close()
    }
  })

  test('after "always allow" the follow-up run completes and the input comes back', async () => {
    const app = await openChat()
    try {
      const { page } = app
      const now = await allowAlways(app, 'ab12', { endRun: true })
      await waitForLog(page, 'invoke', 'resolve_exec_approval')
      await page.clock.runFor(3_500)
      await waitForLog(page, 'invoke', 'send_chat_ws')
      assert.deepEqual((await invoked(app, 'send_chat_ws'))[0].args, { message: '继续', sessionKey: SESSION })
      assert.equal((await invoked(app, 'get_chat_history')).length, 1, 'the history is reloaded after the decision')
      assert.equal(await page.getByTestId('chat-input').isDisabled(), true)

      const followup = 'exec-approval-followup:ab12'
      await chatEvent(page, delta('file-a', followup))
      await chatEvent(page, { sessionKey: SESSION, runId: followup, state: 'final', message: { role: 'assistant', content: 'file-a file-b', timestamp: now } })
      await page.getByText('file-a file-b').waitFor()
      await page.getByTestId('send').waitFor()
      assert.equal(await page.getByTestId('chat-input').isEnabled(), true)
      // The card's spinner ends with the follow-up run.
      const card = page.locator('[data-approval-id="ab12"]')
      await card.getByText('已批准', { exact: true }).waitFor()
      assert.equal(await card.getByTestId('approval-spinner').count(), 0)
    } finally {
      await app.close()
    }
  })

  test('a reply that goes on after the user wrote again moves below the newer message', async () => {
    // The gateway folds a message sent while a run is under way into that run ("steer"): the run's
    // reply goes on answering it, and reads after it instead of above it.
    const app = await openChat({ commands: { send_to_openclaw: [{ ok: 'r1' }, { ok: 'r2' }] } })
    try {
      const { page } = app
      const order = async () =>
        page.getByTestId('chat-message').evaluateAll((list) => list.map((m) => m.querySelector('.chat-text')?.textContent ?? ''))
      await sendText(app, '写一首长诗')
      await chatEvent(page, delta('第一段'))
      await page.getByText('第一段').waitFor()
      // The page heard the run end (our socket dropped) while the gateway still runs it.
      await chatEvent(page, { sessionKey: SESSION, runId: 'r1', state: 'error', errorMessage: 'OpenClaw WebSocket connection closed' })
      await page.getByTestId('send').waitFor()
      await sendText(app, '再写一段')
      assert.deepEqual((await order()).slice(-3), ['写一首长诗', '第一段', '再写一段'])

      await chatEvent(page, delta('第一段。第二段'))
      await page.getByText('第一段。第二段').waitFor()
      assert.deepEqual((await order()).slice(-3), ['写一首长诗', '再写一段', '第一段。第二段'])
      assert.equal(await page.locator('[data-message-id="run-r1"]').count(), 1)
      assert.equal(await page.getByTestId('chat-notice').count(), 0, 'the reply went on: it did not fail')

      // The same words again (its final) leave it where it is; the run's end gives the input back.
      await chatEvent(page, { sessionKey: SESSION, runId: 'r1', state: 'final', message: { role: 'assistant', content: '第一段。第二段' } })
      await page.getByTestId('send').waitFor()
      assert.deepEqual((await order()).slice(-3), ['写一首长诗', '再写一段', '第一段。第二段'])
    } finally {
      await app.close()
    }
  })

  test('a send shows "发送中..." then "发送失败"; failed and unrecorded messages survive the reload; a late failure still shows', async () => {
    const app = await openChat({
      commands: {
        send_to_openclaw: [{ hold: true }, { ok: 'r1' }],
        get_chat_history: { ok: { messages: [{ role: 'assistant', content: '早先的回复' }] } },
      },
    })
    try {
      const { page } = app
      await page.getByText('你好！我是 Kestrimon，有什么可以帮助你的吗？').waitFor()
      await page.getByTestId('chat-input').fill('第一条')
      await page.getByTestId('chat-input').press('Enter')
      await waitForLog(page, 'invoke', 'send_to_openclaw')
      const first = page.getByTestId('chat-message').filter({ hasText: '第一条' })
      await first.getByText('发送中...').waitFor()
      const args = (await invoked(app, 'send_to_openclaw'))[0].args
      assert.equal(args.userId, '测试用户')
      assert.equal(args.messageId, await first.getAttribute('data-message-id'))
      await page.evaluate(() => window.__fake.release('send_to_openclaw', { err: 'OpenClaw not connected' }))
      await first.getByText('发送失败').waitFor()

      await sendText(app, '第二条')
      // The gateway never answers the run; the fallback reloads a history that holds neither message.
      await page.clock.runFor(30_000)
      await page.getByTestId('send').waitFor()
      await page.getByText('早先的回复').waitFor()
      assert.deepEqual((await invoked(app, 'get_chat_history')).at(-1).args, { limit: 100, sessionKey: SESSION })
      assert.equal(await first.getByText('发送失败').count(), 1, 'the failed message keeps its text and mark')
      assert.equal(await page.getByTestId('chat-message').filter({ hasText: '第二条' }).count(), 1)

      // The run's failure arrives after the fallback ended the wait: it is still shown, in Chinese
      // when it is the missing sandbox runtime.
      await chatEvent(page, {
        sessionKey: SESSION,
        runId: 'r1',
        state: 'error',
        errorMessage: 'Sandbox mode requires Docker, but the "docker" command was not found in PATH.',
      })
      await page.getByTestId('chat-notice').filter({ hasText: '隔离保护（沙箱）需要 Docker 容器运行时' }).waitFor()
      assert.equal(await page.getByText('Sandbox mode requires Docker').count(), 0)
    } finally {
      await app.close()
    }
  })

  test('pictures, sounds and films from the web are file buttons that open the browser', async () => {
    const app = await openChat()
    try {
      const { page } = app
      await sendText(app, '发我图片')
      const content = [
        { type: 'text', text: '看这里' },
        { type: 'image', url: 'https://cdn.example/cat.png' },
        { type: 'audio', url: 'https://cdn.example/meow.mp3' },
        { type: 'video', url: 'https://cdn.example/cat.mp4' },
      ]
      await chatEvent(page, { sessionKey: SESSION, runId: 'r1', state: 'final', message: { role: 'assistant', content } })
      const reply = page.locator('[data-message-id="run-r1"]')
      await reply.getByText('看这里').waitFor()
      assert.equal(await reply.locator('img, audio, video').count(), 0)
      assert.deepEqual(await reply.locator('.chat-file-name').allInnerTexts(), ['cat.png', 'meow.mp3', 'cat.mp4'])
      for (const text of await reply.getByTestId('chat-file').allInnerTexts()) assert.match(text, /打开$/)
      await reply.getByTestId('chat-file').filter({ hasText: 'cat.png' }).click()
      await waitForLog(page, 'host', 'opener.open_url')
      const opened = (await app.log()).filter((e) => e.kind === 'host' && e.name === 'opener.open_url')
      assert.deepEqual(opened.map((e) => e.args), [{ url: 'https://cdn.example/cat.png' }])
    } finally {
      await app.close()
    }
  })

  test('clearing resets the main session; deleting removes another', async () => {
    const sessions = [
      { key: 'agent:main:main', derivedTitle: '主会话' },
      { key: 'agent:main:s2', derivedTitle: '别的会话' },
    ]
    const cases = [
      { key: 'agent:main:main', button: '清空会话', confirm: '确认清空', command: 'reset_chat_session', title: '主会话' },
      { key: 'agent:main:s2', button: '删除会话', confirm: '确认删除', command: 'delete_chat_session', title: '新对话' },
    ]
    for (const c of cases) {
      const app = await openChat({ commands: { list_chat_sessions: { ok: { sessions } } } })
      try {
        const { page } = app
        await page.locator(`.session-row[data-session-key="${c.key}"]`).click()
        await page.getByTestId('clear-session').filter({ hasText: c.button }).click()
        await page.getByTestId('confirm-dialog').getByRole('button', { name: c.confirm }).click()
        await waitForLog(page, 'invoke', c.command)
        const cleared = (await app.log()).filter((e) => e.kind === 'invoke' && /^(reset|delete)_chat_session$/.test(e.name))
        assert.deepEqual(cleared.map((e) => [e.name, e.args]), [[c.command, { sessionKey: c.key }]], c.key)
        await page.getByTestId('chat-title').filter({ hasText: c.title }).waitFor()
      } finally {
        await app.close()
      }
    }
  })

  test('Escape closes the node list without sending or choosing', async () => {
    const app = await openChat({
      commands: { list_openclaw_nodes: { ok: { ts: 1, nodes: [{ nodeId: 'n1', displayName: '构建机', connected: true }] } } },
    })
    try {
      const { page } = app
      const input = page.getByTestId('chat-input')
      await input.click()
      await input.pressSequentially('看看 @构')
      await page.getByTestId('mention-popup').getByText('构建机').waitFor()
      await input.press('Escape')
      await page.getByTestId('mention-popup').waitFor({ state: 'hidden' })
      assert.equal(await input.inputValue(), '看看 @构')
      assert.equal(await page.getByTestId('node-chip').count(), 0)
      assert.equal((await invoked(app, 'send_to_openclaw')).length, 0)
    } finally {
      await app.close()
    }
  })

  test('four 5 MiB pictures are refused before sending, in words the user reads', async () => {
    const app = await openChat()
    try {
      const { page } = app
      const big = (name) => ({ name, mimeType: 'image/png', buffer: Buffer.alloc(5 * 1024 * 1024, 1) })
      // One at a time, as a person adds them (each pick adds to the row).
      for (const name of ['a.png', 'b.png', 'c.png', 'd.png']) {
        await page.getByTestId('image-input').setInputFiles([big(name)], { timeout: 120_000 })
      }
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="attachments"] img').length === 4)
      await page.getByTestId('chat-input').fill('四张图')
      await page.getByTestId('send').click()
      await page.getByTestId('composer-error').getByText('图片合计太大').waitFor()
      assert.equal((await invoked(app, 'send_to_openclaw')).length, 0)
      assert.equal((await invoked(app, 'create_chat_session')).length, 0)
      assert.equal(await page.getByTestId('chat-input').inputValue(), '四张图', 'nothing is lost')
      // One picture fewer goes.
      await page.getByTestId('attachments').getByTitle('移除').first().click()
      await page.getByTestId('composer-error').waitFor({ state: 'hidden' })
      await page.getByTestId('send').click()
      await waitForLog(page, 'invoke', 'send_to_openclaw')
      assert.equal((await invoked(app, 'send_to_openclaw'))[0].args.attachments.length, 3)
    } finally {
      await app.close()
    }
  })

  test('the follow-up after "always allow" is sent even when the user left the chat', async () => {
    const app = await openChat()
    try {
      const { page } = app
      await allowAlways(app, 'cd34')
      await page.locator('[data-approval-id="cd34"]').getByTestId('approval-spinner').waitFor()
      await page.locator('[data-menu="skills"]').click()
      await page.getByTestId('chat-screen').waitFor({ state: 'detached' })
      await page.clock.runFor(3_500)
      await waitForLog(page, 'invoke', 'send_chat_ws')
      assert.deepEqual((await invoked(app, 'send_chat_ws')).map((e) => e.args), [{ message: '继续', sessionKey: SESSION }])
    } finally {
      await app.close()
    }
  })

  test('attachments beyond the type or size limits are refused', async () => {
    const app = await openChat()
    try {
      const { page } = app
      const png = Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010806000000', 'hex')
      await page.getByTestId('image-input').setInputFiles([
        { name: 'ok.png', mimeType: 'image/png', buffer: png },
        { name: 'big.png', mimeType: 'image/png', buffer: Buffer.alloc(6 * 1024 * 1024) },
        { name: 'pic.bmp', mimeType: 'image/bmp', buffer: Buffer.from('BM') },
      ])
      await page.getByTestId('attachments').locator('img').first().waitFor()
      assert.equal(await page.getByTestId('attachments').locator('img').count(), 1)
      assert.ok(app.consoleLines.includes('File too large: big.png (6.0MB, max 5MB)'), app.consoleLines.join('\n'))
      assert.ok(app.consoleLines.includes('Unsupported file type: image/bmp'))

      // Only an image, from the placeholder: a session titled "图片消息" and an empty text.
      await page.getByTestId('send').click()
      await waitForLog(page, 'invoke', 'send_to_openclaw')
      const args = (await invoked(app, 'send_to_openclaw'))[0].args
      assert.equal(args.message, '')
      assert.deepEqual(args.attachments, [{ type: 'image', mimeType: 'image/png', fileName: 'ok.png', content: png.toString('base64') }])
      const titles = await page.evaluate(() => JSON.parse(localStorage.getItem('belqo.chatSessionTitles')))
      assert.equal(titles[SESSION], '图片消息')
    } finally {
      await app.close()
    }
  })
})
