// The gateway's skills as the skills screen lists and filters them.

export interface Skill {
  name: string
  description?: string
  source?: string
  bundled?: boolean
  skillKey: string
  emoji?: string
  homepage?: string
  disabled?: boolean
  eligible?: boolean
}

export interface SkillReport {
  workspaceDir?: string
  managedSkillsDir?: string
  skills: Skill[]
}

export interface SkillImportResult {
  scope: string
  sourcePath: string
  destinationRoot: string
  targetPath: string
  skillDirName: string
  overwritten: boolean
}

export type SkillFilter = 'all' | 'eligible' | 'ineligible'
export type ImportScope = 'shared' | 'workspace'

export const isEnabled = (s: Skill) => s.disabled !== true

export function skillReport(answer: unknown): SkillReport {
  const a = (answer ?? {}) as Partial<SkillReport>
  const skills = Array.isArray(a.skills)
    ? a.skills.filter((s): s is Skill => !!s && typeof s === 'object' && typeof (s as Skill).name === 'string')
    : []
  return {
    workspaceDir: typeof a.workspaceDir === 'string' ? a.workspaceDir : undefined,
    managedSkillsDir: typeof a.managedSkillsDir === 'string' ? a.managedSkillsDir : undefined,
    skills,
  }
}

export function skillCounts(skills: readonly Skill[]) {
  return {
    total: skills.length,
    enabled: skills.filter(isEnabled).length,
    eligible: skills.filter((s) => s.eligible === true).length,
  }
}

export function filterSkills(skills: readonly Skill[], search: string, filter: SkillFilter): Skill[] {
  const needle = search.trim().toLowerCase()
  return skills.filter((s) => {
    if (filter === 'eligible' && s.eligible !== true) return false
    if (filter === 'ineligible' && s.eligible === true) return false
    if (needle === '') return true
    return s.name.toLowerCase().includes(needle) || (s.description ?? '').toLowerCase().includes(needle)
  })
}

export function importTargets(productName: string, report: SkillReport | null) {
  return [
    {
      scope: 'shared' as const,
      label: '共享目录',
      description: `导入后当前设备上的所有 ${productName}/OpenClaw agent 都能看到。`,
      folder: report?.managedSkillsDir || '共享目录路径加载中...',
    },
    {
      scope: 'workspace' as const,
      label: '当前工作区',
      description: '只导入到当前 workspace，对当前工作区生效。',
      folder: report?.workspaceDir ? `${report.workspaceDir}/skills` : '工作区路径加载中...',
    },
  ]
}

export function importMessage(result: SkillImportResult): string {
  return `已导入 ${result.skillDirName} 到${result.scope === 'shared' ? '共享目录' : '当前工作区'}：${result.targetPath}`
}
