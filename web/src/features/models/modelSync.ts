// ModelSync: reconciles the backend's official model list, the back end's provider store and the current
// model choice. Runs at login, at page start and on the settings page.

export const MISSING_CREDENTIALS_TEXT =
  '本地模型配置缺失：已保存官方模型列表，但缺少官方模型凭证，请退出登录后重新登录。'

export const STORE_CREDENTIALS_FAILED_TEXT = '保存官方模型凭证失败：'

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message
  return typeof error === 'string' ? error : String(error)
}

export interface ProviderModel {
  model_id: string
  model_name: string
}

export interface OfficialProvider {
  api_key: string
  base_url: string
  models: ProviderModel[]
}

export interface CustomModelRecord {
  id: string
  provider_key: string
  model_id: string
  model_name: string
  api_key: string
  base_url: string
}

/** The answer of `get_model_config`. */
export interface LocalModelConfig {
  provider_key?: string
  model_id?: string
  model_name?: string
  api_key?: string
  base_url?: string
  official_provider?: { api_key?: string; base_url?: string; models?: ProviderModel[] } | null
  custom_models?: Partial<CustomModelRecord>[]
  [key: string]: unknown
}

export interface OfficialModelInfo {
  model_id: string
  name?: string
  [key: string]: unknown
}

export interface ProviderOverride {
  api_key?: string | null
  base_url?: string | null
  models?: ProviderModel[]
}

export interface ModelSyncResult {
  config: LocalModelConfig
  officialProvider: OfficialProvider | null
  customModels: CustomModelRecord[]
  selectedKey: string
}

export interface ModelSyncOptions {
  override?: ProviderOverride | null
  prefix?: string
  /** Asked when the run's turn comes; false skips it (the login it was started for has ended). */
  stillWanted?: () => boolean
}

export interface ModelSyncDeps {
  invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>
  getModels: () => Promise<unknown>
  newId?: () => string | null
  now?: () => number
}

const OFFICIAL_PROVIDER_KEY = 'bq'

function text(value: unknown): string {
  return typeof value === 'string' ? value.trim() : ''
}

export function hasCredentials(provider: OfficialProvider | null): provider is OfficialProvider {
  return provider !== null && provider.api_key !== '' && provider.base_url !== ''
}

export function normalizeCustomRecord(record: Partial<CustomModelRecord>): CustomModelRecord {
  const modelId = text(record.model_id)
  return {
    id: text(record.id),
    provider_key: text(record.provider_key) || 'custom',
    model_id: modelId,
    model_name: text(record.model_name) || modelId,
    api_key: text(record.api_key),
    base_url: text(record.base_url),
  }
}

function normalizeProviderModels(models: unknown): ProviderModel[] {
  if (!Array.isArray(models)) return []
  return models
    .filter((m): m is Record<string, unknown> => m !== null && typeof m === 'object')
    .map((m) => ({ model_id: text(m.model_id), model_name: text(m.model_name) }))
}

export function officialModelsOf(answer: unknown): OfficialModelInfo[] {
  const models = (answer as { models?: unknown } | null)?.models
  if (!Array.isArray(models)) return []
  return models.filter(
    (m): m is OfficialModelInfo => m !== null && typeof m === 'object' && typeof (m as OfficialModelInfo).model_id === 'string',
  )
}

/** A custom model as `set_model_config` takes it. */
export function customModelArgs(record: CustomModelRecord) {
  return {
    providerKey: record.provider_key,
    modelId: record.model_id,
    modelName: record.model_name,
    apiKey: record.api_key,
    baseUrl: record.base_url,
  }
}

/** A custom model as `upsert_custom_model_config` keeps it. */
export function customRecordArgs(record: CustomModelRecord) {
  return { id: record.id, ...customModelArgs(record) }
}

/** New record first; an older record with the same id, or the same provider and model id, is dropped. */
export function putCustomFirst(records: readonly CustomModelRecord[], record: CustomModelRecord): CustomModelRecord[] {
  return [
    record,
    ...records.filter(
      (r) => r.id !== record.id && !(r.provider_key === record.provider_key && r.model_id === record.model_id),
    ),
  ]
}

function defaultNewId(): string | null {
  const c = (globalThis as { crypto?: { randomUUID?: () => string } }).crypto
  try {
    return typeof c?.randomUUID === 'function' ? c.randomUUID() : null
  } catch {
    return null
  }
}

