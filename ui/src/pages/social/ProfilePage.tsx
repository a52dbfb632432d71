// A user's profile page: banner, name, what they play now, their numbers, badges, shared clips and most
// played games, with the actions that fit (edit your own, copy or open the public page, report someone).
// It loads on open and every 30 s; Escape goes back unless a layer above takes it or the key was typed in a field.
import { useEffect, useRef, useState } from 'react'
import { ArrowLeft, Flag, Gamepad2, Globe, Link, Lock, Pencil, User } from 'lucide-react'
import * as api from '../../api'
import { errorText } from '../../api'
import { useEscape, useEvery, useNow, useOnOpen } from '../../lib/hooks'
import { RetryButton } from '../../lib/RetryButton'
import type { ToastFn } from '../../shell/Toast'
import { num, safeColor, safeImage } from '../account/account'
import { Avatar } from '../account/shared'
import { Emblem } from './Emblem'
import { badgeGroups, badgeList, counted, earned, elapsed, hours, shownBadges, type Badge } from './feed'
import { FeedGrid, feedItems, FEED_POLL_MS, REDRAW_MS } from './FeedPage'
import { text } from './reactions'
import { ReportForm } from './ReportForm'
import { useSharedItems } from './useSharedItems'
import '../account/account.css'
import './social.css'

interface Profile {
  id?: unknown
  name?: unknown
  avatar?: unknown
  color?: unknown
  banner?: unknown
  you?: unknown
  hidden?: unknown
  playing?: { game?: unknown; since?: unknown } | null
  online?: unknown
  squad_mate?: unknown
  stats?: { clips?: unknown; views?: unknown; reactions?: unknown; play_min?: unknown } | null
  profile_url?: unknown
  badges?: unknown
  clips?: unknown
  games?: unknown
}

interface GameTime {
  game?: unknown
  total_min?: unknown
  recent_min?: unknown
}

interface ProfileProps {
  id: string
  // The name the link that opened the page showed ('' when it named none).
  linkName: string
  toast: ToastFn
  backLabel: string
  onBack: () => void
  goAccount: () => void
  goBadges: () => void
}

const isField = (target: EventTarget | null) =>
  target instanceof HTMLElement && (target.tagName === 'INPUT' || target.tagName === 'TEXTAREA' || target.isContentEditable)

function StatusLine({ profile, now }: { profile: Profile; now: number }) {
  const playing = profile.playing && typeof profile.playing === 'object' ? profile.playing : null
  if (playing) {
    const since = elapsed(num(playing.since), now)
    return (
      <div className="profile-status">
        <span className="live-dot" aria-hidden />
        Playing <strong>{text(playing.game)}</strong>
        {since ? ` · ${since}` : null}
      </div>
    )
  }
  if (profile.online === true || profile.squad_mate === true) {
    const online = profile.online === true
    return (
      <div className="profile-status">
        <span className={online ? 'presence presence-on' : 'presence'} aria-hidden />
        {online ? 'Online' : 'Offline'}
      </div>
    )
  }
  return null
}

function Stats({ stats }: { stats: NonNullable<Profile['stats']> }) {
  const playMin = num(stats.play_min)
  const parts = [counted(num(stats.clips), 'clip'), counted(num(stats.views), 'view'), counted(num(stats.reactions), 'reaction')]
  if (playMin > 0) parts.push(`${hours(playMin)} played`)
  return (
    <div className="profile-stats">
      {parts.map((p) => (
        <span key={p}>{p}</span>
      ))}
    </div>
  )
}

function ProfileBadges({ badges, own, goBadges }: { badges: Badge[]; own: boolean; goBadges: () => void }) {
  const earnedCount = badges.filter(earned).length
  return (
    <section className="feed-section profile-badges" aria-label="Badges">
      <div className="feed-section-head">
        <h2>Badges</h2>
        <span className="muted">{own ? `${earnedCount} of ${badges.length}` : String(earnedCount)}</span>
        {own ? (
          <button type="button" className="btn btn-small" onClick={goBadges}>
            See what every badge needs
          </button>
        ) : null}
      </div>
      {badgeGroups(badges).map((group) => (
        <div className="profile-badge-group" key={group.kind}>
          <h3>{group.label}</h3>
          <div className="emblem-row">
            {group.badges.map((badge, i) => (
              <Emblem key={text(badge.id) || i} badge={badge} />
            ))}
          </div>
        </div>
      ))}
    </section>
  )
}

function MostPlayed({ games }: { games: GameTime[] }) {
  const first = num(games[0]?.total_min) || 1
  return (
    <section className="feed-section profile-games" aria-label="Most played">
      <h2>Most played</h2>
      {games.length === 0 ? <p className="muted">No play time to show.</p> : null}
      {games.map((g, i) => {
        const total = num(g.total_min)
        const recent = num(g.recent_min)
        return (
          <div className="profile-game" key={i} data-testid="most-played">
            <div className="profile-game-head">
              <Gamepad2 size={14} aria-hidden />
              <span className="profile-game-name">{text(g.game)}</span>
              <span className="muted">{recent !== 0 ? `${hours(total)} · ${hours(recent)} past 2 weeks` : hours(total)}</span>
            </div>
            <span className="board-bar" aria-hidden>
              <span style={{ width: `${Math.max(2, Math.round((total / first) * 100))}%` }} />
            </span>
          </div>
        )
      })}
    </section>
  )
}

