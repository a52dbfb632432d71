// Administration. The online service client is not built yet: the reports load fails with an error toast
// and the page shows nothing.
import { useEffect } from 'react'
import * as api from '../../api'
import { errorText } from '../../api'
import type { ToastFn } from '../../shell/Toast'

export function AdminPage({ toast, openReports }: { toast: ToastFn; openReports: number }) {
  useEffect(() => {
    let live = true
    api.adminReports().catch((e) => live && toast(errorText(e), true))
    return () => {
      live = false
    }
  }, [toast, openReports])
  return (
    <div className="page">
      <header className="page-header">
        <h1>Admin</h1>
      </header>
    </div>
  )
}
