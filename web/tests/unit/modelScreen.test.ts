import { describe, expect, it } from 'vitest'
import { contentSecurityPolicy, originSource } from '../../src/csp'
import {
  CUSTOM_NEW,
  currentModelDetail,
  currentModelName,
  customRecordToSave,
  DUPLICATE_TEXT,
  EMPTY_FORM,
  formDirty,
  INCOMPLETE_FORM_TEXT,
  initialCustomSelection,
  selectionToApply,
  type ModelView,
} from '../../src/features/models/modelScreen'
import type { CustomModelRecord } from '../../src/features/models/modelSync'

const rec = (id: string, model_id: string, provider_key = 'custom'): CustomModelRecord => ({
  id,
  provider_key,
  model_id,
  model_name: `${model_id} name`,
  api_key: 'k',
  base_url: 'http://127.0.0.1:1/v1',
})
const OFFICIAL = [{ model_id: 'bq-pro', name: 'BQ Pro', description: '旗舰' }, { model_id: 'bq-lite' }]
const view = (over: Partial<ModelView>): ModelView => ({
  loading: false,
  error: '',
  config: null,
  officialModels: OFFICIAL,
  customModels: [rec('c1', 'm1')],
  selectedKey: '',
  ...over,
})

describe('current model texts', () => {
  it.each([
    [{ selectedKey: 'custom:c1' }, 'm1 name', '自定义模型'],
    [{ selectedKey: 'official:bq-pro' }, 'BQ Pro', '官方模型 · 旗舰'],
    [{ selectedKey: 'official:bq-lite' }, 'bq-lite', '官方模型 · 已接入'],
    [{ config: { model_id: 'x' }, error: '官方模型列表加载失败' }, 'x', '已读取当前配置，官方模型列表暂不可用'],
    [{ config: { model_name: 'Mine', provider_key: 'custom' } }, 'Mine', '自定义模型'],
    [{ config: { model_name: 'Mine', provider_key: 'bq' } }, 'Mine', '已读取当前模型配置'],
    [{ loading: true }, '加载中...', '正在同步模型配置'],
    [{ error: '加载模型配置失败' }, '未配置模型', '官方模型列表加载失败'],
    [{}, '未配置模型', '请选择一个可用模型'],
  ])('%j → %j / %j', (over, name, detail) => {
    const v = view(over as Partial<ModelView>)
    expect(currentModelName(v)).toBe(name)
    expect(currentModelDetail(v)).toBe(detail)
  })
})

describe('model dialog', () => {
  const creds = { api_key: 'ok', base_url: 'https://llm.test/v1', models: [] }
  it.each([
    ['custom:c1', creds, { ok: true, args: { providerKey: 'custom', modelId: 'm1', modelName: 'm1 name', apiKey: 'k', baseUrl: 'http://127.0.0.1:1/v1' } }],
    ['custom:gone', creds, { ok: false, error: '未找到选中的自定义模型' }],
    ['official:bq-pro', creds, { ok: true, args: { providerKey: 'bq', modelId: 'bq-pro', modelName: 'BQ Pro', apiKey: 'ok', baseUrl: 'https://llm.test/v1' } }],
    ['official:bq-pro', { ...creds, api_key: '' }, { ok: false, error: '官方模型 Provider 配置缺失，请重新登录后再试' }],
    ['official:gone', creds, { ok: false, error: '未找到选中的官方模型' }],
  ])('saving %s', (key, provider, expected) => {
    expect(selectionToApply(key, [rec('c1', 'm1')], OFFICIAL, provider)).toEqual(expected)
  })

  it('the custom dialog opens on the selected record, else the first, else a new one', () => {
    const records = [rec('c1', 'm1'), rec('c2', 'm2')]
    expect(initialCustomSelection({ customModels: records, selectedKey: 'custom:c2' })).toBe('custom-config:saved:c2')
    expect(initialCustomSelection({ customModels: records, selectedKey: 'official:bq-pro' })).toBe('custom-config:saved:c1')
    expect(initialCustomSelection({ customModels: [], selectedKey: '' })).toBe(CUSTOM_NEW)
  })
})

