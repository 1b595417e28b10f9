// The command names the page sends must be names the program registers: a misspelt name fails only at run
// time, with an "unknown command" the user sees. This reads the program's own tables from its C++ sources.
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { join, relative } from 'node:path'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'

const WEB_SRC = fileURLToPath(new URL('../../src', import.meta.url))
const CPP_SRC = fileURLToPath(new URL('../../../src', import.meta.url))

function filesUnder(dir: string, endings: string[]): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name)
    if (statSync(path).isDirectory()) return filesUnder(path, endings)
    return endings.some((e) => name.endsWith(e)) ? [path] : []
  })
}

const matches = (text: string, pattern: RegExp) => Array.from(text.matchAll(pattern), (m) => m[1])

/** The commands of the dispatcher's table: `task("name", …)` and `now("name", …)` in the file that builds it. */
function registeredCommands(): Set<string> {
  const names = filesUnder(CPP_SRC, ['.cpp'])
    .map((path) => readFileSync(path, 'utf8'))
    .filter((text) => text.includes('std::vector<CommandSpec> build_table()'))
    .flatMap((text) => matches(text, /\b(?:task|now)\(\s*"([^"]+)"/g))
  return new Set(names)
}

/** The host operations the window's capability knows: the entries `{"op.name", {permissions}, count}`. */
function hostOperations(): Set<string> {
  const names = filesUnder(join(CPP_SRC, 'host'), ['.cpp'])
    .map((path) => readFileSync(path, 'utf8'))
    .flatMap((text) => matches(text, /\{\s*"([a-z_]+\.[a-z_]+)"\s*,\s*\{\s*"/g))
  return new Set(names)
}

const pageFiles = filesUnder(WEB_SRC, ['.ts', '.vue']).map((path) => ({
  name: relative(WEB_SRC, path),
  text: readFileSync(path, 'utf8'),
}))

/** Names given as a literal first argument of `fn(…)` or `fn<…>(…)` anywhere in the page. */
function namesCalledWith(fn: string, text: string): string[] {
  return matches(text, new RegExp(`\\b${fn}\\s*(?:<[^'()\\n]*?>)?\\(\\s*'([^']+)'`, 'g'))
}

const pageCommands = pageFiles.flatMap((f) => namesCalledWith('invoke', f.text).map((name) => ({ file: f.name, name })))
const pageHostOps = pageFiles.flatMap((f) => namesCalledWith('hostOp', f.text).map((name) => ({ file: f.name, name })))

describe('command names', () => {
  const commands = registeredCommands()
  const hostOps = hostOperations()

  it('reads the tables it checks against', () => {
    // A table that is not found must not pass every name by checking none.
    expect(commands).toContain('list_openclaw_nodes')
    expect(commands.size).toBeGreaterThan(30)
    expect(hostOps).toContain('window.set_title')
    expect(pageCommands.map((c) => c.name)).toContain('list_openclaw_nodes')
    expect(pageHostOps.map((c) => c.name)).toContain('app.version')
  })

  it('every command the page invokes is registered by the program', () => {
    expect(pageCommands.filter((c) => !commands.has(c.name))).toEqual([])
  })

  it('every host operation the page asks for is known to the window', () => {
    expect(pageHostOps.filter((c) => !hostOps.has(c.name))).toEqual([])
  })

  it('a misspelt name is caught', () => {
    const misspelt = namesCalledWith('invoke', "invoke<{ nodes?: unknown }>('list_openclaw_node')")
    expect(misspelt).toEqual(['list_openclaw_node'])
    expect(commands.has(misspelt[0])).toBe(false)
  })

  it('only the command module calls the bridge with a command name', () => {
    const importsInvoke = pageFiles
      .filter((f) => /import\s*\{[^}]*\binvoke\b[^}]*\}\s*from\s*'[./]*\/bridge'/.test(f.text))
      .map((f) => f.name)
    expect(importsInvoke).toEqual([join('api', 'commands.ts')])
  })
})
