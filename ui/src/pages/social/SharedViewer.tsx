// The full-window viewer of shared clips, laid over the page that lists them: the player, the clip's author and
// numbers, reactions, the link, saving into the user's own clips, and the report form. Every text the service
// sends is drawn as text.
import { useEffect, useRef, useState } from 'react'
import { Download, Flag, Link, X } from 'lucide-react'
import * as api from '../../api'
import { dayLabel, errorText, formatTime } from '../../api'
import { useHeldFocus } from '../../lib/focus'
import { useEscape } from '../../lib/hooks'
import { onPageEvent } from '../../lib/pageEvents'
import type { ToastFn } from '../../shell/Toast'
import { num } from '../account/account'
import { Avatar, UserLink } from '../account/shared'
import { ReactionButtons } from './ReactionButtons'
import { ReportForm } from './ReportForm'
import { text, views, type FeedItem } from './reactions'
import { ViewerPlayer } from './ViewerPlayer'
import './social.css'

export interface SharedViewerProps {
  items: FeedItem[]
  index: number
  onIndex: (index: number) => void
  onToggleReaction: (item: FeedItem, kind: string) => void
  onClose: () => void
  toast: ToastFn
}

// The line under the title: the game, the day and time it was shared, and its views.
export function itemLine(item: FeedItem, now = Date.now()): string {
  const created = num(item.created)
  const when = created > 0 ? `${dayLabel(created, now)} ${formatTime(created)}` : ''
  const seen = typeof item.views === 'number' ? views(item.views) : ''
  return [text(item.game), when, seen].filter(Boolean).join(' · ')
}

export function SharedViewer({ items, index, onIndex, onToggleReaction, onClose, toast }: SharedViewerProps) {
  const item = items[index]
  const [reporting, setReporting] = useState(false)
  // The items whose Save is on its way: the busy state belongs to the item, not to the viewer.
  const [saving, setSaving] = useState<ReadonlySet<string>>(new Set())

  // The viewer holds the keyboard as the clip player does: the focus goes in, Tab stays inside, and the card that
  // opened it has the focus again afterwards.
  const dialog = useRef<HTMLDivElement>(null)
  const [firstGuard, lastGuard] = useHeldFocus(dialog)
  // Escape from anywhere in it (the volume slider and the Autoplay switch included) closes the viewer; the report
  // form, when open, takes it first. In full screen the browser's own Escape leaves full screen and nothing more.
  useEscape(() => {
    if (document.fullscreenElement) return false
    onClose()
  })

  useEffect(() => setReporting(false), [item?.id])
  // A user link opened from here shows that profile: the viewer gets out of its way.
  useEffect(() => onPageEvent('open-profile', () => onClose()), [onClose])

  if (!item) return null
  const title = text(item.title)
  const author = item.user ?? null
  const authorName = text(author?.name)
  const mine = item.mine === true

  const itemSaving = saving.has(item.id)
  const save = async () => {
    const id = item.id
    if (saving.has(id)) return
    setSaving((s) => new Set(s).add(id))
    try {
      await api.downloadSharedClip(text(item.video), title, text(item.game) || null, authorName)
      toast('Saved to your clips')
    } catch (e) {
      toast(errorText(e), true)
    }
    setSaving((s) => {
      const next = new Set(s)
      next.delete(id)
      return next
    })
  }

  const copyLink = () => {
    api.copyText(text(item.url)).then(() => toast('Link copied'), (e) => toast(errorText(e), true))
  }

  return (
    <div ref={dialog} className="viewer" role="dialog" aria-modal="true" aria-label={title} tabIndex={-1}>
      {firstGuard}
      <div className="viewer-top">
        {items.length > 1 ? (
          <span className="viewer-position">
            {index + 1} of {items.length}
          </span>
        ) : null}
        <button type="button" className="icon-btn viewer-close" aria-label="Close" title="Close (Esc)" onClick={onClose}>
          <X size={20} aria-hidden />
        </button>
      </div>
      <ViewerPlayer
        key={item.id}
        item={item}
        hasPrev={index > 0}
        hasNext={index < items.length - 1}
        onPrev={() => index > 0 && onIndex(index - 1)}
        onNext={() => index < items.length - 1 && onIndex(index + 1)}
      />
      <div className="viewer-info">
        <div className="viewer-about">
          <h2 className="viewer-title">{title}</h2>
          <div className="viewer-author">
            {author ? (
              <>
                <UserLink id={text(author.id) || null} name={authorName} color={author.color}>
                  <Avatar url={author.avatar} size={28} />
                </UserLink>
                <UserLink id={text(author.id) || null} name={authorName} color={author.color} />
              </>
            ) : null}
            <span className="viewer-line">{itemLine(item)}</span>
          </div>
        </div>
        <div className="viewer-actions">
          <ReactionButtons reactions={item.reactions} onToggle={(kind) => onToggleReaction(item, kind)} />
          <button type="button" className="btn" onClick={copyLink}>
            <Link size={14} aria-hidden /> Copy link
          </button>
          {!mine ? (
            <>
              <button type="button" className="btn" title="Save to your clips" disabled={itemSaving} onClick={() => void save()}>
                <Download size={14} aria-hidden /> {itemSaving ? 'Saving...' : 'Save'}
              </button>
              <button
                type="button"
                className={reporting ? 'btn btn-active' : 'btn'}
                title="Report this clip to the admin"
                aria-pressed={reporting}
                onClick={() => setReporting((r) => !r)}
              >
                <Flag size={14} aria-hidden /> Report
              </button>
            </>
          ) : null}
        </div>
        {reporting ? <ReportForm target={{ kind: 'clip', id: item.id }} onClose={() => setReporting(false)} toast={toast} /> : null}
      </div>
      {lastGuard}
    </div>
  )
}
