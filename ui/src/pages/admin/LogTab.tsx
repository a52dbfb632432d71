// The Log tab: what the administrators did, newest as the service orders it.
import { useState } from 'react'
import * as api from '../../api'
import { errorText } from '../../api'
import { useOnOpen } from '../../lib/hooks'
import type { ToastFn } from '../../shell/Toast'
import { Section } from '../settings/controls'
import { num } from '../account/account'
import { UserLink } from '../account/shared'
import { text } from '../social/reactions'

interface LogEntry {
  id?: unknown
  created?: unknown
  action?: unknown
  target?: { id?: unknown; name?: unknown } | null
  detail?: unknown
  admin?: { name?: unknown } | null
}

const WHEN = new Intl.DateTimeFormat(undefined, { dateStyle: 'short', timeStyle: 'short' })

const entries = (value: unknown): LogEntry[] =>
  Array.isArray(value) ? value.filter((e): e is LogEntry => !!e && typeof e === 'object') : []

export function LogTab({ toast }: { toast: ToastFn }) {
  const [log, setLog] = useState<LogEntry[] | null>(null)

  useOnOpen((alive) => {
    api.adminLog().then(
      (reply) => alive() && setLog(entries(reply)),
      (e) => alive() && toast(errorText(e), true),
    )
  }, [toast])

  if (!log) return null
  return (
    <Section title="Log">
      {log.length === 0 ? <p className="muted admin-empty">Nothing yet.</p> : null}
      {log.map((entry, i) => {
        const target = entry.target ?? null
        const targetName = typeof target?.name === 'string' ? target.name : null
        const created = num(entry.created)
        return (
          <div className="settings-row admin-log" key={typeof entry.id === 'string' || typeof entry.id === 'number' ? entry.id : i} data-testid="log-entry">
            <span className="admin-log-when">{created > 0 ? WHEN.format(created) : ''}</span>
            <div className="settings-row-text">
              <div className="settings-row-label">
                {text(entry.action)}
                {target ? ' · ' : null}
                {target ? (
                  targetName !== null ? <UserLink id={text(target.id) || null} name={targetName} /> : 'deleted account'
                ) : null}
              </div>
              {text(entry.detail) ? <div className="settings-row-hint">{text(entry.detail)}</div> : null}
            </div>
            <span className="muted admin-log-admin">{text(entry.admin?.name) || 'admin'}</span>
          </div>
        )
      })}
    </Section>
  )
}
