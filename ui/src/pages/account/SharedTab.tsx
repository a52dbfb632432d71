// The Shared links tab: the storage meter and one row per shared clip or screenshot, with pin, link name,
// copy, open and a two-click delete.
import { Fragment, useState, type ReactNode } from 'react'
import { MessageCircle, Pencil, Pin, PinOff, Trash2 } from 'lucide-react'
import * as api from '../../api'
import { errorText, formatSize, type Me, type Share } from '../../api'
import { RetryButton } from '../../lib/RetryButton'
import type { ToastFn } from '../../shell/Toast'
import { Row, Section } from '../settings/controls'
import { LINK_NAME_EXAMPLE, num, pinLimit, reactionCounts, shareHintParts, storageFull, storageHint, storagePercent, wantedSlug } from './account'
import { LinkButtons, ReactionSummary, useTwoClick } from './shared'

interface SharedTabProps {
  me: Me
  setMe: (update: (me: Me | null | undefined) => Me | null | undefined) => void
  shares: Share[]
  sharesError: string
  setShares: (update: (shares: Share[]) => Share[]) => void
  // Loads the account and its shared links again.
  onRetry: () => Promise<void>
  toast: ToastFn
}

export function SharedTab({ me, setMe, shares, sharesError, setShares, onRetry, toast }: SharedTabProps) {
  const used = num(me.used)
  const quota = num(me.quota)
  const full = storageFull(used, quota)
  const contact = typeof me.contact === 'string' && me.contact ? me.contact : null
  const limit = pinLimit(me)
  const pinned = shares.filter((s) => s.kind !== 'shot' && s.pinned === true).length

  const merge = (id: string, reply: unknown) => {
    if (!reply || typeof reply !== 'object') return
    setShares((list) => list.map((s) => (s.id === id ? { ...s, ...(reply as Partial<Share>) } : s)))
  }
  // A link name's reply: without a `slug` the share has none any more; a reply that is no share at all leaves
  // the name that was asked for.
  const mergeSlug = (id: string, reply: unknown, wanted: string) => {
    const record = reply && typeof reply === 'object' && !Array.isArray(reply) ? (reply as Partial<Share>) : { slug: wanted }
    setShares((list) =>
      list.map((s) => {
        if (s.id !== id) return s
        const next: Share = { ...s, ...record }
        if (typeof record.slug !== 'string' || record.slug === '') delete next.slug
        return next
      }),
    )
  }
  const removed = (share: Share) => {
    setShares((list) => list.filter((s) => s.id !== share.id))
    setMe((m) => (m ? { ...m, used: Math.max(0, num(m.used) - num(share.size)) } : m))
    toast('Link deleted')
  }

  return (
    <>
      <Section title="Storage">
        <div className="settings-row storage-row">
          <div className="settings-row-text">
            <div className="settings-row-label">
              <strong>{formatSize(used)}</strong>
              {` of ${formatSize(quota)} used`}
            </div>
            <div className={full ? 'meter meter-full' : 'meter'} role="meter" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(storagePercent(used, quota))} aria-label="Storage used">
              <div className="meter-fill" style={{ width: `${storagePercent(used, quota)}%` }} />
            </div>
            <div className="settings-row-hint">{storageHint(me)}</div>
          </div>
          {contact && me.admin !== true ? (
            <button type="button" className="btn btn-small" onClick={() => api.openUrl(contact).catch((e) => toast(errorText(e), true))}>
              <MessageCircle size={14} aria-hidden />
              Ask for more space
            </button>
          ) : null}
        </div>
      </Section>
      <Section title="Shared clips and screenshots">
        {sharesError ? (
          <div className="settings-intro shares-error">
            <span className="error-text" role="alert">
              {sharesError}
            </span>
            <RetryButton onRetry={onRetry} />
          </div>
        ) : null}
        {shares.length === 0 && !sharesError ? <p className="settings-intro">Nothing shared yet.</p> : null}
        {shares.map((share) => (
          <ShareRow
            key={share.id}
            share={share}
            me={me}
            pinLimit={limit}
            pinsUsedUp={pinned >= limit}
            onChanged={(reply) => merge(share.id, reply)}
            onSlug={(reply, wanted) => mergeSlug(share.id, reply, wanted)}
            onDeleted={() => removed(share)}
            toast={toast}
          />
        ))}
      </Section>
    </>
  )
}

interface ShareRowProps {
  share: Share
  me: Me
  pinLimit: number
  pinsUsedUp: boolean
  onChanged: (reply: unknown) => void
  onSlug: (reply: unknown, wanted: string) => void
  onDeleted: () => void
  toast: ToastFn
}

