import { useRef } from 'react'
import { X } from 'lucide-react'
import { useHeldFocus } from '../lib/focus'
import { useEscape } from '../lib/hooks'
import { ReleaseNotes } from './notes'
import type { Release } from './releases'

export interface WhatsNewContent {
  title: string
  releases: Release[]
  offersInstall: boolean
}

interface Props extends WhatsNewContent {
  installing: boolean
  // Why the last install from here failed, shown above the buttons.
  installError?: string
  onClose: () => void
  onInstall: () => void
}

export function WhatsNew({ title, releases, offersInstall, installing, installError, onClose, onInstall }: Props) {
  useEscape(onClose)
  const dialog = useRef<HTMLDivElement>(null)
  const [firstGuard, lastGuard] = useHeldFocus(dialog)

  return (
    <div className="backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div ref={dialog} className="dialog whats-new" role="dialog" aria-modal="true" aria-label={title} tabIndex={-1}>
        {firstGuard}
        <div className="dialog-head">
          <h2>{title}</h2>
          <button type="button" className="icon-btn" title="Close (Esc)" aria-label="Close (Esc)" onClick={onClose}>
            <X size={16} aria-hidden />
          </button>
        </div>
        <div className="dialog-body">
          {releases.length === 0 ? <p className="muted">No notes for this version.</p> : null}
          {releases.map((release) => (
            <section key={release.version}>
              {releases.length > 1 ? <h3>Version {release.version}</h3> : null}
              <ReleaseNotes lines={release.notes} />
            </section>
          ))}
        </div>
        {offersInstall && installError ? (
          <p className="error-text whats-new-error" role="alert">
            {installError}
          </p>
        ) : null}
        <div className="dialog-actions">
          {offersInstall ? (
            <>
              <button type="button" className="btn" onClick={onClose}>
                Later
              </button>
              <button type="button" className="btn btn-primary" disabled={installing} onClick={onInstall}>
                {installing ? 'Updating...' : 'Install and restart'}
              </button>
            </>
          ) : (
            <button type="button" className="btn btn-primary" onClick={onClose}>
              Close
            </button>
          )}
        </div>
        {lastGuard}
      </div>
    </div>
  )
}
