// Pieces the account, feed, profile and administration screens share: the link that opens a user's profile,
// the reaction summary with its pictures, and the two-click confirmation of destructive buttons.
import { useState, type KeyboardEvent, type MouseEvent, type ReactNode } from 'react'
import { Copy, ExternalLink, User } from 'lucide-react'
import * as api from '../../api'
import { errorText, REACTION_KINDS } from '../../api'
import type { ToastFn } from '../../shell/Toast'
import { SERVICE_URL } from '../../lib/service'
import { sendPageEvent } from '../../lib/pageEvents'
import { reactionCounts, safeColor, safeImage } from './account'

export const REACTION_LABELS: Record<(typeof REACTION_KINDS)[number], string> = { fire: 'Fire', lol: 'LOL', skull: 'Dead' }

export function ReactionPicture({ kind, size = 13 }: { kind: string; size?: number }) {
  const common = { width: size, height: size, viewBox: '0 0 16 16', 'aria-hidden': true } as const
  if (kind === 'fire') {
    return (
      <svg {...common}>
        <path d="M8 1c1 3 4 4.5 4 8.5A4 4 0 0 1 4 9.5C4 7 5.5 6 6 4c.8 1.2 1.5 1.6 2 1.6C8.4 4.5 8.3 2.8 8 1z" fill="#f97316" />
        <path d="M8 8c.6 1.4 2 2 2 3.6A2 2 0 0 1 6 11.6C6 10.4 7.4 9.6 8 8z" fill="#facc15" />
      </svg>
    )
  }
  if (kind === 'lol') {
    return (
      <svg {...common}>
        <circle cx="8" cy="8" r="7" fill="#facc15" />
        <path d="M4.5 6.5l1.5-1M11.5 6.5l-1.5-1" stroke="#78350f" strokeWidth="1.2" strokeLinecap="round" />
        <path d="M4.5 9h7a3.5 3.5 0 0 1-7 0z" fill="#78350f" />
        <path d="M2.6 7.5c-.6 1-.6 2 .2 2.4.7-.5.6-1.4-.2-2.4zM13.4 7.5c.6 1 .6 2-.2 2.4-.7-.5-.6-1.4.2-2.4z" fill="#38bdf8" />
      </svg>
    )
  }
  return (
    <svg {...common}>
      <path d="M8 1.5a5.5 5.5 0 0 0-5.5 5.5c0 2 1 3.2 2 3.9V13h7v-2.1c1-.7 2-1.9 2-3.9A5.5 5.5 0 0 0 8 1.5z" fill="#d4d4d8" />
      <circle cx="5.8" cy="7" r="1.3" fill="#27272a" />
      <circle cx="10.2" cy="7" r="1.3" fill="#27272a" />
      <path d="M6.5 13v1.5M8 13v1.5M9.5 13v1.5" stroke="#d4d4d8" strokeWidth="1" />
    </svg>
  )
}

// Each kind with a count above 0, in kind order, as its picture and the count; nothing without counts.
export function ReactionSummary({ reactions }: { reactions: unknown }) {
  const shown = reactionCounts(reactions)
  if (shown.length === 0) return null
  return (
    <span className="reaction-summary">
      {shown.map(([kind, count]) => (
        <span key={kind} className="reaction-count" title={REACTION_LABELS[kind as keyof typeof REACTION_LABELS]}>
          <ReactionPicture kind={kind} />
          {count}
        </span>
      ))}
    </span>
  )
}

// A user's avatar, or the user icon when there is none (or it is not an https address).
export function Avatar({ url, size = 32 }: { url: unknown; size?: number }) {
  const src = safeImage(url)
  if (!src) {
    return (
      <span className="avatar avatar-empty" style={{ width: size, height: size }}>
        <User size={Math.round(size * 0.55)} aria-hidden />
      </span>
    )
  }
  return <img className="avatar" src={src} alt="" width={size} height={size} referrerPolicy="no-referrer" />
}

interface UserLinkProps {
  id?: string | null
  name: string
  color?: unknown
  children?: ReactNode  // what is shown instead of the name (an avatar)
}