function ShareRow({ share, me, pinLimit, pinsUsedUp, onChanged, onSlug, onDeleted, toast }: ShareRowProps) {
  const slug = typeof share.slug === 'string' ? share.slug : ''
  const [editing, setEditing] = useState(false)
  const [text, setText] = useState(slug)
  const [editError, setEditError] = useState('')
  const deleteArm = useTwoClick()
  // The request this row has on its way: its control stays disabled until the reply, so a second click
  // cannot send it twice.
  const [busy, setBusy] = useState<'slug' | 'pin' | 'delete' | null>(null)
  const clip = share.kind !== 'shot'
  const isPinned = share.pinned === true
  const title = typeof share.title === 'string' ? share.title : ''

  const saveSlug = async () => {
    if (busy) return
    const wanted = wantedSlug(text)
    if (wanted === slug) {
      setEditing(false)
      return
    }
    setBusy('slug')
    try {
      onSlug(await api.setSlug(share.id, wanted), wanted)
      setEditing(false)
      setEditError('')
      toast(wanted === '' ? 'Link name removed' : 'Link name saved')
    } catch (e) {
      setEditError(errorText(e))
    }
    setBusy(null)
  }
  const cancel = () => {
    setEditing(false)
    setText(slug)
    setEditError('')
  }
  const pin = async () => {
    if (busy) return
    setBusy('pin')
    try {
      onChanged(await api.setPinned(share.id, !isPinned))
    } catch (e) {
      toast(errorText(e), true)
    }
    setBusy(null)
  }
  const remove = async () => {
    if (busy) return
    setBusy('delete')
    try {
      await api.deleteShare(share.id)
      onDeleted()
    } catch (e) {
      toast(errorText(e), true)
      setBusy(null)
    }
  }

  const { before, after } = shareHintParts(share, Date.now())
  const parts: ReactNode[] = [...before]
  if (reactionCounts(share.reactions).length > 0) parts.push(<ReactionSummary reactions={share.reactions} />)
  parts.push(...after)
  const pinTitle = isPinned ? 'Unpin from your profile' : pinsUsedUp ? `You can pin ${pinLimit} clips` : 'Pin to the top of your profile (kept forever)'

  return (
    <div className="share-row" data-testid="share-row" onMouseLeave={deleteArm.disarm}>
      <Row
        label={
          <>
            {isPinned ? <Pin size={13} aria-label="Pinned" className="share-pin" /> : null}
            {title}
          </>
        }
        hint={parts.map((part, i) => (
          <Fragment key={i}>
            {i > 0 ? ' · ' : null}
            {part}
          </Fragment>
        ))}
      >
        {clip && pinLimit > 0 ? (
          <button
            type="button"
            className="icon-btn"
            title={pinTitle}
            aria-label={pinTitle}
            aria-pressed={isPinned}
            disabled={busy !== null || (!isPinned && pinsUsedUp)}
            onClick={() => void pin()}
          >
            {isPinned ? <PinOff size={16} aria-hidden /> : <Pin size={16} aria-hidden />}
          </button>
        ) : null}
        {clip && me.custom_banned !== true && !editing ? (
          <button
            type="button"
            className="icon-btn"
            title={slug ? `Link name: ${slug}` : 'Give it a link name'}
            aria-label={slug ? `Link name: ${slug}` : 'Give it a link name'}
            onClick={() => {
              setText(slug)
              setEditing(true)
            }}
          >
            <Pencil size={16} aria-hidden />
          </button>
        ) : null}
        <LinkButtons url={share.url} toast={toast} />
        {deleteArm.armed ? (
          <button
            type="button"
            className="btn btn-small btn-danger"
            disabled={busy !== null}
            onClick={() => deleteArm.click(() => void remove())}
          >
            Delete link
          </button>
        ) : (
          <button
            type="button"
            className="icon-btn"
            title="Delete link"
            aria-label="Delete link"
            disabled={busy !== null}
            onClick={() => deleteArm.click(() => {})}
          >
            <Trash2 size={16} aria-hidden />
          </button>
        )}
      </Row>
      {editing ? (
        <div className="share-editor">
          <span className="slug-prefix">/c/</span>
          <input
            className="settings-field slug-field"
            aria-label="Link name"
            placeholder={LINK_NAME_EXAMPLE}
            spellCheck={false}
            maxLength={40}
            autoFocus
            value={text}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') void saveSlug()
            }}
          />
          <button type="button" className="btn btn-small btn-primary" disabled={busy === 'slug'} onClick={() => void saveSlug()}>
            Save
          </button>
          <button type="button" className="btn btn-small" disabled={busy === 'slug'} onClick={cancel}>
            Cancel
          </button>
          {editError ? <span className="error-text">{editError}</span> : null}
        </div>
      ) : null}
    </div>
  )
}
