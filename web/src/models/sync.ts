// The page-wide ModelSync, wired to the bridge and the REST client.

import { backendApi } from '../api/backend'
import { invoke } from '../bridge'
import { createModelSync } from './modelSync'
import { withSettingsRebuiltNotice } from './settingsRebuilt'

export const modelSync = createModelSync({
  invoke: withSettingsRebuiltNotice(
    (cmd, args) => invoke(cmd, args),
    (text) => window.alert(text),
  ),
  getModels: () => backendApi.getModels(),
})
