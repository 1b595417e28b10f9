// Prints one closing "N passed, N failed" line after Vitest's own summary, for the project's test scripts.
import type { Reporter } from 'vitest/reporters'

interface TaskLike {
  type: string
  mode?: string
  tasks?: TaskLike[]
  result?: { state?: string }
}

export default class SummaryReporter implements Reporter {
  onFinished(files: TaskLike[] = [], errors: unknown[] = []) {
    let passed = 0
    let failed = 0
    let skipped = 0
    const visit = (task: TaskLike) => {
      if (task.tasks) {
        task.tasks.forEach(visit)
        if (task.type !== 'suite' && task.type !== 'file') return
        // A file or suite that failed outside its tests (import error, hook) counts as one failure.
        if (task.result?.state === 'fail' && !task.tasks.some((t) => t.result?.state === 'fail')) failed += 1
        return
      }
      if (task.mode === 'skip' || task.mode === 'todo') skipped += 1
      else if (task.result?.state === 'pass') passed += 1
      else if (task.result?.state === 'fail') failed += 1
    }
    files.forEach(visit)
    failed += errors.length
    console.log(`${passed} passed, ${failed} failed${skipped > 0 ? `, ${skipped} skipped` : ''}`)
  }
}
