// The Feed page: who in the squad plays what right now, the squad's leaderboard, and the clips the squad
// shared, which open in the viewer. It loads on open, every 30 s and when the account changes; a failed load
// keeps what is shown and says why. A feed that never loaded is an error with Retry, not an empty squad.
import { useCallback, useEffect, useRef, useState } from 'react'
import { CloudOff, Gamepad2, Users } from 'lucide-react'
import * as api from '../../api'
import { errorText, on } from '../../api'
import { useEvery, useNow } from '../../lib/hooks'
import { RetryButton } from '../../lib/RetryButton'
import { PageFrame } from '../../shell/PageFrame'
import type { ToastFn } from '../../shell/Toast'
import { num } from '../account/account'
import { Avatar, UserLink } from '../account/shared'
import { FeedCard } from './FeedCard'
import { elapsed } from './feed'
import { Leaderboard } from './Leaderboard'
import { text, type FeedItem, type FeedUser } from './reactions'
import { useSharedItems } from './useSharedItems'
import './social.css'

export const FEED_POLL_MS = 30_000
export const REDRAW_MS = 60_000

interface Playing {
  user?: FeedUser | null
  game?: unknown
  since?: unknown
}

interface Feed {
  squad: boolean
  playing: Playing[]
}

// The feed's clips that can be shown: objects with a text id.
export function feedItems(value: unknown): FeedItem[] {
  if (!Array.isArray(value)) return []
  return value.filter((i): i is FeedItem => !!i && typeof i === 'object' && typeof (i as FeedItem).id === 'string')
}

const records = <T,>(value: unknown): T[] => (Array.isArray(value) ? value.filter((v): v is T => !!v && typeof v === 'object') : [])

export function GoAccount({ onClick }: { onClick: () => void }) {
  return (
    <button type="button" className="btn btn-primary" onClick={onClick}>
      Go to Account
    </button>
  )
}

// The list of shared clips as cards that open the viewer; the author is left out on a profile.
export function FeedGrid({ shared, showAuthor }: { shared: ReturnType<typeof useSharedItems>; showAuthor: boolean }) {
  return (
    <div className="feed-grid">
      {shared.items.map((item) => (
        <FeedCard
          key={item.id}
          item={item}
          showAuthor={showAuthor}
          onOpen={() => shared.open(item.id)}
          onToggleReaction={(kind) => shared.toggle(item.id, kind)}
        />
      ))}
    </div>
  )
}

function PlayingCard({ entry, now }: { entry: Playing; now: number }) {
  const user = entry.user ?? null
  const id = text(user?.id) || null
  const name = text(user?.name)
  const since = elapsed(num(entry.since), now)
  return (
    <div className="playing-card" data-testid="playing">
      <UserLink id={id} name={name} color={user?.color}>
        <Avatar url={user?.avatar} size={36} />
      </UserLink>
      <div className="playing-text">
        <UserLink id={id} name={name} color={user?.color} />
        <div className="playing-game">
          <Gamepad2 size={14} aria-hidden />
          <span>{text(entry.game)}</span>
        </div>
        {since ? (
          <div className="playing-since">
            <span className="live-dot" aria-hidden />
            {since}
          </div>
        ) : null}
      </div>
    </div>
  )
}

export function FeedPage({ toast, goAccount }: { toast: ToastFn; goAccount: () => void }) {
  // undefined while loading, null when logged out.
  const [feed, setFeed] = useState<Feed | null | undefined>(undefined)
  // Why the feed could not be loaded while there is none to show; the page says so instead of the feed.
  const [loadError, setLoadError] = useState('')
  const loaded = useRef(false)
  const shared = useSharedItems(toast)
  const { setItems, close } = shared
  const now = useNow(REDRAW_MS)
  const ticket = useRef(0)
  const live = useRef(true)

  const load = useCallback(() => {
    const mine = ++ticket.current
    const current = () => live.current && mine === ticket.current
    return api.accountMe()
      .then(async (me) => {
        if (!me) {
          // Logged out: the squad's clips (and a viewer open on one) go with the account.
          if (current()) {
            loaded.current = true
            setLoadError('')
            setFeed(null)
            close()
            setItems([])
          }
          return
        }
        const reply = (await api.feedGet()) as { squad?: unknown; playing?: unknown; clips?: unknown } | null
        if (!current()) return
        loaded.current = true
        setLoadError('')
        setFeed({ squad: reply?.squad === true, playing: records<Playing>(reply?.playing) })
        setItems(feedItems(reply?.clips))
      })
      .catch((e) => {
        if (!current()) return
        // With a feed on screen the failure is news of the moment; without one it is what the page shows.
        if (loaded.current) toast(errorText(e), true)
        else setLoadError(errorText(e))
      })
  }, [toast, setItems, close])

  useEffect(() => {
    live.current = true
    load()
    const off = on('account-changed', load)
    return () => {
      live.current = false
      off()
    }
  }, [load])
  useEvery(FEED_POLL_MS, load)

  return (
    <PageFrame title="Feed">
      {feed === undefined && loadError ? (
        <div className="empty-state">
          <CloudOff size={36} aria-hidden />
          <h2>Couldn't load your feed</h2>
          <p className="error-text" role="alert">
            {loadError}
          </p>
          <RetryButton onRetry={load} />
        </div>
      ) : null}
      {feed === null ? (
        <div className="empty-state">
          <Users size={36} aria-hidden />
          <h2>Log in to see your friends</h2>
          <p>Your squad's games and clips show up here.</p>
          <GoAccount onClick={goAccount} />
        </div>
      ) : null}
      {feed && !feed.squad ? (
        <div className="empty-state">
          <Users size={36} aria-hidden />
          <h2>No squad yet</h2>
          <p>Make or join one under Account.</p>
          <GoAccount onClick={goAccount} />
        </div>
      ) : null}
      {feed?.squad ? (
        <>
          <section className="feed-section" aria-label="Playing now">
            <h2>Playing now</h2>
            {feed.playing.length === 0 ? <p className="muted">Nobody in your squad is playing right now.</p> : null}
            <div className="playing-list">
              {feed.playing.map((entry, i) => (
                <PlayingCard key={text(entry.user?.id) || i} entry={entry} now={now} />
              ))}
            </div>
          </section>
          <Leaderboard />
          <section className="feed-section" aria-label="Shared clips">
            <h2>Shared clips</h2>
            {shared.items.length === 0 ? <p className="muted">Clips your squad shares show up here.</p> : null}
            <FeedGrid shared={shared} showAuthor />
          </section>
        </>
      ) : null}
      {shared.viewer}
    </PageFrame>
  )
}