export function createModelSync(deps: ModelSyncDeps) {
  const newId = deps.newId ?? defaultNewId
  const now = deps.now ?? Date.now

  async function reconcile(
    officialModels: readonly OfficialModelInfo[],
    override: ProviderOverride | null | undefined,
    prefix: string,
  ): Promise<ModelSyncResult> {
    const config = ((await deps.invoke('get_model_config')) ?? {}) as LocalModelConfig
    const provider = text(config.provider_key) || OFFICIAL_PROVIDER_KEY
    const modelId = text(config.model_id)
    const modelName = text(config.model_name) || modelId
    const apiKey = text(config.api_key)
    const baseUrl = text(config.base_url)

    const stored = config.official_provider ?? null
    const overrideModels = normalizeProviderModels(override?.models)
    const official: OfficialProvider = {
      api_key: text(override?.api_key) || text(stored?.api_key),
      base_url: text(override?.base_url) || text(stored?.base_url),
      models: overrideModels.length > 0 ? overrideModels : normalizeProviderModels(stored?.models),
    }
    const officialProvider =
      official.api_key === '' && official.base_url === '' && official.models.length === 0 ? null : official

    let customModels = (Array.isArray(config.custom_models) ? config.custom_models : [])
      .filter((r) => r !== null && typeof r === 'object')
      .map(normalizeCustomRecord)

    const isOfficial = provider === OFFICIAL_PROVIDER_KEY
    const currentOfficial =
      isOfficial && modelId !== '' ? officialModels.find((m) => m.model_id === modelId) : undefined
    const usesOfficialCredentials =
      isOfficial && hasCredentials(officialProvider) && apiKey === officialProvider.api_key && baseUrl === officialProvider.base_url
    // The official service's address with a key it no longer hands out: the choice was made with an
    // earlier login's credentials, which this login's replace. It is no custom model.
    const usesOfficialService =
      usesOfficialCredentials || (isOfficial && hasCredentials(officialProvider) && baseUrl === officialProvider.base_url)

    const sameModel = (r: CustomModelRecord) => r.model_id === modelId && r.api_key === apiKey && r.base_url === baseUrl
    let match = customModels.find((r) => r.provider_key === provider && sameModel(r))
    if (!match && isOfficial && !usesOfficialService) {
      match = customModels.find((r) => r.provider_key === 'custom' && sameModel(r))
    }

    if (!match && modelId !== '' && apiKey !== '' && baseUrl !== '' && !usesOfficialService) {
      const record: CustomModelRecord = {
        id: newId() ?? `custom-${now()}`,
        provider_key: isOfficial ? 'custom' : provider,
        model_id: modelId,
        model_name: modelName,
        api_key: apiKey,
        base_url: baseUrl,
      }
      await deps.invoke('upsert_custom_model_config', customRecordArgs(record))
      customModels = putCustomFirst(customModels, record)
      match = record
    }

    let selectedKey = ''
    let toApply: OfficialModelInfo | undefined
    if (match) {
      selectedKey = `custom:${match.id}`
    } else if (currentOfficial) {
      selectedKey = `official:${currentOfficial.model_id}`
      if (hasCredentials(officialProvider) && !usesOfficialCredentials) toApply = currentOfficial
    } else if (hasCredentials(officialProvider) && officialModels.length > 0) {
      toApply = officialModels[0]
      selectedKey = `official:${toApply.model_id}`
    }

    if (toApply) {
      try {
        await deps.invoke('set_model_config', {
          providerKey: OFFICIAL_PROVIDER_KEY,
          modelId: toApply.model_id,
          modelName: toApply.name ?? null,
          apiKey: officialProvider?.api_key || null,
          baseUrl: officialProvider?.base_url || null,
        })
      } catch (error) {
        console.error(`[${prefix}] Failed to sync model config:`, error)
      }
    }

    return { config, officialProvider, customModels, selectedKey }
  }

  async function sync(options: ModelSyncOptions): Promise<ModelSyncResult> {
    const prefix = options.prefix ?? 'ModelConfig'
    const override = options.override ?? null
    const overrideKey = text(override?.api_key)
    const overrideBase = text(override?.base_url)
    if (overrideKey !== '' && overrideBase !== '') {
      try {
        await deps.invoke('set_official_model_provider', { apiKey: overrideKey, baseUrl: overrideBase })
      } catch (error) {
        // Credentials that were not stored are gone at the next start: fail the run, so its caller
        // shows it as it shows the run's other failures.
        console.error(`[${prefix}] Failed to store official provider:`, error)
        throw new Error(`${STORE_CREDENTIALS_FAILED_TEXT}${errorText(error)}`)
      }
    }

    let officialModels: OfficialModelInfo[] = []
    try {
      officialModels = officialModelsOf(await deps.getModels())
      if (officialModels.length > 0) {
        await deps.invoke('set_official_model_provider_models', {
          models: officialModels.map((m) => ({ model_id: m.model_id, model_name: m.name ?? m.model_id })),
        })
      }
    } catch (error) {
      console.error(`[${prefix}] Failed to sync official models:`, error)
      officialModels = []
    }

    const result = await reconcile(officialModels, override, prefix)
    if (result.selectedKey === '' && result.officialProvider !== null && result.officialProvider.models.length > 0 && !hasCredentials(result.officialProvider)) {
      throw new Error(MISSING_CREDENTIALS_TEXT)
    }
    return result
  }

  // Runs never overlap: a run started while another is under way waits for it. At login this puts the
  // login's run (which stores the fresh credentials) before the page's own run.
  let tail: Promise<unknown> = Promise.resolve()

  function run(options: ModelSyncOptions = {}): Promise<ModelSyncResult | null> {
    const next = tail.then(() => {
      if (options.stillWanted && !options.stillWanted()) return null
      return sync(options)
    })
    tail = next.catch(() => undefined)
    return next
  }

  return { run, reconcile }
}

export function isMissingCredentialsError(error: unknown): boolean {
  const message = error instanceof Error ? error.message : typeof error === 'string' ? error : ''
  return message.includes(MISSING_CREDENTIALS_TEXT)
}
