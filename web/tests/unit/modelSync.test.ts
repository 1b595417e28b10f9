import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  createModelSync,
  isMissingCredentialsError,
  MISSING_CREDENTIALS_TEXT,
  type CustomModelRecord,
  type LocalModelConfig,
  type ProviderModel,
} from '../../src/features/models/modelSync'

// A small stand-in for the back end's model commands: the current choice plus the provider store.
interface FakeState {
  current: { provider_key: string; model_id: string; model_name: string; api_key: string; base_url: string }
  official: { api_key: string; base_url: string; models: ProviderModel[] } | null
  custom: CustomModelRecord[]
}

function fakeBackEnd(initial: Partial<FakeState>, failing: string[] = []) {
  const state: FakeState = {
    current: { provider_key: 'bq', model_id: '', model_name: '', api_key: '', base_url: '' },
    official: null,
    custom: [],
    ...initial,
  }
  const calls: { cmd: string; args?: Record<string, unknown> }[] = []
  const invoke = async (cmd: string, args?: Record<string, unknown>): Promise<unknown> => {
    calls.push({ cmd, args })
    await Promise.resolve()
    if (failing.includes(cmd)) throw new Error(`${cmd} failed`)
    const a = (args ?? {}) as Record<string, string>
    switch (cmd) {
      case 'get_model_config':
        return {
          ...state.current,
          official_provider: state.official && structuredClone(state.official),
          custom_models: structuredClone(state.custom),
        } satisfies LocalModelConfig
      case 'set_official_model_provider':
        state.official = { api_key: a.apiKey, base_url: a.baseUrl, models: state.official?.models ?? [] }
        return null
      case 'set_official_model_provider_models':
        state.official = { api_key: '', base_url: '', ...state.official, models: args!.models as ProviderModel[] }
        return null
      case 'upsert_custom_model_config':
        state.custom = [
          {
            id: a.id,
            provider_key: a.providerKey ?? 'custom',
            model_id: a.modelId,
            model_name: a.modelName,
            api_key: a.apiKey,
            base_url: a.baseUrl,
          },
          ...state.custom.filter((r) => r.id !== a.id),
        ]
        return null
      case 'set_model_config':
        state.current = {
          provider_key: a.providerKey,
          model_id: a.modelId,
          model_name: a.modelName,
          api_key: a.apiKey,
          base_url: a.baseUrl,
        }
        return null
      default:
        throw new Error(`Command ${cmd} not found`)
    }
  }
  return { state, calls, invoke, names: () => calls.map((c) => c.cmd) }
}

const OFFICIAL = [
  { model_id: 'bq-pro', name: 'BQ Pro', recommended: true },
  { model_id: 'bq-lite', name: 'BQ Lite' },
]
const CREDS = { api_key: 'official-key', base_url: 'https://llm.example/v1' }
const listOf = (models: typeof OFFICIAL) => models.map((m) => ({ model_id: m.model_id, model_name: m.name }))

function sync(backEnd: ReturnType<typeof fakeBackEnd>, models: unknown = { models: OFFICIAL }) {
  return createModelSync({
    invoke: backEnd.invoke,
    getModels: async () => {
      if (models instanceof Error) throw models
      return models
    },
    newId: () => 'new-id',
  })
}

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => vi.restoreAllMocks())

