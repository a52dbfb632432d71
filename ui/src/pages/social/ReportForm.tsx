// The report form, for a shared clip or for a user: a reason, an optional note, Send and Cancel.
import { useRef, useState } from 'react'
import * as api from '../../api'
import { errorText, REPORT_REASONS } from '../../api'
import { useEscape } from '../../lib/hooks'
import type { ToastFn } from '../../shell/Toast'
import { REPORT_NOTE_MAX } from './reactions'

export type ReportTarget = { kind: 'clip'; id: string } | { kind: 'user'; id: string }

interface ReportFormProps {
  target: ReportTarget
  onClose: () => void
  toast: ToastFn
}

export function ReportForm({ target, onClose, toast }: ReportFormProps) {
  const [reason, setReason] = useState<string | null>(null)
  const [note, setNote] = useState('')
  const [sending, setSending] = useState(false)
  const form = useRef<HTMLFormElement>(null)
  // Escape closes the form, and only the form (wherever in it the focus is).
  useEscape(onClose)

  const send = async () => {
    if (!reason || sending) return
    // Send is disabled while sending: the focus it had stays in the form instead of falling out to the page,
    // whose shortcuts would take the keys typed next.
    if (document.activeElement instanceof HTMLButtonElement && form.current?.contains(document.activeElement)) {
      form.current.focus({ preventScroll: true })
    }
    setSending(true)
    try {
      if (target.kind === 'clip') await api.reportShare(target.id, reason, note)
      else await api.reportUser(target.id, reason, note)
      toast('Report sent')
      onClose()
    } catch (e) {
      toast(errorText(e), true)
      setSending(false)
    }
  }

  return (
    <form
      ref={form}
      tabIndex={-1}
      className="report-form"
      aria-label="Report"
      onClick={(e) => e.stopPropagation()}
      onSubmit={(e) => {
        e.preventDefault()
        void send()
      }}
    >
      <h3>{target.kind === 'clip' ? "What's wrong with this clip?" : "What's wrong with this profile?"}</h3>
      <div className="report-reasons" role="radiogroup" aria-label="Reason">
        {REPORT_REASONS.map(([id, label]) => (
          <button
            key={id}
            type="button"
            role="radio"
            aria-checked={reason === id}
            className="chip"
            onClick={() => setReason(id)}
          >
            {label}
          </button>
        ))}
      </div>
      <input
        className="settings-field report-note"
        aria-label="Note"
        placeholder="Anything else? (optional)"
        maxLength={REPORT_NOTE_MAX}
        value={note}
        onChange={(e) => setNote(e.target.value)}
      />
      <div className="report-actions">
        <button type="submit" className="btn btn-danger" disabled={!reason || sending}>
          {sending ? 'Sending...' : 'Send report'}
        </button>
        <button type="button" className="btn" onClick={onClose}>
          Cancel
        </button>
      </div>
    </form>
  )
}
