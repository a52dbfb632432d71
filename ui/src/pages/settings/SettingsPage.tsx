// The settings screens come next; the shell already hands this page what it needs to report back.
import type { Settings, UpdateSummary } from '../../api'
import type { ToastFn } from '../../shell/Toast'

export interface SettingsPageProps {
  toast: ToastFn
  onSaved: (saved: Settings) => void
  onUpdateFound: (update: UpdateSummary | null) => void
  onShowGame: (game: string) => void
}

export function SettingsPage(_props: SettingsPageProps) {
  return (
    <div className="page">
      <header className="page-header">
        <h1>Settings</h1>
      </header>
    </div>
  )
}