describe('ModelSync', () => {
  it('stores the login credentials and official list, then applies the first official model', async () => {
    const be = fakeBackEnd({})
    const result = await sync(be).run({ prefix: 'Login', override: CREDS })
    expect(be.names()).toEqual([
      'set_official_model_provider',
      'set_official_model_provider_models',
      'get_model_config',
      'set_model_config',
    ])
    expect(be.calls[1].args).toEqual({ models: listOf(OFFICIAL) })
    expect(be.calls[3].args).toEqual({
      providerKey: 'bq',
      modelId: 'bq-pro',
      modelName: 'BQ Pro',
      apiKey: CREDS.api_key,
      baseUrl: CREDS.base_url,
    })
    expect(result?.selectedKey).toBe('official:bq-pro')
    expect(result?.officialProvider).toEqual({ ...CREDS, models: listOf(OFFICIAL) })
  })

  it('never turns the official credentials into a custom record', async () => {
    const be = fakeBackEnd({
      current: { provider_key: 'bq', model_id: 'bq-lite', model_name: 'BQ Lite', ...CREDS },
      official: { ...CREDS, models: listOf(OFFICIAL) },
    })
    const result = await sync(be).run({ prefix: 'App' })
    expect(be.names()).not.toContain('upsert_custom_model_config')
    expect(be.names()).not.toContain('set_model_config')
    expect(result?.selectedKey).toBe('official:bq-lite')
    expect(result?.customModels).toEqual([])
  })

  it('re-applies the current official model when the credentials changed', async () => {
    const be = fakeBackEnd({
      current: { provider_key: 'bq', model_id: 'bq-lite', model_name: 'BQ Lite', api_key: 'old', base_url: '' },
      official: { ...CREDS, models: [] },
    })
    const result = await sync(be).run({})
    expect(result?.selectedKey).toBe('official:bq-lite')
    expect(be.state.current).toMatchObject({ model_id: 'bq-lite', ...CREDS })
  })

  // Logging in again (a new account, or the service handing out a new key): the official model chosen with the
  // earlier login's key goes on with the new one, also when an earlier run kept the old key as a custom record.
  it.each([
    ['no custom records', []],
    [
      'the old key kept as a custom record',
      [{ id: 'stale', provider_key: 'custom', model_id: 'bq-lite', model_name: 'BQ Lite', api_key: 'old-key', base_url: CREDS.base_url }],
    ],
  ])('a new login replaces the official model\'s old key (%s)', async (_what, custom) => {
    const be = fakeBackEnd({
      current: { provider_key: 'bq', model_id: 'bq-lite', model_name: 'BQ Lite', api_key: 'old-key', base_url: CREDS.base_url },
      official: { api_key: 'old-key', base_url: CREDS.base_url, models: listOf(OFFICIAL) },
      custom,
    })
    const result = await sync(be).run({ prefix: 'Login', override: CREDS })
    expect(be.names()).not.toContain('upsert_custom_model_config')
    expect(result?.selectedKey).toBe('official:bq-lite')
    expect(be.state.current).toEqual({ provider_key: 'bq', model_id: 'bq-lite', model_name: 'BQ Lite', ...CREDS })
  })

  it('keeps a "bq" choice with other credentials as a custom record of provider "custom"', async () => {
    const be = fakeBackEnd({
      current: { provider_key: 'bq', model_id: 'gpt-x', model_name: '', api_key: 'mine', base_url: 'https://my/v1' },
      official: { ...CREDS, models: listOf(OFFICIAL) },
    })
    const result = await sync(be).run({})
    const record = { id: 'new-id', provider_key: 'custom', model_id: 'gpt-x', model_name: 'gpt-x', api_key: 'mine', base_url: 'https://my/v1' }
    expect(be.calls.find((c) => c.cmd === 'upsert_custom_model_config')?.args).toEqual({
      id: 'new-id',
      providerKey: 'custom',
      modelId: 'gpt-x',
      modelName: 'gpt-x',
      apiKey: 'mine',
      baseUrl: 'https://my/v1',
    })
    expect(result?.customModels).toEqual([record])
    expect(result?.selectedKey).toBe('custom:new-id')
    expect(be.names()).not.toContain('set_model_config')
  })

  it('matches an existing custom record instead of creating one', async () => {
    const saved = { id: 'c1', provider_key: ' custom ', model_id: 'gpt-x', model_name: '', api_key: 'mine', base_url: 'https://my/v1' }
    const be = fakeBackEnd({
      current: { provider_key: '', model_id: 'gpt-x', model_name: 'x', api_key: 'mine', base_url: 'https://my/v1' },
      custom: [saved],
    })
    const result = await sync(be).run({})
    expect(be.names()).not.toContain('upsert_custom_model_config')
    expect(result?.selectedKey).toBe('custom:c1')
    expect(result?.customModels[0]).toEqual({ ...saved, provider_key: 'custom', model_name: 'gpt-x' })
  })

  it('fails with the missing-credentials text when official models have no credentials', async () => {
    const be = fakeBackEnd({})
    const error = await sync(be)
      .run({ prefix: 'App' })
      .catch((e: unknown) => e)
    expect((error as Error).message).toBe(MISSING_CREDENTIALS_TEXT)
    expect(isMissingCredentialsError(error)).toBe(true)
    expect(be.names()).not.toContain('set_model_config')
  })

  it('logs failures of the official list and goes on with an empty list', async () => {
    const be = fakeBackEnd({ official: { ...CREDS, models: [] } })
    const result = await sync(be, new Error('offline')).run({ prefix: 'App' })
    expect(console.error).toHaveBeenCalledWith('[App] Failed to sync official models:', expect.any(Error))
    expect(result?.selectedKey).toBe('')
    expect(be.names()).toEqual(['get_model_config'])
  })

  it('only logs a failed set_model_config, but fails when get_model_config or the upsert fails', async () => {
    const applying = fakeBackEnd({ official: { ...CREDS, models: [] } }, ['set_model_config'])
    await expect(sync(applying).run({ prefix: 'Settings' })).resolves.toMatchObject({ selectedKey: 'official:bq-pro' })
    expect(console.error).toHaveBeenCalledWith('[Settings] Failed to sync model config:', expect.any(Error))

    await expect(sync(fakeBackEnd({}, ['get_model_config'])).run({})).rejects.toThrow('get_model_config failed')
    const upserting = fakeBackEnd(
      { current: { provider_key: 'acme', model_id: 'm', model_name: '', api_key: 'k', base_url: 'u' } },
      ['upsert_custom_model_config'],
    )
    await expect(sync(upserting).run({})).rejects.toThrow('upsert_custom_model_config failed')
  })

  it('fails when the login credentials cannot be stored, before anything else is changed', async () => {
    const be = fakeBackEnd({}, ['set_official_model_provider'])
    await expect(sync(be).run({ prefix: 'Login', override: CREDS })).rejects.toThrow(
      '保存官方模型凭证失败：set_official_model_provider failed',
    )
    expect(console.error).toHaveBeenCalledWith('[Login] Failed to store official provider:', expect.any(Error))
    expect(be.names()).toEqual(['set_official_model_provider'])
  })

  it('runs one sync at a time, in the order started', async () => {
    // Page start right after login: the login's run stores the credentials, the page's run then finds them.
    const be = fakeBackEnd({})
    const modelSync = sync(be)
    const login = modelSync.run({ prefix: 'Login', override: CREDS })
    const app = modelSync.run({ prefix: 'App' })
    await expect(login).resolves.toMatchObject({ selectedKey: 'official:bq-pro' })
    await expect(app).resolves.toMatchObject({ selectedKey: 'official:bq-pro' })
    const names = be.names()
    expect(names.indexOf('set_model_config')).toBeLessThan(names.lastIndexOf('get_model_config'))
  })

  it('a failed run does not block the next, and a run no longer wanted is skipped', async () => {
    const be = fakeBackEnd({})
    const modelSync = sync(be)
    const failing = modelSync.run({})
    const skipped = modelSync.run({ stillWanted: () => false })
    await expect(failing).rejects.toThrow(MISSING_CREDENTIALS_TEXT)
    await expect(skipped).resolves.toBeNull()
    expect(be.names().filter((n) => n === 'get_model_config')).toHaveLength(1)
  })
})
