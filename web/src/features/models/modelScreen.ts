// The settings page's model part: what it shows for the current model, and the rules of the model
// dialog and the custom-model dialog.

import type { OfficialModel } from '../../api/backend'
import {
  customModelArgs,
  hasCredentials,
  normalizeCustomRecord,
  putCustomFirst,
  type CustomModelRecord,
  type LocalModelConfig,
  type OfficialProvider,
} from './modelSync'

export const CUSTOM_NEW = 'custom-config:new'
export const CUSTOM_SAVED_PREFIX = 'custom-config:saved:'
export const CUSTOM_PRESET_PREFIX = 'custom-config:preset:'

export interface ProviderPreset {
  id: string
  name: string
  mark: string
  description: string
}

export const PROVIDER_PRESETS: readonly ProviderPreset[] = [
  { id: 'deepseek', name: 'DeepSeek', mark: 'DS', description: '第三方官方接入，暂未开放' },
  { id: 'kimi', name: 'Kimi', mark: 'K', description: '第三方官方接入，暂未开放' },
]

export const INCOMPLETE_FORM_TEXT = '请完整填写模型名称、模型 ID、API Key 和 Base URL'
export const DUPLICATE_TEXT = 'provider_key + 模型 ID 组合不能重复'

export interface ModelView {
  loading: boolean
  error: string
  config: LocalModelConfig | null
  officialModels: readonly OfficialModel[]
  customModels: readonly CustomModelRecord[]
  selectedKey: string
}

function selectedCustom(view: ModelView): CustomModelRecord | undefined {
  if (!view.selectedKey.startsWith('custom:')) return undefined
  const id = view.selectedKey.slice('custom:'.length)
  return view.customModels.find((r) => r.id === id)
}

function selectedOfficial(view: ModelView): OfficialModel | undefined {
  if (!view.selectedKey.startsWith('official:')) return undefined
  const id = view.selectedKey.slice('official:'.length)
  return view.officialModels.find((m) => m.model_id === id)
}

function localName(view: ModelView): string {
  const c = view.config
  return (typeof c?.model_name === 'string' && c.model_name.trim()) || (typeof c?.model_id === 'string' && c.model_id.trim()) || ''
}

export function currentModelName(view: ModelView): string {
  const custom = selectedCustom(view)
  if (custom) return custom.model_name
  const official = selectedOfficial(view)
  if (official) return official.name || official.model_id
  const local = localName(view)
  if (local) return local
  return view.loading ? '加载中...' : '未配置模型'
}

export function currentModelDetail(view: ModelView): string {
  if (selectedCustom(view)) return '自定义模型'
  const official = selectedOfficial(view)
  if (official) return `官方模型 · ${official.description || '已接入'}`
  if (localName(view)) {
    if (view.error) return '已读取当前配置，官方模型列表暂不可用'
    return String(view.config?.provider_key ?? '').trim() === 'custom' ? '自定义模型' : '已读取当前模型配置'
  }
  if (view.loading) return '正在同步模型配置'
  if (view.error) return '官方模型列表加载失败'
  return '请选择一个可用模型'
}

/** The custom-model dialog opens on the selected custom record, else the first, else a new one. */
export function initialCustomSelection(view: Pick<ModelView, 'customModels' | 'selectedKey'>): string {
  const id = view.selectedKey.startsWith('custom:') ? view.selectedKey.slice('custom:'.length) : ''
  if (id && view.customModels.some((r) => r.id === id)) return CUSTOM_SAVED_PREFIX + id
  if (view.customModels.length > 0) return CUSTOM_SAVED_PREFIX + view.customModels[0].id
  return CUSTOM_NEW
}

export type SetModelArgs = {
  providerKey: string
  modelId: string
  modelName: string | null
  apiKey: string | null
  baseUrl: string | null
}

/** The `set_model_config` arguments for saving the model dialog's selection, or the reason it cannot be saved. */
export function selectionToApply(
  selectedKey: string,
  customModels: readonly CustomModelRecord[],
  officialModels: readonly OfficialModel[],
  official: OfficialProvider | null,
): { ok: true; args: SetModelArgs } | { ok: false; error: string } {
  if (selectedKey.startsWith('custom:')) {
    const record = customModels.find((r) => r.id === selectedKey.slice('custom:'.length))
    if (!record) return { ok: false, error: '未找到选中的自定义模型' }
    return { ok: true, args: customModelArgs(record) }
  }
  if (selectedKey.startsWith('official:')) {
    if (!hasCredentials(official)) return { ok: false, error: '官方模型 Provider 配置缺失，请重新登录后再试' }
    const model = officialModels.find((m) => m.model_id === selectedKey.slice('official:'.length))
    if (!model) return { ok: false, error: '未找到选中的官方模型' }
    return {
      ok: true,
      args: { providerKey: 'bq', modelId: model.model_id, modelName: model.name ?? null, apiKey: official.api_key, baseUrl: official.base_url },
    }
  }
  return { ok: false, error: '保存失败，请重试' }
}

export interface CustomForm {
  modelName: string
  modelId: string
  apiKey: string
  baseUrl: string
}

export const EMPTY_FORM: Readonly<CustomForm> = Object.freeze({ modelName: '', modelId: '', apiKey: '', baseUrl: '' })

export function formOf(record: CustomModelRecord | undefined): CustomForm {
  if (!record) return { ...EMPTY_FORM }
  return { modelName: record.model_name, modelId: record.model_id, apiKey: record.api_key, baseUrl: record.base_url }
}

/** True when the form differs from the record it edits (or, for a new record, from an empty form). */
export function formDirty(form: CustomForm, record: CustomModelRecord | undefined): boolean {
  const base = formOf(record)
  return (Object.keys(base) as (keyof CustomForm)[]).some((k) => form[k].trim() !== base[k].trim())
}

/** The record a save of the custom form stores, or the text that refuses it. */
export function customRecordToSave(
  form: CustomForm,
  editing: CustomModelRecord | undefined,
  records: readonly CustomModelRecord[],
  newId: () => string,
): { ok: true; record: CustomModelRecord } | { ok: false; error: string } {
  const f = { modelName: form.modelName.trim(), modelId: form.modelId.trim(), apiKey: form.apiKey.trim(), baseUrl: form.baseUrl.trim() }
  if (!f.modelName || !f.modelId || !f.apiKey || !f.baseUrl) return { ok: false, error: INCOMPLETE_FORM_TEXT }
  const provider = editing?.provider_key || 'custom'
  const id = editing?.id ?? newId()
  if (records.some((r) => r.id !== id && r.provider_key === provider && r.model_id === f.modelId)) {
    return { ok: false, error: DUPLICATE_TEXT }
  }
  return {
    ok: true,
    record: normalizeCustomRecord({
      id,
      provider_key: provider,
      model_id: f.modelId,
      model_name: f.modelName,
      api_key: f.apiKey,
      base_url: f.baseUrl,
    }),
  }
}

export { putCustomFirst }