export function ProfilePage({ id, linkName, toast, backLabel, onBack, goAccount, goBadges }: ProfileProps) {
  // undefined while loading, null for no one. A first load that failed leaves it undefined and says so under the
  // name the link showed (the account may well exist): the 30 s poll tries again.
  const [profile, setProfile] = useState<Profile | null | undefined>(undefined)
  const [firstFailed, setFirstFailed] = useState(false)
  const [reporting, setReporting] = useState(false)
  const shared = useSharedItems(toast)
  const { setItems } = shared
  const now = useNow(REDRAW_MS)
  const ticket = useRef(0)

  const load = (alive: () => boolean) => {
    const mine = ++ticket.current
    return api.userProfile(id).then(
      (reply) => {
        if (!alive() || mine !== ticket.current) return
        const p = reply && typeof reply === 'object' && !Array.isArray(reply) ? (reply as Profile) : null
        setProfile(p)
        setFirstFailed(false)
        setItems(feedItems(p?.clips))
      },
      (e) => {
        if (!alive() || mine !== ticket.current) return
        toast(errorText(e), true)
        setFirstFailed(true)
      },
    )
  }
  const live = useRef(true)
  useEffect(() => {
    live.current = true
    return () => {
      live.current = false
    }
  }, [])
  useOnOpen(load, [id])
  useEvery(FEED_POLL_MS, () => load(() => live.current))

  // Escape goes back, unless it was typed in a field; the viewer, the report form and dialogs over the page are
  // layers above it and take their Escape first.
  useEscape((e) => (isField(e.target) ? false : onBack()))

  const header = (
    <header className="page-header">
      <button type="button" className="btn btn-ghost" title="Back (Esc)" onClick={onBack}>
        <ArrowLeft size={16} aria-hidden /> {backLabel}
      </button>
    </header>
  )

  if (profile === undefined) {
    return (
      <div className="page">
        {header}
        {firstFailed ? (
          <div className="empty-state">
            <User size={36} aria-hidden />
            {linkName ? <h2>{linkName}</h2> : null}
            <p className="error-text" role="alert">
              {linkName ? `Couldn't load ${linkName}'s page. Trying again…` : "Couldn't load this page. Trying again…"}
            </p>
            <RetryButton onRetry={() => load(() => live.current)} />
          </div>
        ) : null}
      </div>
    )
  }
  if (profile === null) {
    return (
      <div className="page">
        {header}
        <div className="empty-state">
          <User size={36} aria-hidden />
          <h2>No one here</h2>
          <p>This account doesn't exist anymore.</p>
        </div>
      </div>
    )
  }

  const name = text(profile.name)
  const own = profile.you === true
  const hidden = profile.hidden === true
  const banner = safeImage(profile.banner)
  const url = text(profile.profile_url)
  const badges = shownBadges(badgeList(profile.badges))
  const games = Array.isArray(profile.games) ? profile.games.filter((g): g is GameTime => !!g && typeof g === 'object') : []
  const userId = text(profile.id) || id

  const copyLink = () => api.copyText(url).then(() => toast('Profile link copied'), (e) => toast(errorText(e), true))
  const openPage = () => api.openUrl(url).catch((e) => toast(errorText(e), true))

  return (
    <div className="page profile">
      {header}
      {banner ? <img className="profile-banner" src={banner} alt="" referrerPolicy="no-referrer" /> : null}
      <div className="profile-head">
        <Avatar url={profile.avatar} size={72} />
        <div className="profile-head-text">
          <h1 className="profile-name">
            <span style={{ color: safeColor(profile.color) }}>{name}</span>
            {own ? <span className="profile-you">You</span> : null}
          </h1>
          {hidden ? (
            <div className="profile-status">
              <Lock size={14} aria-hidden />
              {`${name} turned their profile off.`}
            </div>
          ) : (
            <>
              <StatusLine profile={profile} now={now} />
              {profile.stats && typeof profile.stats === 'object' ? <Stats stats={profile.stats} /> : null}
            </>
          )}
        </div>
        <div className="profile-actions">
          {own ? (
            <button type="button" className="btn" onClick={goAccount}>
              <Pencil size={14} aria-hidden /> Edit profile
            </button>
          ) : null}
          {url ? (
            <>
              <button type="button" className="btn" onClick={() => void copyLink()}>
                <Link size={14} aria-hidden /> Copy link
              </button>
              <button type="button" className="btn" title="Open the public profile page in your browser" onClick={() => void openPage()}>
                <Globe size={14} aria-hidden /> Web page
              </button>
            </>
          ) : null}
          {!own ? (
            <button
              type="button"
              className={reporting ? 'btn btn-active' : 'btn'}
              title="Report profile"
              aria-pressed={reporting}
              onClick={() => setReporting((r) => !r)}
            >
              <Flag size={14} aria-hidden /> Report
            </button>
          ) : null}
        </div>
      </div>
      {reporting ? <ReportForm target={{ kind: 'user', id: userId }} onClose={() => setReporting(false)} toast={toast} /> : null}
      {!hidden ? (
        <>
          {badges.length > 0 ? <ProfileBadges badges={badges} own={own} goBadges={goBadges} /> : null}
          <div className="profile-columns">
            <section className="feed-section profile-clips" aria-label="Shared clips">
              <h2>Shared clips</h2>
              {shared.items.length === 0 ? (
                <p className="muted">
                  {own ? "You haven't shared any clips in the last 28 days." : `${name} hasn't shared any clips in the last 28 days.`}
                </p>
              ) : null}
              <FeedGrid shared={shared} showAuthor={false} />
            </section>
            <MostPlayed games={games} />
          </div>
        </>
      ) : null}
      {shared.viewer}
    </div>
  )
}
