// The back end's commands as the page calls them: one function per command, with the arguments the command
// reads (camelCase, as the back end's dispatcher looks them up) and the answer the page expects. This is the
// only module that calls the bridge's `invoke`; every screen, store and rule goes through it.
//
// Answers come from outside the page: the types say what the page reads, and the readers still check each
// member before they use it.

import { invoke } from '../bridge'
import type { FeishuConfig } from '../features/control/channels'
import type { SetModelArgs } from '../features/models/modelScreen'
import type { SecuritySettings, SecuritySettingsResponse } from '../features/security/security'
import type { ImportScope, SkillImportResult } from '../features/skills/skills'

type NoAnswer = unknown

// ---- connection to the maker's backend (the remote bridge) ----

export interface InitClientParams {
  user_id: number
  device_id: number
  token: string
  gateway_url: string
}

/** Starts the link to the backend; answers the local port of the bridge. */
export const initClient = (args: { params: InitClientParams }) => invoke<number>('init_client', args)
export const cleanupClient = () => invoke<NoAnswer>('cleanup_client')
export const getConnectionStatus = () => invoke<{ status?: unknown; message?: unknown } | null>('get_connection_status')
export const getDeviceSerial = () => invoke<string>('get_device_serial')
export const openOfficialWebsite = (args: { baseUrl: string }) => invoke<NoAnswer>('open_official_website', args)

// ---- the local gateway process ----

export const bootstrapOpenclaw = () => invoke<NoAnswer>('bootstrap_openclaw')
export const forceKillOpenclawPortOccupants = () => invoke<NoAnswer>('force_kill_openclaw_port_occupants')
export const getOpenclawWsStatus = () => invoke<{ connected?: unknown; error?: unknown } | null>('get_openclaw_ws_status')
/** The gateway's `node.list` payload ({ts, nodes}); read it with `nodesOf`. */
export const listOpenclawNodes = () => invoke<unknown>('list_openclaw_nodes')

// ---- chat ----

export type SendToOpenclawArgs = {
  message: string
  userId: string
  messageId: string
  sessionKey: string
  attachments?: unknown[]
}

/** Answers the run id, or null when no run carries the message. */
export const sendToOpenclaw = (args: SendToOpenclawArgs) => invoke<unknown>('send_to_openclaw', args)
export const sendChatWs = (args: { message: string; sessionKey: string }) => invoke<unknown>('send_chat_ws', args)
export const abortChat = (args: { runId: string; sessionKey: string | null }) => invoke<NoAnswer>('abort_chat', args)
export const getChatHistory = (args: { limit: number; sessionKey: string }) => invoke<unknown>('get_chat_history', args)
export const createChatSession = () => invoke<{ key?: unknown; entry?: { label?: unknown } } | null>('create_chat_session')
export const listChatSessions = (args: { limit: number }) => invoke<{ sessions?: unknown } | null>('list_chat_sessions', args)
export const resetChatSession = (args: { sessionKey: string }) => invoke<NoAnswer>('reset_chat_session', args)
export const deleteChatSession = (args: { sessionKey: string }) => invoke<NoAnswer>('delete_chat_session', args)
export const setChatExecTarget = (args: { sessionKey: string; nodeId: string | null }) =>
  invoke<NoAnswer>('set_chat_exec_target', args)
export const resolveExecApproval = (args: { id: string; decision: string }) => invoke<NoAnswer>('resolve_exec_approval', args)

// ---- security and skills ----

export const getSecuritySettings = () => invoke<SecuritySettingsResponse>('get_security_settings')
export const saveSecuritySettings = (args: { settings: SecuritySettings }) =>
  invoke<SecuritySettingsResponse>('save_security_settings', args)
export const getSkillsList = () => invoke<unknown>('get_skills_list')
export const toggleSkill = (args: { skillKey: string; enabled: boolean }) => invoke<NoAnswer>('toggle_skill', args)
export const pickSkillDirectory = () => invoke<string>('pick_skill_directory')
export const importSkill = (args: { sourcePath: string; scope: ImportScope; overwrite: boolean }) =>
  invoke<SkillImportResult>('import_skill', args)

// ---- chat channels ----

export interface WeixinQrAnswer {
  ret?: unknown
  msg?: string
  status?: unknown
  qrcode?: unknown
  qrcode_img_content?: unknown
  qrcode_img_base64?: unknown
  baseurl?: unknown
  bot_token?: unknown
  ilink_bot_id?: unknown
  ilink_user_id?: unknown
}

export const getWeixinQrcode = () => invoke<WeixinQrAnswer>('get_weixin_qrcode')
export const getWeixinQrcodeStatus = (args: { qrcode: string }) => invoke<WeixinQrAnswer>('get_weixin_qrcode_status', args)
export const saveWeixinConfig = (args: {
  payload: { baseurl: unknown; bot_token: unknown; ilink_bot_id: unknown; ilink_user_id: unknown }
}) => invoke<NoAnswer>('save_weixin_config', args)
export const clearWeixinConfig = () => invoke<NoAnswer>('clear_weixin_config')
export const isWeixinPluginEnabled = () => invoke<boolean>('is_weixin_plugin_enabled')

export const getFeishuConfig = () => invoke<FeishuConfig | null>('get_feishu_config')
export const saveFeishuConfig = (args: { appId: string; appSecret: string }) => invoke<NoAnswer>('save_feishu_config', args)
export const testFeishuConnection = (args: { appId: string; appSecret: string }) =>
  invoke<{ success?: boolean; message?: string; bot_name?: string }>('test_feishu_connection', args)

// ---- models ----

export const setModelConfig = (args: SetModelArgs) => invoke<NoAnswer>('set_model_config', args)
export const upsertCustomModelConfig = (args: {
  id: string
  providerKey: string
  modelId: string
  modelName: string
  apiKey: string
  baseUrl: string
}) => invoke<NoAnswer>('upsert_custom_model_config', args)
export const setOfficialModelProviderModels = (args: { models: { model_id: string; model_name: string }[] }) =>
  invoke<NoAnswer>('set_official_model_provider_models', args)

/**
 * The commands by name, for code written against a command runner: the model sync takes one (so that a
 * wrapper can look at the answers of one command) and names its commands itself.
 */
export function runCommand(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
  return invoke(cmd, args)
}
