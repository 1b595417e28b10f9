// Both stand-ins as programs: what they say and how they end when their command line is wrong or
// their port is taken, and that a SIGTERM closes them cleanly and frees the port.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import { describe, test } from 'node:test';

import { CHANNELS_SERVER, STANDIN_SERVER, startChannelsStandin, startStandin } from '../e2e/lib/standin.mjs';

const SERVICES = [
  { name: 'standin', script: STANDIN_SERVER, start: () => startStandin({ port: 0 }) },
  { name: 'standin-channels', script: CHANNELS_SERVER, start: () => startChannelsStandin() },
];

// Runs the script to its end: its exit code and what it wrote.
function run(script, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [script, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    child.once('error', reject);
    child.once('close', (code, signal) => resolve({ code, signal, stdout, stderr }));
  });
}

// A server of this test on a free loopback port, holding it.
async function holdPort() {
  const holder = net.createServer();
  await new Promise((resolve) => holder.listen(0, '127.0.0.1', resolve));
  return { port: holder.address().port, release: () => new Promise((resolve) => holder.close(resolve)) };
}

for (const { name, script, start } of SERVICES) {
  describe(`${name} as a program`, () => {
    test('an unknown option is a usage error (exit 2) that names the program', async () => {
      const out = await run(script, ['--no-such-option', 'x']);
      assert.equal(out.code, 2);
      assert.match(out.stderr, new RegExp(`^${name}: unknown (argument|option): --no-such-option\\n$`));
      assert.equal(out.stdout, '');
    });

    test('a port that is taken ends it with exit 1 and the reason', async () => {
      const held = await holdPort();
      try {
        const out = await run(script, ['--port', String(held.port)]);
        assert.equal(out.code, 1);
        assert.equal(out.stderr, `${name}: cannot listen on 127.0.0.1:${held.port}: EADDRINUSE\n`);
        assert.equal(out.stdout, '');
      } finally {
        await held.release();
      }
    });

    test('it says where it listens; SIGTERM closes it with exit 0 and frees the port', async () => {
      const server = await start();
      const exited = new Promise((resolve) => server.child.once('exit', (code, signal) => resolve({ code, signal })));
      assert.match(server.output(), new RegExp(`^\\[${name}\\] listening on 127\\.0\\.0\\.1:${server.port} \\(`));
      // The signal handlers are set up in the same turn as that line is written, so they are in place
      // once the program has answered a request; a signal sent right on the line could come first.
      assert.equal((await fetch(`${server.base}/`)).status, 200);
      server.child.kill('SIGTERM');
      assert.deepEqual(await exited, { code: 0, signal: null });
      const again = net.createServer();
      await new Promise((resolve, reject) => {
        again.once('error', reject);
        again.listen(server.port, '127.0.0.1', resolve);
      });
      await new Promise((resolve) => again.close(resolve));
    });
  });
}
