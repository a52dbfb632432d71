// The settings screens come next; the shell already hands this page what it needs to report back.
import type { Settings, UpdateSummary } from '../../api'
import { PageFrame } from '../../shell/PageFrame'
import type { ToastFn } from '../../shell/Toast'

export interface SettingsPageProps {
  toast: ToastFn
  onSaved: (saved: Settings) => void
  onUpdateFound: (update: UpdateSummary | null) => void
  onShowGame: (game: string) => void
}

export function SettingsPage(_props: SettingsPageProps) {
  return <PageFrame title="Settings" />
}
