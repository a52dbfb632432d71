// Administration. The online service client is not built yet: the reports load fails with an error toast
// and the page shows nothing.
import * as api from '../../api'
import { errorText } from '../../api'
import { useOnOpen } from '../../lib/hooks'
import { PageFrame } from '../../shell/PageFrame'
import type { ToastFn } from '../../shell/Toast'

export function AdminPage({ toast, openReports }: { toast: ToastFn; openReports: number }) {
  useOnOpen((alive) => {
    api.adminReports().catch((e) => alive() && toast(errorText(e), true))
  }, [toast, openReports])
  return <PageFrame title="Admin" />
}
