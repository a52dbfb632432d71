import { memo, useEffect, useRef, useState } from 'react'
import { Link, Star, Users } from 'lucide-react'
import { fileUrl, formatDuration, formatSize, formatTime, type Clip } from '../../api'
import { cardTitle } from './library'
import type { ShareState } from './useShares'

export const PREVIEW_DELAY_MS = 350

export interface CardActions {
  click(clip: Clip, e: React.MouseEvent): void
  mark(clip: Clip, e: React.MouseEvent): void
  menu(clip: Clip, e: React.MouseEvent): void
  star(clip: Clip): void
  share(clip: Clip): void
  // `text` null: the rename was cancelled. `focusLost`: the field gave the keyboard to nothing else (Enter,
  // Escape, a click on no control), so the card takes it back.
  rename(clip: Clip, text: string | null, focusLost: boolean): void
}

interface CardProps {
  clip: Clip
  width: number
  selected: boolean
  selecting: boolean
  menuOpen: boolean
  renaming: boolean
  share: ShareState
  percent: number | null
  actions: CardActions
}

function RenameField({ clip, actions }: { clip: Clip; actions: CardActions }) {
  const cancelled = useRef(false)
  return (
    <input
      className="card-rename"
      aria-label="New name"
      defaultValue={clip.name}
      spellCheck={false}
      autoFocus
      onFocus={(e) => e.currentTarget.select()}
      onClick={(e) => e.stopPropagation()}
      onKeyDown={(e) => {
        e.stopPropagation()
        if (e.key !== 'Enter' && e.key !== 'Escape') return
        // The key ends here: the card that gets the focus back must not take it as a click.
        e.preventDefault()
        if (e.key === 'Escape') cancelled.current = true
        e.currentTarget.blur()
      }}
      onBlur={(e) => actions.rename(clip, cancelled.current ? null : e.currentTarget.value, e.relatedTarget === null)}
    />
  )
}

export const ClipCard = memo(function ClipCard({ clip, width, selected, selecting, menuOpen, renaming, share, percent, actions }: CardProps) {
  const [hover, setHover] = useState(false)
  const [preview, setPreview] = useState(false)
  useEffect(() => {
    if (!hover) {
      setPreview(false)
      return
    }
    const timer = setTimeout(() => setPreview(true), PREVIEW_DELAY_MS)
    return () => clearTimeout(timer)
  }, [hover])

  const meta = [clip.game, formatTime(clip.created), formatSize(clip.size)].filter(Boolean).join(' · ')
  const duration = clip.duration > 0 ? formatDuration(clip.duration) : ''
  const title = cardTitle(clip.name, clip.game)
  const classes = ['card', selected ? 'card-selected' : '', menuOpen ? 'card-menu' : '', selecting ? 'card-selecting' : '']
  return (
    <div
      className={classes.join(' ')}
      style={{ width }}
      data-path={clip.path}
      onMouseEnter={() => setHover(true)}
      onMouseLeave={() => setHover(false)}
      onContextMenu={(e) => actions.menu(clip, e)}
    >
      <div className="thumb">
        <button
          type="button"
          className="thumb-btn"
          aria-label={`${selecting ? 'Select' : 'Play'} ${clip.name}`}
          onClick={(e) => actions.click(clip, e)}
        >
          {clip.thumb ? (
            <img src={fileUrl(clip.thumb)} alt="" loading="lazy" decoding="async" draggable={false} />
          ) : (
            <span className="thumb-empty" />
          )}
          {preview && !menuOpen && !selecting ? (
            <video className="thumb-preview" src={fileUrl(clip.path)} muted loop autoPlay playsInline />
          ) : null}
          {duration ? <span className="thumb-duration">{duration}</span> : null}
        </button>
        <input
          type="checkbox"
          className="select-mark"
          aria-label={`Select ${clip.name}`}
          title={selected ? 'Unselect' : 'Select (or Ctrl+click)'}
          checked={selected}
          onChange={() => {}}
          onClick={(e) => actions.mark(clip, e)}
        />
        <div className={clip.favorite ? 'card-tools card-tools-fav' : 'card-tools'}>
          {share === null ? (
            <button type="button" className="tool-btn" title="Share link (S)" aria-label="Share link" onClick={() => actions.share(clip)}>
              <Link size={14} aria-hidden />
            </button>
          ) : null}
          <button
            type="button"
            className={clip.favorite ? 'tool-btn star-btn starred' : 'tool-btn star-btn'}
            title={clip.favorite ? 'Remove from favorites' : 'Add to favorites'}
            aria-label={clip.favorite ? 'Remove from favorites' : 'Add to favorites'}
            aria-pressed={clip.favorite}
            onClick={() => actions.star(clip)}
          >
            <Star size={14} aria-hidden fill={clip.favorite ? 'currentColor' : 'none'} />
          </button>
        </div>
        {percent !== null ? <div className="upload-bar" style={{ width: `${percent}%` }} /> : null}
      </div>
      <div className="card-text" onClick={(e) => !renaming && actions.click(clip, e)}>
        {renaming ? (
          <RenameField clip={clip} actions={actions} />
        ) : (
          <div className="card-name" title={clip.name}>
            <span className="card-name-head">{title.head}</span>
            {title.tail ? <span className="card-name-tail">{title.tail}</span> : null}
          </div>
        )}
        <div className="card-meta">
          <span className="card-meta-text">{meta}</span>
          {clip.moment ? (
            <span
              className="squad-tag"
              title={clip.squad_from ? `Saved when ${clip.squad_from} clipped it` : 'Your squad saved this moment too'}
            >
              <Users size={12} aria-hidden />
              {clip.squad_from ?? 'Squad'}
            </span>
          ) : null}
        </div>
      </div>
    </div>
  )
})
