// Asserts that the build output is exactly what the host embeds: index.html, one script, one style sheet,
// the favicon that index.html links and one more SVG icon.
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { dirname, join, relative } from 'node:path'
import { fileURLToPath } from 'node:url'

const dist = join(dirname(fileURLToPath(import.meta.url)), '..', 'dist')

function listFiles(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name)
    return statSync(path).isDirectory() ? listFiles(path) : [relative(dist, path).split('\\').join('/')]
  })
}

const problems = []
let files = []
try {
  files = listFiles(dist).sort()
} catch (error) {
  problems.push(`cannot read ${dist}: ${error.message}`)
}

const scripts = files.filter((f) => /^assets\/index-[\w-]+\.js$/.test(f))
const styles = files.filter((f) => /^assets\/index-[\w-]+\.css$/.test(f))
const icons = files.filter((f) => /^[^/]+\.svg$/.test(f))
const expected = new Set(['index.html', ...scripts, ...styles, ...icons])

if (files.length > 0) {
  if (files.length !== 5) problems.push(`expected 5 files, found ${files.length}`)
  if (!files.includes('index.html')) problems.push('index.html is missing')
  if (scripts.length !== 1) problems.push(`expected one script, found ${scripts.length}`)
  if (styles.length !== 1) problems.push(`expected one style sheet, found ${styles.length}`)
  if (icons.length !== 2) problems.push(`expected two SVG icons at the root, found ${icons.length}`)
  for (const f of files) if (!expected.has(f)) problems.push(`unexpected file ${f}`)
}

if (files.includes('index.html')) {
  const html = readFileSync(join(dist, 'index.html'), 'utf8')
  for (const f of [...scripts, ...styles]) if (!html.includes(`/${f}`)) problems.push(`index.html does not reference ${f}`)
  const favicon = /<link[^>]+rel="icon"[^>]+href="\/([^"]+\.svg)"/.exec(html)?.[1]
  if (!favicon || !icons.includes(favicon)) problems.push('index.html does not link one of the SVG icons as favicon')
}

if (problems.length > 0) {
  for (const p of problems) console.error(`check:dist: ${p}`)
  console.error(`check:dist: ${files.length} files: ${files.join(', ')}`)
  process.exit(1)
}
console.log(`check:dist: ok (${files.join(', ')})`)
