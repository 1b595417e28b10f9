// The page-wide ModelSync, wired to the bridge and the REST client.

import { backendApi } from '../api/backend'
import { invoke } from '../bridge'
import { createModelSync } from './modelSync'

export const modelSync = createModelSync({
  invoke: (cmd, args) => invoke(cmd, args),
  getModels: () => backendApi.getModels(),
})
