import { describe, expect, it } from 'vitest'
import {
  isBootstrapProgress,
  isPortConflict,
  logPathOf,
  mergeProgress,
  startupErrorBox,
  type BootstrapProgress,
} from '../../src/features/startup/gate'

const PORT_TEXT =
  '启动前检查失败: 18889 端口已被其他进程占用，当前不会自动关闭未知进程，请先手动关闭后再启动'
const LOG = '/home/u/.kestrimon/logs/kestrimon-2026-05-07-001.log'

const step = (s: string, message: string, status: string): BootstrapProgress => ({ step: s, message, status })

describe('progress rows', () => {
  it('replaces the row of a known step and appends a new step', () => {
    let steps: BootstrapProgress[] = []
    steps = mergeProgress(steps, step('check-install', '检查 OpenClaw 运行时', 'running'))
    steps = mergeProgress(steps, step('write-config', '写入 OpenClaw 配置', 'running'))
    steps = mergeProgress(steps, step('check-install', 'OpenClaw 运行时检查通过', 'done'))
    expect(steps).toEqual([
      step('check-install', 'OpenClaw 运行时检查通过', 'done'),
      step('write-config', '写入 OpenClaw 配置', 'running'),
    ])
  })

  it.each([
    [{ step: 'a', message: 'm', status: 'done' }, true],
    [{ step: 'a', message: 'm' }, false],
    [{ step: 1, message: 'm', status: 'done' }, false],
    [null, false],
    ['text', false],
  ])('recognises payload %j: %s', (payload, ok) => {
    expect(isBootstrapProgress(payload)).toBe(ok)
  })
})

describe('failure box', () => {
  const failedRow = step('wait-ready', 'OpenClaw 网关启动超时', 'failed')
  const cases: { name: string; error: string; steps: BootstrapProgress[]; box: string | null }[] = [
    {
      name: 'log path shown even when the failed row has the text',
      error: `OpenClaw 网关启动超时。kestrimon 日志：${LOG}`,
      steps: [failedRow],
      box: `日志：${LOG}`,
    },
    {
      name: 'the last log marker counts, path trimmed',
      error: `Error: 日志：old 。kestrimon 日志：  ${LOG}  `,
      steps: [],
      box: `日志：${LOG}`,
    },
    { name: 'marker without a path is no path', error: 'boom 日志：  ', steps: [], box: '启动失败：boom 日志：' },
    { name: 'no failed step', error: 'something broke', steps: [step('a', 'x', 'done')], box: '启动失败：something broke' },
    { name: 'leading Error: removed', error: 'Error:  kaput', steps: [], box: '启动失败：kaput' },
    { name: 'same text as the failed row hides the box', error: 'OpenClaw 网关启动超时', steps: [failedRow], box: null },
    { name: 'differs from the failed row', error: 'other', steps: [failedRow], box: '启动失败：other' },
    {
      name: 'the last failed row is compared',
      error: 'second',
      steps: [step('a', 'first', 'failed'), step('b', 'second', 'failed')],
      box: null,
    },
    { name: 'empty error', error: '', steps: [], box: '启动失败：未知错误' },
  ]
  it.each(cases)('$name', ({ error, steps, box }) => {
    expect(startupErrorBox(error, steps)).toBe(box)
  })

  it('finds the log path and the port conflict in the long failure text', () => {
    const long = `${PORT_TEXT}。kestrimon 日志：${LOG}`
    expect(isPortConflict(long)).toBe(true)
    expect(logPathOf(long)).toBe(LOG)
    expect(isPortConflict('OpenClaw 网关启动超时')).toBe(false)
    expect(logPathOf('no marker')).toBeNull()
  })
})