// A name (or avatar) that opens the user's profile page; without an id it is plain text.
export function UserLink({ id, name, color, children }: UserLinkProps) {
  const style = { color: safeColor(color) }
  if (!id) return <span style={style}>{children ?? name}</span>
  const open = (e: MouseEvent | KeyboardEvent) => {
    e.stopPropagation()
    e.preventDefault()
    sendPageEvent('open-profile', { id, name })
  }
  return (
    <span
      className="user-link"
      role="link"
      tabIndex={0}
      style={style}
      title={name === 'You' ? 'Open your profile' : `Open ${name}'s profile`}
      onClick={open}
      onKeyDown={(e) => {
        if (e.key === 'Enter') open(e)
      }}
    >
      {children ?? name}
    </span>
  )
}

// The two-click confirmation: the first click arms, the second acts; `disarm` is for leaving the button (or
// its row) and for losing the focus.
export function useTwoClick(): { armed: boolean; click: (act: () => void) => void; disarm: () => void } {
  const [armed, setArmed] = useState(false)
  return {
    armed,
    click: (act) => {
      if (!armed) {
        setArmed(true)
        return
      }
      setArmed(false)
      act()
    },
    disarm: () => setArmed(false),
  }
}

export function DiscordLogo({ size = 16 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" aria-hidden>
      <path
        fill="#5865f2"
        d="M20.3 4.4A19.6 19.6 0 0 0 15.4 3l-.6 1.3a18.3 18.3 0 0 0-5.6 0L8.6 3a19.5 19.5 0 0 0-4.9 1.5C.6 9.1-.3 13.7.1 18.2A19.8 19.8 0 0 0 6.1 21l1.3-2a12.8 12.8 0 0 1-2-1l.5-.4a14.1 14.1 0 0 0 12.2 0l.5.4a12.8 12.8 0 0 1-2 1l1.3 2a19.7 19.7 0 0 0 6-3c.5-5.2-.9-9.8-3.6-13.6zM8 15.4c-1.2 0-2.2-1.1-2.2-2.4S6.8 10.6 8 10.6s2.2 1.1 2.2 2.4-1 2.4-2.2 2.4zm8 0c-1.2 0-2.2-1.1-2.2-2.4s1-2.4 2.2-2.4 2.2 1.1 2.2 2.4-1 2.4-2.2 2.4z"
      />
    </svg>
  )
}

export function GoogleLogo({ size = 16 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" aria-hidden>
      <path fill="#4285f4" d="M23.5 12.3c0-.8-.1-1.6-.2-2.3H12v4.5h6.5a5.6 5.6 0 0 1-2.4 3.6v3h3.9c2.3-2.1 3.5-5.2 3.5-8.8z" />
      <path fill="#34a853" d="M12 24c3.2 0 6-1.1 8-2.9l-3.9-3a7.2 7.2 0 0 1-10.8-3.8H1.3v3.1A12 12 0 0 0 12 24z" />
      <path fill="#fbbc05" d="M5.3 14.3a7.2 7.2 0 0 1 0-4.6V6.6h-4a12 12 0 0 0 0 10.8l4-3.1z" />
      <path fill="#ea4335" d="M12 4.8c1.8 0 3.3.6 4.6 1.8l3.4-3.4A12 12 0 0 0 1.3 6.6l4 3.1A7.2 7.2 0 0 1 12 4.8z" />
    </svg>
  )
}

// The service's terms and privacy pages, as link buttons.
export function LegalLinks({ prefix }: { prefix?: string }) {
  const open = (path: string) => () => {
    api.openUrl(`${SERVICE_URL}${path}`).catch(() => {})
  }
  return (
    <p className="account-legal muted">
      {prefix ? `${prefix} ` : null}
      <button type="button" className="link-btn" onClick={open('/terms')}>
        Terms
      </button>
      {prefix ? ' and ' : ' · '}
      <button type="button" className="link-btn" onClick={open('/privacy')}>
        Privacy Policy
      </button>
      {prefix ? '.' : null}
    </p>
  )
}

// "Copy link" and "Open in browser" for a link of the service.
export function LinkButtons({ url, toast }: { url: string; toast: ToastFn }) {
  return (
    <>
      <button
        type="button"
        className="icon-btn"
        title="Copy link"
        aria-label="Copy link"
        onClick={() => api.copyText(url).then(() => toast('Link copied'), (e) => toast(errorText(e), true))}
      >
        <Copy size={16} aria-hidden />
      </button>
      <button
        type="button"
        className="icon-btn"
        title="Open in browser"
        aria-label="Open in browser"
        onClick={() => api.openUrl(url).catch((e) => toast(errorText(e), true))}
      >
        <ExternalLink size={16} aria-hidden />
      </button>
    </>
  )
}
