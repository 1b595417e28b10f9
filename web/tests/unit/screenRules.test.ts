import { describe, expect, it } from 'vitest'
import { feishuBound, safeImageSrc, siriKeyCardMask, siriKeyPageMask, wechatBindState } from '../../src/features/control/channels'
import { chips, nodeCounts, nodesOf, parseExpiryHours } from '../../src/features/nodes/nodes'
import {
  confirmError,
  formatAmount,
  formatCountdown,
  formatQuota,
  initialMethod,
  normalisePaySettings,
  payAmount,
  safeColor,
  WXPAY_TEXT,
} from '../../src/features/payment/payment'
import { filterSkills, importMessage, skillCounts } from '../../src/features/skills/skills'
import { classifyCheckFailure, createProgress, installFailureMessage } from '../../src/features/updates/update'

describe('worker token hours', () => {
  it.each([
    ['', { ok: true, hours: null }],
    ['  ', { ok: true, hours: null }],
    ['0', { ok: true, hours: 0 }],
    ['72', { ok: true, hours: 72 }],
    [' 72 ', { ok: true, hours: 72 }],
    ['1.5', { ok: false }],
    ['-1', { ok: false }],
    ['abc', { ok: false }],
    ['1e3', { ok: false }],
  ])('%j', (raw, expected) => {
    const result = parseExpiryHours(raw)
    expect(result.ok).toBe(expected.ok)
    if (result.ok) expect(result.hours).toBe((expected as { hours: number | null }).hours)
    else expect(result.error).toBe('有效期小时数必须是大于等于 0 的整数')
  })
})

describe('nodes', () => {
  it('keeps nodes with an id, trims their texts and counts them', () => {
    const nodes = nodesOf({
      ts: 1,
      nodes: [
        { nodeId: 'a', displayName: '  ', connected: true, paired: true, commands: ['x', ' ', 'y'], caps: 'no' },
        { nodeId: '  ' },
        { nodeId: 'b', platform: ' linux ', paired: true, connected: false, commands: ['z'], connectedAtMs: NaN },
        null,
      ],
    })
    expect(nodes.map((n) => n.nodeId)).toEqual(['a', 'b'])
    expect(nodes[0].displayName).toBeUndefined()
    expect(nodes[0].caps).toEqual([])
    expect(nodes[1].platform).toBe('linux')
    expect(nodes[1].connectedAtMs).toBeUndefined()
    expect(nodeCounts(nodes)).toEqual({ online: 1, registered: 2, commands: 3 })
    expect(nodesOf(null)).toEqual([])
  })

  it('shows four chips and the rest as a number', () => {
    expect(chips(['1', '2', '3', '4', '5', '6'])).toEqual({ chips: ['1', '2', '3', '4'], more: 2 })
    expect(chips(['1'])).toEqual({ chips: ['1'], more: 0 })
  })
})

describe('skills', () => {
  const skills = [
    { name: 'Weather', description: 'Forecasts', skillKey: 'weather', eligible: true, disabled: false },
    { name: 'github', description: 'Issues and PRs', skillKey: 'github', eligible: false, disabled: true },
    { name: 'notes', description: 'Apple notes', skillKey: 'notes', eligible: true, disabled: true },
  ]
  it.each([
    ['', 'all', ['Weather', 'github', 'notes']],
    ['WEATH', 'all', ['Weather']],
    ['prs', 'all', ['github']],
    ['', 'eligible', ['Weather', 'notes']],
    ['', 'ineligible', ['github']],
    ['notes', 'ineligible', []],
  ] as const)('search %j filter %s', (search, filter, names) => {
    expect(filterSkills(skills, search, filter).map((s) => s.name)).toEqual(names)
  })
  it('counts and reports an import', () => {
    expect(skillCounts(skills)).toEqual({ total: 3, enabled: 1, eligible: 2 })
    const base = { sourcePath: '/s', destinationRoot: '/d', targetPath: '/d/x', skillDirName: 'x', overwritten: false }
    expect(importMessage({ ...base, scope: 'shared' })).toBe('已导入 x 到共享目录：/d/x')
    expect(importMessage({ ...base, scope: 'workspace' })).toBe('已导入 x 到当前工作区：/d/x')
  })
})

describe('remote control', () => {
  it.each([
    [{ appId: 'cli_1', appSecret: 's', enabled: true }, true],
    [{ appId: '', appSecret: 's', enabled: true }, false],
    [{ appId: 'cli_1', appSecret: 's', enabled: false }, false],
    [null, false],
  ])('feishu %j bound: %s', (config, bound) => {
    expect(feishuBound(config)).toBe(bound)
  })

  it('reads the binding state from the answer or its data', () => {
    expect(wechatBindState({ is_bound: true, public_name: 'P', nickname: 'N' })).toEqual({ isBound: true, publicName: 'P', nickname: 'N' })
    expect(wechatBindState({ data: { is_bound: true } }).isBound).toBe(true)
    expect(wechatBindState({ is_bound: 'yes' }).isBound).toBe(false)
    expect(wechatBindState(null).isBound).toBe(false)
  })

  it('masks the Siri key on the card and the page', () => {
    expect(siriKeyPageMask('0123456789')).toBe('0123456789')
    expect(siriKeyPageMask('0123456789abcdef')).toBe('012345****cdef')
    expect(siriKeyCardMask('0123456789abcdef')).toBe('01234567****cdef')
  })

  it.each([
    ['https://mp.example/qr.png', 'https://mp.example/qr.png'],
    ['data:image/png;base64,iVBORw0KGgo=', 'data:image/png;base64,iVBORw0KGgo='],
    ['data:image/svg+xml;base64,PHN2Zz4=', 'data:image/svg+xml;base64,PHN2Zz4='],
    ['data:image/svg+xml,<svg onload=alert(1)>', null],
    ['data:text/html;base64,PHN2Zz4=', null],
    ['javascript:alert(1)', null],
    ['<img src=x onerror=alert(1)>', null],
    [42, null],
  ])('image source %j', (src, expected) => {
    expect(safeImageSrc(src)).toBe(expected)
  })
})

