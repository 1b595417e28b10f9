// What the two stand-ins (server.mjs, channels.mjs) run on alike: secrets compared in constant time,
// timers that a close stops all at once, the listening socket on 127.0.0.1 and its close, and the
// start from the command line. Node built-ins only.
import { timingSafeEqual } from 'node:crypto';

export function sameSecret(a, b) {
  const x = Buffer.from(String(a));
  const y = Buffer.from(String(b));
  return x.length === y.length && timingSafeEqual(x, y);
}

// `later(ms, fn)` runs `fn` once after `ms`; `clear()` cancels every one still waiting.
export function createTimers() {
  const pending = new Set();
  return {
    later(ms, fn) {
      const t = setTimeout(() => {
        pending.delete(t);
        fn();
      }, ms);
      pending.add(t);
    },
    clear() {
      for (const t of pending) clearTimeout(t);
      pending.clear();
    },
  };
}

// Listens on 127.0.0.1:`port` (0: a free one); resolves to the port it got, rejects with the
// listen error (EADDRINUSE, …).
export function listenOnLoopback(server, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => {
      server.off('error', reject);
      resolve(server.address().port);
    });
  });
}

// Closes the server, its kept-alive connections too.
export async function closeServer(server) {
  server.closeAllConnections?.();
  await new Promise((r) => server.close(() => r()));
}

// Runs a stand-in as a program: `parseSettings(argv, env)` reads the command line (a throw is a
// usage error: exit 2), `create(settings)` makes the stand-in, whose `listen` must get the port
// (else exit 1). The first line on stdout, `[name] listening on 127.0.0.1:<port> <what>`, tells the
// caller where it listens; SIGTERM, SIGINT and SIGHUP close it and exit 0.
export async function runFromCommandLine({ name, parseSettings, create, what }) {
  let settings;
  try {
    settings = parseSettings(process.argv.slice(2), process.env);
  } catch (e) {
    process.stderr.write(`${name}: ${e.message}\n`);
    process.exit(2);
  }
  const standin = create(settings);
  let port;
  try {
    port = await standin.listen(settings.port);
  } catch (e) {
    process.stderr.write(`${name}: cannot listen on 127.0.0.1:${settings.port}: ${e.code ?? e.message}\n`);
    process.exit(1);
  }
  process.stdout.write(`[${name}] listening on 127.0.0.1:${port} ${what(settings)}\n`);
  const stop = async () => {
    await standin.close();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  process.on('SIGHUP', stop);
}
