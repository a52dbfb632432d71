// Display colour. The back end's display area is not built yet: a failed opening call leaves the page empty
// after an error toast.
import * as api from '../../api'
import { errorText } from '../../api'
import { useOnOpen } from '../../lib/hooks'
import { PageFrame } from '../../shell/PageFrame'
import type { ToastFn } from '../../shell/Toast'

export function DisplayPage({ toast }: { toast: ToastFn }) {
  useOnOpen((alive) => {
    Promise.all([api.getSettings(), api.displayMonitors()]).catch((e) => alive() && toast(errorText(e), true))
  }, [toast])
  return <PageFrame title="Display" />
}
