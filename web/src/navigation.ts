export type MenuId = 'chat' | 'control' | 'nodes' | 'skills' | 'security'
export type TabId = MenuId | 'settings'

export interface MenuEntry {
  id: MenuId
  label: string
  hint: string
}

export const MENU_ENTRIES: readonly MenuEntry[] = [
  { id: 'chat', label: '对话', hint: '实时聊天' },
  { id: 'control', label: '控制', hint: '远程控制' },
  { id: 'nodes', label: '节点', hint: 'Worker 与节点' },
  { id: 'skills', label: '技能配置', hint: '技能开关' },
  { id: 'security', label: '安全中心', hint: '权限与安全' },
]

export function visibleMenus(disabled: readonly string[]): MenuEntry[] {
  return MENU_ENTRIES.filter((entry) => !disabled.includes(entry.id))
}

/** Listing "nodes" among the hidden menus also switches off node mentions in the chat. */
export function nodeMentionsEnabled(disabled: readonly string[]): boolean {
  return !disabled.includes('nodes')
}
