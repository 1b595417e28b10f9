import { describe, expect, it } from 'vitest'
import { createModelSync } from '../../src/features/models/modelSync'
import { settingsRebuiltText, withSettingsRebuiltNotice } from '../../src/features/models/settingsRebuilt'

const CONFIG = {
  provider_key: 'bq',
  model_id: 'o1',
  model_name: 'O1',
  api_key: 'bk',
  base_url: 'bu',
  official_provider: { api_key: 'bk', base_url: 'bu', models: [{ model_id: 'o1', model_name: 'O1' }] },
  custom_models: [],
}

describe('settings rebuilt notice', () => {
  it.each([
    {
      name: 'official model current',
      info: { kept_as: 'kestrimon.json.broken-1', official_credentials: true, current_model: true },
      text: '本地模型配置文件无法读取，已另存为 kestrimon.json.broken-1 并重建。当前模型和官方模型凭证已恢复；自定义模型及其 API Key 已丢失，请在设置中重新添加。',
    },
    {
      name: 'custom model current',
      info: { kept_as: 'kestrimon.json.broken-2', official_credentials: false, current_model: true },
      text: '本地模型配置文件无法读取，已另存为 kestrimon.json.broken-2 并重建。当前使用的自定义模型已恢复；其他自定义模型及其 API Key 和官方模型凭证已丢失，请在设置中重新添加自定义模型，并重新登录以恢复官方模型凭证。',
    },
    {
      name: 'nothing current',
      info: { kept_as: 7 },
      text: '本地模型配置文件无法读取，已另存为 备份文件 并重建。自定义模型及其 API Key 和官方模型凭证已丢失，请在设置中重新添加自定义模型，并重新登录以恢复官方模型凭证。',
    },
  ])('says what was lost: $name', ({ info, text }) => {
    expect(settingsRebuiltText(info)).toBe(text)
  })

  it('shows one message for the first model sync that learns of the rebuild, and none without one', async () => {
    let rebuilt = false
    const shown: string[] = []
    const calls: string[] = []
    const backEnd = async (cmd: string): Promise<unknown> => {
      calls.push(cmd)
      if (cmd !== 'get_model_config') return null
      return rebuilt
        ? { ...CONFIG, settings_rebuilt: { kept_as: 'k', official_credentials: true, current_model: true } }
        : { ...CONFIG }
    }
    const sync = createModelSync({
      invoke: withSettingsRebuiltNotice(backEnd, (t) => shown.push(t)),
      getModels: async () => ({ models: [{ model_id: 'o1', name: 'O1' }] }),
      newId: () => 'new-id',
    })

    await sync.run({ prefix: 'App' })
    expect(shown).toEqual([])

    rebuilt = true
    const first = await sync.run({ prefix: 'App' })
    await sync.run({ prefix: 'Settings' })
    expect(shown).toEqual([settingsRebuiltText({ kept_as: 'k', official_credentials: true, current_model: true })])
    // The rebuilt official credentials are the current ones: the model stays official, nothing is re-filed.
    expect(first?.selectedKey).toBe('official:o1')
    expect(calls).not.toContain('upsert_custom_model_config')
  })

  it('passes answers and failures through unchanged', async () => {
    const shown: string[] = []
    const wrapped = withSettingsRebuiltNotice(async (cmd) => {
      if (cmd === 'boom') throw new Error('boom failed')
      return { settings_rebuilt: { kept_as: 'k' }, cmd }
    }, (t) => shown.push(t))
    await expect(wrapped('other')).resolves.toEqual({ settings_rebuilt: { kept_as: 'k' }, cmd: 'other' })
    await expect(wrapped('boom')).rejects.toThrow('boom failed')
    expect(shown).toEqual([])
  })
})
