// The back end rebuilds a model settings file it cannot read and says so in the answer of
// `get_model_config` (`settings_rebuilt`). The page tells the user once what could not be brought back.

export interface SettingsRebuilt {
  kept_as?: unknown
  official_credentials?: unknown
  current_model?: unknown
}

export function settingsRebuiltText(info: SettingsRebuilt): string {
  const keptAs = typeof info.kept_as === 'string' && info.kept_as !== '' ? info.kept_as : '备份文件'
  const official = info.official_credentials === true
  const current = info.current_model === true
  const head = `本地模型配置文件无法读取，已另存为 ${keptAs} 并重建。`
  if (official) {
    return `${head}当前模型和官方模型凭证已恢复；自定义模型及其 API Key 已丢失，请在设置中重新添加。`
  }
  const kept = current ? '当前使用的自定义模型已恢复；其他自定义模型及其 API Key' : '自定义模型及其 API Key'
  return `${head}${kept} 和官方模型凭证已丢失，请在设置中重新添加自定义模型，并重新登录以恢复官方模型凭证。`
}

type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>

/** Wraps the bridge's invoke: the first `get_model_config` answer that reports a rebuild is shown once. */
export function withSettingsRebuiltNotice(invoke: Invoke, show: (text: string) => void): Invoke {
  let shown = false
  return async (cmd, args) => {
    const answer = await invoke(cmd, args)
    if (!shown && cmd === 'get_model_config' && answer !== null && typeof answer === 'object') {
      const info = (answer as { settings_rebuilt?: unknown }).settings_rebuilt
      if (info !== null && typeof info === 'object') {
        shown = true
        show(settingsRebuiltText(info as SettingsRebuilt))
      }
    }
    return answer
  }
}
