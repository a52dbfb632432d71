// A badge's emblem: its picture in a ring of its level's colour, the tier pips, and (unless bare) its name
// and progress bar. The tooltip says what it takes and how far the user is.
import type { ComponentType } from 'react'
import {
  Clapperboard, Eye, Flame, Gamepad2, Gem, Heart, Laugh, LayoutGrid, Link, Lock, Megaphone, Moon, Skull, Sunrise,
  Timer, Trophy, Users, type LucideProps,
} from 'lucide-react'
import { text } from './reactions'
import { badgeLevel, badgePips, badgeProgress, badgeTooltip, levelColor, type Badge } from './feed'

const PICTURES: Record<string, ComponentType<LucideProps>> = {
  clapperboard: Clapperboard,
  link: Link,
  eye: Eye,
  heart: Heart,
  'gamepad-2': Gamepad2,
  users: Users,
  megaphone: Megaphone,
  'layout-grid': LayoutGrid,
  moon: Moon,
  sunrise: Sunrise,
  timer: Timer,
  flame: Flame,
  'face-grinning': Laugh,
  skull: Skull,
  lock: Lock,
  gem: Gem,
}

export function BadgePicture({ icon, size }: { icon: unknown; size: number }) {
  const key = text(icon)
  const Picture = Object.hasOwn(PICTURES, key) ? PICTURES[key] : Trophy
  return <Picture size={size} aria-hidden />
}

export function Emblem({ badge, bare = false, size = 56 }: { badge: Badge; bare?: boolean; size?: number }) {
  const level = badgeLevel(badge)
  const locked = level === 'locked'
  const pips = badgePips(badge)
  const progress = bare ? null : badgeProgress(badge)
  return (
    <div className={locked ? 'emblem emblem-locked' : 'emblem'} title={badgeTooltip(badge)} data-testid="emblem" data-level={level}>
      <span className="emblem-ring" style={{ width: size, height: size, borderColor: locked ? undefined : levelColor(level) }}>
        <BadgePicture icon={badge.icon} size={Math.round(size * 0.45)} />
        {pips.length > 0 ? (
          <span className="emblem-pips" aria-hidden>
            {pips.map((lit, i) => (
              <span key={i} className={lit ? 'emblem-pip emblem-pip-lit' : 'emblem-pip'} />
            ))}
          </span>
        ) : null}
      </span>
      {!bare ? <span className="emblem-name">{text(badge.name)}</span> : null}
      {progress ? (
        <span
          className="emblem-progress"
          role="progressbar"
          aria-label={`${Math.round(progress.share * 100)}%`}
          aria-valuenow={Math.round(progress.share * 100)}
          aria-valuemin={0}
          aria-valuemax={100}
        >
          <span style={{ width: `${progress.share * 100}%` }} />
        </span>
      ) : null}
    </div>
  )
}