describe('payment settings', () => {
  it('normalises the answer or its data', () => {
    const settings = normalisePaySettings({
      data: {
        amount_options: [10, '50', 'x', null, Infinity],
        pay_methods: [
          { type: ' wxpay ', name: '微信' },
          { type: 'alipay', name: ' 支付宝 ', color: '#1677ff', min_topup: 50 },
          { type: '  ' },
          'card',
          { type: 'card' },
        ],
        min_topup: '5',
      },
    })
    expect(settings.amountOptions).toEqual([10, 50, 0])
    expect(settings.methods).toEqual([
      { type: 'wxpay', name: '微信', color: '#64748b', min_topup: '' },
      { type: 'alipay', name: '支付宝', color: '#1677ff', min_topup: '50' },
      { type: 'card', name: 'card', color: '#64748b', min_topup: '' },
    ])
    expect(settings.minTopup).toBe(5)
    expect(settings.onlineTopup).toBe(true)
    expect(initialMethod(settings.methods)?.type).toBe('alipay')
    expect(normalisePaySettings({ pay_methods: [], enable_online_topup: true }).onlineTopup).toBe(true)
    expect(normalisePaySettings({ pay_methods: [] }).onlineTopup).toBe(false)
    expect(normalisePaySettings('nonsense')).toEqual({ amountOptions: [], methods: [], minTopup: 0, onlineTopup: false })
  })

  it('keeps only plain colours', () => {
    expect(safeColor('#1677ff')).toBe('#1677ff')
    expect(safeColor('red')).toBe('red')
    expect(safeColor('red; background: url(x)')).toBe('#64748b')
  })

  const alipay = { type: 'alipay', name: '支付宝', color: '#1677ff', min_topup: '50' }
  const card = { type: 'card', name: '银行卡', color: '#000', min_topup: '' }
  const wx = { type: 'wxpay', name: '微信', color: '#0f0', min_topup: '' }
  const settings = { amountOptions: [], methods: [], minTopup: 10, onlineTopup: true }
  it.each([
    [null, 100, '请选择支付方式'],
    [wx, 0, WXPAY_TEXT],
    [alipay, 0, '请选择或输入充值金额'],
    [alipay, -5, '请选择或输入充值金额'],
    [alipay, 30, '支付宝最低充值金额为 ¥50'],
    [alipay, 50, null],
    [card, 5, '最低充值金额为 ¥10'],
    [card, 10, null],
  ])('confirm %j with %d', (method, amount, error) => {
    expect(confirmError(method, amount, settings)).toBe(error)
  })

  it('takes the amount from the choice, else the field', () => {
    expect(payAmount(20, '99')).toBe(20)
    expect(payAmount(null, ' 99.5 ')).toBe(99.5)
    expect(payAmount(null, 'abc')).toBe(0)
    expect(payAmount(null, '')).toBe(0)
  })

  it('formats zh-CN money and the countdown', () => {
    expect(formatQuota(12345.5)).toBe('12,345.5')
    expect(formatQuota(undefined)).toBe('0')
    expect(formatAmount(1234)).toBe('1,234.00')
    expect(formatCountdown(120)).toBe('2:00')
    expect(formatCountdown(9)).toBe('0:09')
  })
})

describe('update failures', () => {
  const PLATFORM = '公开更新清单里还没有当前平台的安装包。若刚上传了平台分片，请确认同版本的公开 update.json 已发布。'
  it.each([
    ['None of the fallback platforms `["linux-x86_64"]` were found in the response `platforms` object', 'platform-unavailable', PLATFORM],
    [new Error('Error: Could not fetch a valid release JSON from the remote'), 'endpoint-unavailable', '更新源暂不可用，或尚未发布更新清单'],
    ['update endpoint answered 404', 'endpoint-unavailable', '更新源暂不可用，或尚未发布更新清单'],
    ['request failed: connection refused', 'network', '网络异常，暂时无法检查更新'],
    ['operation TIMED OUT', 'network', '网络异常，暂时无法检查更新'],
    ['Error: signature mismatch', 'error', '检查更新失败，请稍后重试'],
    ['', 'error', '检查更新失败，请稍后重试'],
    [undefined, 'error', '检查更新失败，请稍后重试'],
    ['version 4040 is newer', 'error', '检查更新失败，请稍后重试'],
  ])('%j → %s', (error, kind, message) => {
    expect(classifyCheckFailure(error)).toEqual({ kind, message })
  })

  it.each([
    ['download failed: network unreachable', '下载更新失败，请检查网络后重试'],
    ['Error: installing updates is not supported on this platform', 'installing updates is not supported on this platform'],
    ['', '安装更新失败，请稍后重试'],
  ])('install %j', (error, message) => {
    expect(installFailureMessage(error)).toBe(message)
  })

  it('adds up the progress events', () => {
    const p = createProgress()
    expect(p.percent).toBeNull()
    p.feed({ event: 'Started', data: { contentLength: 200 } })
    p.feed({ event: 'Progress', data: { chunkLength: 50 } })
    expect(p.percent).toBe(25)
    p.feed({ event: 'Progress', data: { chunkLength: 151 } })
    expect(p.percent).toBe(100)
    const unknown = createProgress()
    unknown.feed({ event: 'Started', data: { contentLength: null } })
    unknown.feed({ event: 'Progress', data: { chunkLength: 5 } })
    expect(unknown.percent).toBeNull()
  })
})
