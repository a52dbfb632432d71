// Feed, Badges and a user's profile. The Feed page lists the clips the squad shared and opens them in the
// viewer; the squad's other news is not built yet.
import { useState } from 'react'
import { ArrowLeft, Trophy, User, Users } from 'lucide-react'
import * as api from '../../api'
import { errorText } from '../../api'
import { useOnOpen } from '../../lib/hooks'
import { PageFrame } from '../../shell/PageFrame'
import type { ToastFn } from '../../shell/Toast'
import { FeedCard } from './FeedCard'
import type { FeedItem } from './reactions'
import { useSharedItems } from './useSharedItems'

type Load = 'loading' | 'logged-out' | 'failed' | 'ready'

// The feed's clips that can be shown: objects with a text id.
function feedItems(value: unknown): FeedItem[] {
  if (!Array.isArray(value)) return []
  return value.filter((i): i is FeedItem => !!i && typeof i === 'object' && typeof (i as FeedItem).id === 'string')
}

function GoAccount({ onClick }: { onClick: () => void }) {
  return (
    <button type="button" className="btn btn-primary" onClick={onClick}>
      Go to Account
    </button>
  )
}

export function FeedPage({ toast, goAccount }: { toast: ToastFn; goAccount: () => void }) {
  const [state, setState] = useState<Load>('loading')
  const shared = useSharedItems(toast)
  const { setItems } = shared
  useOnOpen((alive) => {
    api.accountMe()
      .then(async (me) => {
        if (!me) return 'logged-out' as const
        const feed = (await api.feedGet()) as { clips?: unknown } | null
        if (alive()) setItems(feedItems(feed?.clips))
        return 'ready' as const
      })
      .then(
        (s) => alive() && setState(s),
        (e) => {
          if (!alive()) return
          toast(errorText(e), true)
          setState('failed')
        },
      )
  }, [toast, setItems])
  return (
    <PageFrame title="Feed">
      {state === 'logged-out' ? (
        <div className="empty-state">
          <Users size={36} aria-hidden />
          <h2>Log in to see your friends</h2>
          <p>Your squad's games and clips show up here.</p>
          <GoAccount onClick={goAccount} />
        </div>
      ) : null}
      {state === 'ready' || state === 'failed' ? (
        <section className="feed-section">
          <h2>Shared clips</h2>
          {shared.items.length === 0 ? <p className="muted">Clips your squad shares show up here.</p> : null}
          <div className="feed-grid">
            {shared.items.map((item) => (
              <FeedCard
                key={item.id}
                item={item}
                showAuthor
                onOpen={() => shared.open(item.id)}
                onToggleReaction={(kind) => shared.toggle(item.id, kind)}
              />
            ))}
          </div>
        </section>
      ) : null}
      {shared.viewer}
    </PageFrame>
  )
}

export function BadgesPage({ goAccount }: { goAccount: () => void }) {
  const [state, setState] = useState<Load>('loading')
  useOnOpen((alive) => {
    api.accountMe()
      .then((me) => (me ? api.myBadges().then(() => 'ready' as const) : ('logged-out' as const)))
      .then((s) => alive() && setState(s), () => alive() && setState('failed'))
  }, [])
  return (
    <PageFrame title="Badges">
      {state === 'logged-out' ? (
        <div className="empty-state">
          <Trophy size={36} aria-hidden />
          <h2>Log in to collect badges</h2>
          <GoAccount onClick={goAccount} />
        </div>
      ) : null}
      {state === 'failed' || state === 'ready' ? (
        <div className="empty-state">
          <Trophy size={36} aria-hidden />
          <h2>Badges aren't available right now</h2>
          <p>Try again in a bit.</p>
        </div>
      ) : null}
    </PageFrame>
  )
}

interface ProfileProps {
  id: string
  toast: ToastFn
  backLabel: string
  onBack: () => void
  goAccount: () => void
  goBadges: () => void
}

export function ProfilePage({ id, toast, backLabel, onBack }: ProfileProps) {
  const [missing, setMissing] = useState(false)
  useOnOpen((alive) => {
    api.userProfile(id).then(
      (reply) => alive() && setMissing(reply === null),
      (e) => alive() && toast(errorText(e), true),
    )
  }, [id, toast])
  return (
    <div className="page">
      <button type="button" className="btn btn-ghost" onClick={onBack}>
        <ArrowLeft size={16} aria-hidden /> {backLabel}
      </button>
      {missing ? (
        <div className="empty-state">
          <User size={36} aria-hidden />
          <h2>No one here</h2>
          <p>This account doesn't exist anymore.</p>
        </div>
      ) : null}
    </div>
  )
}
