// A loopback stand-in for an OpenAI-compatible model service (POST /v1/chat/completions with
// stream: true, answered as server-sent events). Prints "listening <port>" once ready.
//
// Control (POST /control, JSON): {mode, reply, chunks, delayMs}
//   mode "normal" (default): the reply in `chunks` pieces, `delayMs` apart
//   mode "slow": like normal with 40 chunks 400 ms apart (for aborts)
//   mode "tool": asks for the exec tool (`command`), or for `tool` with `toolArgs`, then answers
//     normally on the follow-up; with `match` (a regular expression), each "{{match}}" in the
//     command becomes the first text that matches it in the newest user message that has one, as a
//     model follows its prompt
//   mode "401" / "500": fails with that status
// GET /requests: every request received so far (JSON array of {headers, body, firstChunkAt, lastChunkAt,
// doneAt}; the chunk times and the end of the reply in epoch milliseconds, for streamed replies).
import http from 'node:http';

const state = { mode: 'normal', reply: '你好！这是假模型的回复，用来测试流式输出。', chunks: 4, delayMs: 40, command: 'echo probe-exec' };
const requests = [];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function chunk(id, delta, finish = null) {
  return `data: ${JSON.stringify({
    id, object: 'chat.completion.chunk', created: Math.floor(Date.now() / 1000), model: 'fake-model',
    choices: [{ index: 0, delta, finish_reason: finish }],
  })}\n\n`;
}

function split(text, n) {
  const chars = Array.from(text);
  const size = Math.max(1, Math.ceil(chars.length / n));
  const out = [];
  for (let i = 0; i < chars.length; i += size) out.push(chars.slice(i, i + size).join(''));
  return out;
}

function lastMessageHasToolResult(body) {
  const msgs = Array.isArray(body.messages) ? body.messages : [];
  return msgs.length > 0 && msgs[msgs.length - 1].role === 'tool';
}

async function streamReply(res, body, opts, record = {}) {
  const id = 'chatcmpl-' + Math.random().toString(36).slice(2);
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', connection: 'keep-alive' });
  res.write(chunk(id, { role: 'assistant', content: '' }));
  for (const piece of split(opts.reply, opts.chunks)) {
    if (res.destroyed) return;
    await sleep(opts.delayMs);
    res.write(chunk(id, { content: piece }));
    record.lastChunkAt = Date.now();
    record.firstChunkAt ??= record.lastChunkAt;
  }
  res.write(chunk(id, {}, 'stop'));
  res.write('data: [DONE]\n\n');
  res.end();
  record.doneAt = Date.now();
}

function commandFor(body) {
  if (!state.match) return state.command;
  const msgs = Array.isArray(body.messages) ? body.messages : [];
  // The newest user message that has one (the gateway may add its own after the user's).
  let found = null;
  for (const m of msgs.filter((m) => m.role === 'user').reverse()) {
    found = JSON.stringify(m.content).match(new RegExp(state.match));
    if (found) break;
  }
  return state.command.split('{{match}}').join(found ? found[0] : '');
}

async function streamToolCall(res, body) {
  const id = 'chatcmpl-' + Math.random().toString(36).slice(2);
  res.writeHead(200, { 'content-type': 'text/event-stream' });
  res.write(chunk(id, { role: 'assistant', content: null, tool_calls: [{ index: 0, id: 'call_1', type: 'function', function: { name: state.tool ?? 'exec', arguments: '' } }] }));
  res.write(chunk(id, { tool_calls: [{ index: 0, function: { arguments: JSON.stringify(state.toolArgs ?? { command: commandFor(body) }) } }] }));
  res.write(chunk(id, {}, 'tool_calls'));
  res.write('data: [DONE]\n\n');
  res.end();
}

const server = http.createServer(async (req, res) => {
  let raw = '';
  for await (const part of req) raw += part;
  if (req.method === 'POST' && req.url === '/control') {
    Object.assign(state, JSON.parse(raw || '{}'));
    res.writeHead(200, { 'content-type': 'application/json' });
    return res.end('{"ok":true}');
  }
  if (req.method === 'GET' && req.url === '/requests') {
    res.writeHead(200, { 'content-type': 'application/json' });
    return res.end(JSON.stringify(requests));
  }
  if (req.method === 'POST' && req.url.endsWith('/chat/completions')) {
    let body = {};
    try { body = JSON.parse(raw); } catch {}
    const record = { headers: { authorization: req.headers.authorization || '' }, body };
    requests.push(record);
    if (state.mode === '401') {
      res.writeHead(401, { 'content-type': 'application/json' });
      return res.end(JSON.stringify({ error: { message: 'fake invalid api key', type: 'invalid_request_error' } }));
    }
    if (state.mode === '500') {
      res.writeHead(500, { 'content-type': 'application/json' });
      return res.end(JSON.stringify({ error: { message: 'fake upstream failure' } }));
    }
    if (state.mode === 'tool' && !lastMessageHasToolResult(body)) return streamToolCall(res, body);
    if (state.mode === 'slow') return streamReply(res, body, { reply: state.reply.repeat(10), chunks: 40, delayMs: 400 }, record);
    return streamReply(res, body, state, record);
  }
  res.writeHead(404, { 'content-type': 'application/json' });
  res.end('{"error":{"message":"not found"}}');
});

server.listen(Number(process.env.PORT || 0), '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
