// Display colour. The back end's display area is not built yet: a failed opening call leaves the page empty
// after an error toast.
import { useEffect } from 'react'
import * as api from '../../api'
import { errorText } from '../../api'
import type { ToastFn } from '../../shell/Toast'

export function DisplayPage({ toast }: { toast: ToastFn }) {
  useEffect(() => {
    let live = true
    Promise.all([api.getSettings(), api.displayMonitors()]).catch((e) => live && toast(errorText(e), true))
    return () => {
      live = false
    }
  }, [toast])
  return (
    <div className="page">
      <header className="page-header">
        <h1>Display</h1>
      </header>
    </div>
  )
}
