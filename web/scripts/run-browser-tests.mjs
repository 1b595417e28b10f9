// Runs the browser tests against the production bundle: builds web/dist first when it is missing or older
// than its sources, then runs tests/browser/*.test.mjs with node's test runner and closes with
// "N passed, N failed".
import { spawnSync } from 'node:child_process'
import { existsSync, readdirSync, statSync } from 'node:fs'
import { availableParallelism } from 'node:os'
import { dirname, join } from 'node:path'
import { run } from 'node:test'
import { fileURLToPath } from 'node:url'

const web = join(dirname(fileURLToPath(import.meta.url)), '..')
const testDir = join(web, 'tests', 'browser')

function newestMtime(path) {
  if (!existsSync(path)) return 0
  const stat = statSync(path)
  if (!stat.isDirectory()) return stat.mtimeMs
  return Math.max(0, ...readdirSync(path).map((name) => newestMtime(join(path, name))))
}

function buildIfNeeded() {
  const built = newestMtime(join(web, 'dist', 'index.html'))
  const sources = Math.max(
    ...['src', 'public', 'index.html', 'vite.config.ts', 'package.json', 'package-lock.json'].map((p) =>
      newestMtime(join(web, p)),
    ),
  )
  if (built > 0 && built >= sources) return
  console.log('[test:browser] building web/dist')
  const result = spawnSync('npm', ['run', 'build'], { cwd: web, stdio: 'inherit' })
  if (result.status !== 0) {
    console.log('0 passed, 1 failed')
    process.exit(1)
  }
}

buildIfNeeded()

const files = readdirSync(testDir)
  .filter((name) => name.endsWith('.test.mjs'))
  .sort()
  .map((name) => join(testDir, name))

let passed = 0
let failed = 0
const indent = (nesting) => '  '.repeat(nesting)
// The limit is per file and only ends a hung file and its browser: a whole file takes over 90 s on a
// busy two-core machine. Two files at a time, but one on a machine of two processors or fewer: there
// two browsers leave a gateway that starts beside them (ctest runs the gateway suites alongside) too
// little to come up within its readiness wait.
const concurrency = availableParallelism() > 2 ? 2 : 1
const stream = run({ files, concurrency, timeout: 600_000 })
stream.on('test:pass', (event) => {
  const suite = event.details?.type === 'suite'
  if (!suite) passed += 1
  console.log(`${indent(event.nesting)}${suite ? '▶' : '✔'} ${event.name} (${Math.round(event.details?.duration_ms ?? 0)} ms)`)
})
stream.on('test:fail', (event) => {
  const suite = event.details?.type === 'suite'
  if (!suite) failed += 1
  console.log(`${indent(event.nesting)}✖ ${event.name}${event.file ? ` (${event.file})` : ''}`)
  const error = event.details?.error
  if (error && !suite) console.log(indent(event.nesting + 2) + String(error.cause?.stack ?? error.stack ?? error).replaceAll('\n', '\n' + indent(event.nesting + 2)))
})
stream.on('data', () => {})
stream.on('end', () => {
  if (passed + failed === 0) failed += 1
  console.log(`${passed} passed, ${failed} failed`)
  process.exitCode = failed > 0 ? 1 : 0
})
