// The Badges page: every badge of the signed-in user by group, what each takes, how far the user is and how
// rare it is. It loads once per visit; any failure shows that badges aren't available.
import { useState } from 'react'
import { Trophy } from 'lucide-react'
import * as api from '../../api'
import { useOnOpen } from '../../lib/hooks'
import { PageFrame } from '../../shell/PageFrame'
import { num } from '../account/account'
import { Emblem } from './Emblem'
import {
  badgeChip, badgeGroups, badgeList, badgeProgress, earned, formatDay, grouped, shownBadges, unlockedAt, type Badge,
} from './feed'
import { GoAccount } from './FeedPage'
import { text } from './reactions'
import './social.css'

function BadgeCard({ badge }: { badge: Badge }) {
  const chip = badgeChip(badge)
  const progress = badgeProgress(badge)
  const when = unlockedAt(badge)
  return (
    <div className="badge-card" data-testid="badge-card">
      <Emblem badge={badge} bare />
      <div className="badge-card-text">
        <div className="badge-card-name">{text(badge.name)}</div>
        <span className={chip.tone ? `badge-chip badge-chip-${chip.tone}` : 'badge-chip'}>{chip.label}</span>
        <p className="badge-card-what">{text(badge.what)}</p>
        {progress ? (
          <div className="badge-card-progress">
            <span className="board-bar" aria-hidden>
              <span style={{ width: `${progress.share * 100}%` }} />
            </span>
            <span>{`${grouped(progress.value)} / ${grouped(progress.next)}`}</span>
          </div>
        ) : null}
        <div className="badge-card-foot muted">
          {when !== null ? `Unlocked ${formatDay(when)} · ` : ''}
          {`${num(badge.rarity)}% of players`}
        </div>
      </div>
    </div>
  )
}

export function BadgesPage({ goAccount }: { goAccount: () => void }) {
  // undefined while loading, null when logged out.
  const [badges, setBadges] = useState<Badge[] | null | undefined>(undefined)
  useOnOpen((alive) => {
    api.accountMe()
      .then(async (me) => {
        if (!me) return null
        const reply = (await api.myBadges()) as { badges?: unknown } | null
        return shownBadges(badgeList(reply?.badges))
      })
      .catch(() => [])
      .then((list) => alive() && setBadges(list))
  }, [])

  const earnedCount = badges ? badges.filter(earned).length : 0
  return (
    <PageFrame title="Badges">
      {badges && badges.length > 0 ? <p className="subtitle">{`${earnedCount} of ${badges.length} unlocked`}</p> : null}
      {badges === null ? (
        <div className="empty-state">
          <Trophy size={36} aria-hidden />
          <h2>Log in to collect badges</h2>
          <GoAccount onClick={goAccount} />
        </div>
      ) : null}
      {badges?.length === 0 ? (
        <div className="empty-state">
          <Trophy size={36} aria-hidden />
          <h2>Badges aren't available right now</h2>
          <p>Try again in a bit.</p>
        </div>
      ) : null}
      {badges && badges.length > 0
        ? badgeGroups(badges).map((group) => (
            <section className="feed-section badge-group" key={group.kind} aria-label={group.label}>
              <div className="feed-section-head">
                <h2>{group.label}</h2>
                <span className="muted">{group.hint}</span>
              </div>
              <div className="badge-grid">
                {group.badges.map((badge, i) => (
                  <BadgeCard key={text(badge.id) || i} badge={badge} />
                ))}
              </div>
            </section>
          ))
        : null}
    </PageFrame>
  )
}