describe('custom model form', () => {
  const form = { modelName: ' Fake ', modelId: 'm2', apiKey: 'sk-1', baseUrl: 'http://127.0.0.1:9/v1 ' }
  const records = [rec('c1', 'm1'), rec('c9', 'm9', 'openai')]
  const newId = () => 'new-id'

  it.each([
    ['complete new record', form, undefined, { ok: true, record: { id: 'new-id', provider_key: 'custom', model_id: 'm2', model_name: 'Fake', api_key: 'sk-1', base_url: 'http://127.0.0.1:9/v1' } }],
    ['a blank field', { ...form, apiKey: '  ' }, undefined, { ok: false, error: INCOMPLETE_FORM_TEXT }],
    ['same provider and model id as another record', { ...form, modelId: 'm1' }, undefined, { ok: false, error: DUPLICATE_TEXT }],
    ['editing keeps its id and provider', { ...form, modelId: 'm9' }, records[1], { ok: true, record: expect.objectContaining({ id: 'c9', provider_key: 'openai', model_id: 'm9' }) }],
    ['the same model id under another provider is fine', { ...form, modelId: 'm9' }, undefined, { ok: true, record: expect.objectContaining({ id: 'new-id' }) }],
  ])('%s', (_name, f, editing, expected) => {
    expect(customRecordToSave(f, editing, records, newId)).toEqual(expected)
  })

  it('is dirty only when a trimmed field differs from what it edits', () => {
    expect(formDirty({ ...EMPTY_FORM }, undefined)).toBe(false)
    expect(formDirty({ ...EMPTY_FORM, modelId: ' ' }, undefined)).toBe(false)
    expect(formDirty({ modelName: 'm1 name', modelId: 'm1', apiKey: 'k', baseUrl: 'http://127.0.0.1:1/v1' }, records[0])).toBe(false)
    expect(formDirty({ modelName: 'm1 name', modelId: 'm1', apiKey: 'k2', baseUrl: 'http://127.0.0.1:1/v1' }, records[0])).toBe(true)
  })
})

describe('content security policy', () => {
  it.each([
    ['https://api.maker.test/gateway/api/v1', 'https://api.maker.test'],
    ['wss://maker.test:8443/gateway', 'wss://maker.test:8443'],
    ['javascript:alert(1)', null],
    ['not a url', null],
  ])('origin of %j', (address, origin) => {
    expect(originSource(address)).toBe(origin)
  })

  it('allows only the page, its API and WebSocket, and the local gateway', () => {
    const policy = contentSecurityPolicy({
      apiBaseUrl: 'https://api.maker.test/v1',
      wsBaseUrl: 'wss://ws.maker.test/gateway',
      imageOrigins: [],
    })
    const directives = Object.fromEntries(policy.split('; ').map((d) => [d.split(' ')[0], d.split(' ').slice(1)]))
    expect(directives['script-src']).toEqual(["'self'"])
    expect(directives['style-src']).toEqual(["'self'"])
    expect(directives['connect-src']).toEqual([
      "'self'",
      'https://api.maker.test',
      'wss://ws.maker.test',
      'http://127.0.0.1:18889',
      'ws://127.0.0.1:18889',
    ])
    expect(policy).not.toContain('unsafe')
  })

  // What a browser does with one directive of the policy, for the exact sources it writes: 'self' is the
  // page's origin, "scheme:" a scheme, anything else one origin.
  function policyAllows(policy: string, directive: string, address: string): boolean {
    const entry = policy.split('; ').find((d) => d.split(' ')[0] === directive)
    const sources = (entry ?? policy.split('; ').find((d) => d.startsWith('default-src '))!).split(' ').slice(1)
    const url = new URL(address)
    return sources.some((source) => {
      if (source === "'self'") return url.origin === 'kestrimon://localhost' || address.startsWith('kestrimon://localhost/')
      if (/^[a-z][a-z0-9+.-]*:$/.test(source)) return url.protocol === source
      return /^[a-z]+:\/\//.test(source) && new URL(source).origin === url.origin
    })
  }

  const pictureSettings = {
    apiBaseUrl: 'http://127.0.0.1:18080/api/v1',
    wsBaseUrl: 'ws://127.0.0.1:18081',
    imageOrigins: ['https://mp.weixin.qq.com', 'ftp://files.example', 'not a url'],
  }

  it.each([
    ['the API serves the code', 'http://127.0.0.1:18080/standin/wxmp-qrcode/s1.svg', true],
    ['the QR host', 'https://mp.weixin.qq.com/cgi-bin/showqrcode?ticket=abc', true],
    ['an image data URL', 'data:image/png;base64,iVBORw0KGgo=', true],
    ['a blob the page made', 'blob:kestrimon://localhost/3f0c', true],
    ['a local file through the asset protocol', 'asset://localhost/home/u/a.png', true],
    ['the page itself', 'kestrimon://localhost/favicon.svg', true],
    ['another port of the API host', 'http://127.0.0.1:18082/x.png', false],
    ['the WebSocket base', 'http://127.0.0.1:18081/x.png', false],
    ['the local gateway', 'http://127.0.0.1:18889/x.png', false],
    ['a host that only begins like the QR host', 'https://mp.weixin.qq.com.evil.example/x.png', false],
    ['a foreign host', 'https://evil.example/x.png', false],
    ['a setting that is no web address', 'ftp://files.example/x.png', false],
  ])('pictures: %s (%s) → %s', (_what, address, allowed) => {
    const policy = contentSecurityPolicy(pictureSettings)
    expect(policyAllows(policy, 'img-src', address)).toBe(allowed)
  })

  it('media and connections take no picture origins', () => {
    const policy = contentSecurityPolicy(pictureSettings)
    expect(policyAllows(policy, 'media-src', 'https://mp.weixin.qq.com/a.mp3')).toBe(false)
    expect(policyAllows(policy, 'connect-src', 'https://mp.weixin.qq.com/x')).toBe(false)
    expect(policyAllows(policy, 'connect-src', 'http://127.0.0.1:18080/api/v1/models')).toBe(true)
  })
})
