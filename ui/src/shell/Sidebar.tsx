import type { ComponentType } from 'react'
import { Clapperboard, Download, Settings as Gear, Shield, Star, Sun, Trophy, User, Users } from 'lucide-react'
import { installsItself, type UpdateSummary } from '../api'
import type { Page } from './pages'

interface NavItem {
  page: Page
  label: string
  Icon: ComponentType<{ size?: number; 'aria-hidden'?: boolean }>
  count?: number
}

interface SidebarProps {
  page: Page
  clipCount: number
  favoriteCount: number
  admin: boolean
  openReports: number
  update: UpdateSummary | null
  installing: boolean
  onNavigate: (page: Page) => void
  onWhatsNew: () => void
  onInstall: () => void
  recordPanel: React.ReactNode
}

function NavButton({ item, current, onNavigate, badge }: {
  item: NavItem
  current: boolean
  onNavigate: (page: Page) => void
  badge?: { count: number; title: string }
}) {
  const { Icon } = item
  return (
    <button
      type="button"
      className={current ? 'nav-item nav-current' : 'nav-item'}
      aria-current={current ? 'page' : undefined}
      aria-label={item.label}
      title={item.label}
      onClick={() => onNavigate(item.page)}
    >
      <Icon size={18} aria-hidden />
      <span className="nav-label">{item.label}</span>
      {item.count ? <span className="nav-count">{item.count}</span> : null}
      {badge && badge.count > 0 ? (
        <span className="nav-badge" title={badge.title}>
          {badge.count}
        </span>
      ) : null}
    </button>
  )
}

export function Sidebar(props: SidebarProps) {
  const groups: [string, NavItem[]][] = [
    ['Library', [
      { page: 'clips', label: 'Clips', Icon: Clapperboard, count: props.clipCount },
      { page: 'favorites', label: 'Favorites', Icon: Star, count: props.favoriteCount },
    ]],
    ['Squad', [{ page: 'feed', label: 'Feed', Icon: Users }]],
    ['You', [
      { page: 'account', label: 'Account', Icon: User },
      { page: 'badges', label: 'Badges', Icon: Trophy },
    ]],
    ['Tools', [{ page: 'display', label: 'Display', Icon: Sun }]],
  ]
  const { update } = props
  return (
    <nav className="sidebar" aria-label="Zembra!">
      {/* The record panel stays in sight at the foot; what does not fit above it scrolls. */}
      <div className="sidebar-scroll">
        <div className="brand">Zembra!</div>
        <div className="nav-groups">
          {groups.map(([label, items]) => (
            <div className="nav-group" key={label}>
              <div className="nav-group-label">{label}</div>
              {items.map((item) => (
                <NavButton key={item.page} item={item} current={props.page === item.page} onNavigate={props.onNavigate} />
              ))}
            </div>
          ))}
        </div>
        <div className="nav-bottom">
          {props.admin ? (
            <NavButton
              item={{ page: 'admin', label: 'Admin', Icon: Shield }}
              current={props.page === 'admin'}
              onNavigate={props.onNavigate}
              badge={{ count: props.openReports, title: `${props.openReports} reported` }}
            />
          ) : null}
          <NavButton item={{ page: 'settings', label: 'Settings', Icon: Gear }} current={props.page === 'settings'} onNavigate={props.onNavigate} />
        </div>
        {update ? (
          <>
            <div className="update-card">
              <div className="update-card-head">
                <Download size={16} aria-hidden /> Update available
              </div>
              <p>
                {installsItself(update)
                  ? `Version ${update.version} installs by itself when you're not playing.`
                  : `Version ${update.version} is out. Update Zembra! the way you installed it.`}
              </p>
              <div className="update-card-actions">
                <button type="button" className="btn btn-small" onClick={props.onWhatsNew}>
                  What's new
                </button>
                {installsItself(update) ? (
                  <button type="button" className="btn btn-small btn-primary" disabled={props.installing} onClick={props.onInstall}>
                    {props.installing ? 'Updating...' : 'Install now'}
                  </button>
                ) : null}
              </div>
            </div>
            <button
              type="button"
              className="update-mini"
              title={`Update ${update.version} available`}
              aria-label={`Update ${update.version} available`}
              onClick={props.onWhatsNew}
            >
              <Download size={18} aria-hidden />
            </button>
          </>
        ) : null}
      </div>
      {props.recordPanel}
    </nav>
  )
}
