// The page-wide ModelSync, wired to the bridge and the REST client.

import { backendApi } from '../../api/backend'
import { runCommand } from '../../api/commands'
import { createModelSync } from './modelSync'
import { withSettingsRebuiltNotice } from './settingsRebuilt'

export const modelSync = createModelSync({
  invoke: withSettingsRebuiltNotice(
    runCommand,
    (text) => window.alert(text),
  ),
  getModels: () => backendApi.getModels(),
})
