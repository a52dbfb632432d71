// The Users tab: each user's storage (typed in GB, sent with Enter or Save) and, for apps older than this
// one, the button that asks their app to update now.
import { useState } from 'react'
import { RefreshCw } from 'lucide-react'
import * as api from '../../api'
import { errorText, formatSize } from '../../api'
import { useOnOpen } from '../../lib/hooks'
import type { ToastFn } from '../../shell/Toast'
import { Section } from '../settings/controls'
import { num } from '../account/account'
import { Avatar, UserLink } from '../account/shared'
import { text } from '../social/reactions'
import { FORCED_UPDATE_MIN, olderThan, quotaGb, typedGb } from './admin'

interface AdminUserRow {
  id: string
  name?: unknown
  avatar?: unknown
  quota?: unknown
  used?: unknown
  last_seen?: unknown
  app_version?: unknown
  update_sent?: unknown
}

const DAY = new Intl.DateTimeFormat(undefined, { year: 'numeric', month: 'short', day: 'numeric' })

function without(set: Set<string>, id: string): Set<string> {
  const next = new Set(set)
  next.delete(id)
  return next
}

const TOO_OLD = "Needs 0.7.3 or newer on their PC. Their app still updates by itself when they're not playing."

function userRows(value: unknown): AdminUserRow[] {
  if (!Array.isArray(value)) return []
  return value.filter((u): u is AdminUserRow => !!u && typeof u === 'object' && typeof (u as AdminUserRow).id === 'string')
}

export function UsersTab({ toast }: { toast: ToastFn }) {
  const [users, setUsers] = useState<AdminUserRow[]>([])
  const [own, setOwn] = useState('')
  // The storage field's text per user while it is edited.
  const [edits, setEdits] = useState<Record<string, string>>({})
  const [updating, setUpdating] = useState<Set<string>>(new Set())
  // Users whose storage change is on its way: their field and Save wait for the reply.
  const [savingQuota, setSavingQuota] = useState<Set<string>>(new Set())

  useOnOpen((alive) => {
    api.adminUsers().then(
      (list) => alive() && setUsers(userRows(list)),
      (e) => {
        if (!alive()) return
        setUsers([])
        toast(errorText(e), true)
      },
    )
    api.appVersion().then((v) => alive() && setOwn(typeof v === 'string' ? v : ''), () => {})
  }, [toast])

  const patch = (id: string, change: Partial<AdminUserRow>) =>
    setUsers((list) => list.map((u) => (u.id === id ? { ...u, ...change } : u)))

  const setEdit = (id: string, value: string | undefined) =>
    setEdits((all) => {
      const next = { ...all }
      if (value === undefined) delete next[id]
      else next[id] = value
      return next
    })

  const saveQuota = async (user: AdminUserRow) => {
    if (savingQuota.has(user.id)) return
    const gb = typedGb(edits[user.id])
    if (gb === null) {
      toast('Enter a number of GB', true)
      return
    }
    setSavingQuota((s) => new Set(s).add(user.id))
    try {
      await api.adminSetQuota(user.id, gb)
      patch(user.id, { quota: gb * 1e9 })
      setEdit(user.id, undefined)
      toast(`${text(user.name)} now has ${gb} GB`)
    } catch (e) {
      toast(errorText(e), true)
    }
    setSavingQuota((s) => without(s, user.id))
  }

  const forceUpdate = async (user: AdminUserRow) => {
    setUpdating((s) => new Set(s).add(user.id))
    try {
      await api.adminForceUpdate(user.id)
      patch(user.id, { update_sent: true })
      toast(`${text(user.name)}'s Zembra! will update now`)
    } catch (e) {
      toast(errorText(e), true)
    }
    setUpdating((s) => without(s, user.id))
  }

  return (
    <Section title="Users">
      <p className="settings-intro">Change storage and press Enter.</p>
      {users.map((user) => {
        const name = text(user.name)
        const version = text(user.app_version)
        const old = version !== '' && olderThan(version, own)
        const tooOld = olderThan(version, FORCED_UPDATE_MIN)
        const shownGb = quotaGb(num(user.quota))
        const edited = edits[user.id]
        // 0 is the service's word for a user who has not been seen since it started counting.
        const lastSeen = typeof user.last_seen === 'number' && Number.isFinite(user.last_seen) && user.last_seen > 0 ? DAY.format(user.last_seen) : 'never'
        const quotaBusy = savingQuota.has(user.id)
        return (
          <div className="settings-row admin-user" key={user.id} data-testid="admin-user">
            <UserLink id={user.id} name={name}>
              <Avatar url={user.avatar} />
            </UserLink>
            <div className="settings-row-text">
              <div className="settings-row-label">
                <UserLink id={user.id} name={name} />
              </div>
              <div className="settings-row-hint">
                {`${formatSize(num(user.used))} used · last seen ${lastSeen} · `}
                {version ? (
                  <span className={old ? 'admin-old-version' : undefined} title={old ? `Older than yours (${own})` : undefined}>
                    v{version}
                  </span>
                ) : (
                  'version unknown'
                )}
              </div>
              {old && tooOld ? <div className="settings-row-hint" data-testid="update-why">{TOO_OLD}</div> : null}
            </div>
            {old ? (
              <button
                type="button"
                className="btn btn-small"
                disabled={user.update_sent === true || tooOld || updating.has(user.id)}
                title={tooOld ? TOO_OLD : "Their Zembra! updates within about 30 seconds (after their game closes if they're playing)"}
                onClick={() => void forceUpdate(user)}
              >
                <RefreshCw size={14} aria-hidden />
                {user.update_sent === true ? 'Update sent' : 'Update now'}
              </button>
            ) : null}
            <span className="admin-quota">
              <input
                type="number"
                className="settings-field admin-quota-field"
                min={0}
                step={1}
                aria-label={`Storage for ${name} in GB`}
                value={edited ?? String(shownGb)}
                disabled={quotaBusy}
                onChange={(e) => setEdit(user.id, e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') void saveQuota(user)
                }}
              />
              GB
              {/* Always laid out, only hidden while there is nothing to save, so the row keeps its shape while typing. */}
              <button
                type="button"
                className={edited !== undefined && Number(edited) !== shownGb ? 'btn btn-small btn-primary' : 'btn btn-small btn-primary admin-quota-idle'}
                disabled={quotaBusy || edited === undefined || Number(edited) === shownGb}
                onClick={() => void saveQuota(user)}
              >
                Save
              </button>
            </span>
          </div>
        )
      })}
    </Section>
  )
}
