import { useRef, useState } from 'react'
import * as api from '../../api'
import { errorText, type SharedLink } from '../../api'
import { useHeldFocus } from '../../lib/focus'
import { useEscape } from '../../lib/hooks'
import { linkOf } from './useShares'
import { normaliseSlug } from './library'
import { LINK_NAME_EXAMPLE } from '../account/account'

interface Props {
  clipName: string
  link: SharedLink
  // What gets the keyboard back when the dialog closes, when it is not what had it as the dialog opened.
  opener?: HTMLElement | null
  onClose: () => void
  onSaved: (link: SharedLink, named: boolean) => void
}

// The share site's address, as the prefix of the link name: taken from the link itself.
function sitePrefix(url: string): string {
  try {
    return `${new URL(url).host}/c/`
  } catch {
    return '/c/'
  }
}

export function LinkNameDialog({ clipName, link, opener, onClose, onSaved }: Props) {
  const [text, setText] = useState(link.slug ?? '')
  const [error, setError] = useState('')
  const [saving, setSaving] = useState(false)
  const slug = normaliseSlug(text)
  const unchanged = slug === (link.slug ?? '')

  useEscape(onClose)
  const form = useRef<HTMLFormElement>(null)
  const [firstGuard, lastGuard] = useHeldFocus(form, { first: true, opener })

  const save = async () => {
    if (saving || unchanged) return
    setSaving(true)
    try {
      const saved = linkOf(await api.setSlug(link.id, slug))
      await api.copyText(saved.url).catch(() => {})
      onSaved(saved, slug !== '')
    } catch (e) {
      setError(errorText(e))
      setSaving(false)
    }
  }

  return (
    <div className="backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <form
        ref={form}
        tabIndex={-1}
        className="dialog link-dialog"
        role="dialog"
        aria-modal="true"
        aria-label="Link name"
        onSubmit={(e) => {
          e.preventDefault()
          void save()
        }}
      >
        {firstGuard}
        <h2>Link name</h2>
        <p className="muted">{clipName}</p>
        <div className="slug-field">
          <span className="slug-prefix">{sitePrefix(link.url)}</span>
          <input
            autoFocus
            spellCheck={false}
            maxLength={40}
            placeholder={LINK_NAME_EXAMPLE}
            aria-label="Link name"
            value={text}
            onChange={(e) => {
              setText(e.target.value)
              setError('')
            }}
          />
        </div>
        {error ? <p className="error-text" role="alert">{error}</p> : null}
        <div className="dialog-actions">
          <button type="button" className="btn" onClick={onClose}>
            {link.slug ? 'Cancel' : 'Skip'}
          </button>
          <button type="submit" className="btn btn-primary" disabled={saving || unchanged}>
            {saving ? 'Saving...' : 'Save'}
          </button>
        </div>
        {lastGuard}
      </form>
    </div>
  )
}
