// The Reports tab: every reported clip, screenshot and profile with its reports, and the moderation actions.
// Each item is busy while an action of its own runs, and one Delete at a time is armed.
import { useRef, useState } from 'react'
import { ExternalLink, Image } from 'lucide-react'
import * as api from '../../api'
import { errorText, formatDateTime } from '../../api'
import { useOnOpen } from '../../lib/hooks'
import { sendPageEvent } from '../../lib/pageEvents'
import type { ToastFn } from '../../shell/Toast'
import { Section } from '../settings/controls'
import { num, safeImage } from '../account/account'
import { text } from '../social/reactions'

interface ReportOwner {
  id?: unknown
  name?: unknown
  has_banner?: unknown
  banned?: unknown
}

interface Report {
  label?: unknown
  note?: unknown
  created?: unknown
  from_app?: unknown
}

export interface ReportItem {
  id: string
  kind?: unknown
  url?: unknown
  thumb?: unknown
  title?: unknown
  owner?: ReportOwner | null
  slug?: unknown
  reports?: unknown
}

const BAN = { remove_banner: true, reset_links: true, ban: true }
const REMOVE_BANNER = { remove_banner: true }

function reportItems(value: unknown): ReportItem[] {
  if (!Array.isArray(value)) return []
  return value.filter((i): i is ReportItem => !!i && typeof i === 'object' && typeof (i as ReportItem).id === 'string')
}

function reportsOf(item: ReportItem): Report[] {
  return Array.isArray(item.reports) ? item.reports.filter((r): r is Report => !!r && typeof r === 'object') : []
}

// One report as its line shows it: the reason, the note in quotes, when, and from where.
function ReportLine({ report }: { report: Report }) {
  const note = text(report.note)
  const created = num(report.created)
  return (
    <div className="admin-report-line">
      <strong>{text(report.label)}</strong>
      {note ? ` · "${note}"` : null}
      {created > 0 ? ` · ${formatDateTime(created)}` : null}
      {` · ${report.from_app === true ? 'from the app' : 'from the web page'}`}
    </div>
  )
}

export function ReportsTab({ toast, openReports }: { toast: ToastFn; openReports: number }) {
  // undefined until the first answer.
  const [items, setItems] = useState<ReportItem[] | undefined>(undefined)
  // The items whose action is on its way: an item's buttons wait for its own reply, whatever runs on others.
  const [busy, setBusy] = useState<ReadonlySet<string>>(new Set())
  const [armed, setArmed] = useState<string | null>(null)
  const running = useRef(new Set<string>())

  // Loads when the tab opens and again with every change of the open-report count.
  useOnOpen((alive) => {
    api.adminReports().then(
      (list) => alive() && setItems(reportItems(list)),
      (e) => alive() && toast(errorText(e), true),
    )
  }, [toast, openReports])

  // Runs an action on an item; the item is busy until the action ends, and a second action on it meanwhile
  // is not started.
  const run = async (item: ReportItem, action: () => Promise<void>) => {
    if (running.current.has(item.id)) return
    running.current.add(item.id)
    setBusy(new Set(running.current))
    try {
      await action()
    } catch (e) {
      toast(errorText(e), true)
    }
    running.current.delete(item.id)
    setBusy(new Set(running.current))
  }

  const close = (item: ReportItem, said: string) => {
    setItems((list) => list?.filter((i) => i.id !== item.id))
    setArmed((a) => (a === item.id ? null : a))
    sendPageEvent('reports-changed', null)
    toast(said)
  }

  const open = (item: ReportItem) => {
    api.openUrl(text(item.url)).catch((e) => toast(errorText(e), true))
  }

  const keep = (item: ReportItem) =>
    run(item, async () => {
      await api.adminKeepReport(item.id)
      close(item, 'Kept. The report is closed')
    })

  const resetSlug = (item: ReportItem) =>
    run(item, async () => {
      await api.adminResetSlug(item.id)
      setItems((list) => list?.map((i) => (i.id === item.id ? { ...i, slug: undefined } : i)))
      toast('Link name reset')
    })

  // Moderation acts on the owner; a profile's report is closed as well once it worked.
  const moderate = (item: ReportItem, body: Record<string, boolean>, said: string) => {
    const owner = text(item.owner?.id)
    if (!item.owner || !owner) return
    void run(item, async () => {
      await api.adminModerate(owner, body)
      if (item.kind === 'profile') await api.adminKeepReport(item.id)
      close(item, said)
    })
  }

  const remove = (item: ReportItem) => {
    if (armed !== item.id) {
      setArmed(item.id)
      return
    }
    setArmed(null)
    void run(item, async () => {
      await api.deleteShare(item.id)
      close(item, item.kind === 'shot' ? 'Screenshot deleted' : 'Clip deleted')
    })
  }

  return (
    <Section title="Reported clips, screenshots and profiles">
      {items?.length === 0 ? <p className="muted admin-empty">Nothing reported.</p> : null}
      {items?.map((item) => {
        const isBusy = busy.has(item.id)
        const profile = item.kind === 'profile'
        const owner = item.owner ?? null
        const ownerName = text(owner?.name)
        const slug = text(item.slug)
        const thumb = safeImage(item.thumb)
        return (
          <div className="settings-row admin-report" key={item.id} data-testid="report-item">
            <button type="button" className="admin-thumb" title="Open the link" aria-label="Open the link" onClick={() => open(item)}>
              {thumb ? <img src={thumb} alt="" loading="lazy" referrerPolicy="no-referrer" /> : <Image size={20} aria-hidden />}
            </button>
            <div className="settings-row-text">
              <div className="settings-row-label">
                {text(item.title)}
                {!profile ? <span className="muted">{` by ${owner ? ownerName : 'someone'}`}</span> : null}
              </div>
              {slug ? (
                <div className="settings-row-hint">
                  Link name: /c/<strong>{slug}</strong>
                </div>
              ) : null}
              <div className="settings-row-hint">
                {reportsOf(item).map((r, i) => (
                  <ReportLine key={i} report={r} />
                ))}
              </div>
            </div>
            <div className="admin-actions">
              <button type="button" className="btn btn-small" title="Open the link" onClick={() => open(item)}>
                <ExternalLink size={14} aria-hidden /> Open
              </button>
              <button type="button" className="btn btn-small" title="It's fine: close the report and keep it up" disabled={isBusy} onClick={() => void keep(item)}>
                Keep
              </button>
              {slug ? (
                <button type="button" className="btn btn-small" title="Remove the link name" disabled={isBusy} onClick={() => void resetSlug(item)}>
                  Reset link name
                </button>
              ) : null}
              {profile && owner?.has_banner === true ? (
                <button type="button" className="btn btn-small" disabled={isBusy} onClick={() => moderate(item, REMOVE_BANNER, 'Banner removed')}>
                  Remove banner
                </button>
              ) : null}
              {owner && owner.banned !== true ? (
                <button
                  type="button"
                  className="btn btn-small"
                  title="Removes their banner and link names"
                  disabled={isBusy}
                  onClick={() => moderate(item, BAN, `${ownerName} can't use banners or link names anymore`)}
                >
                  Ban from banners &amp; names
                </button>
              ) : null}
              {!profile ? (
                <button
                  type="button"
                  className="btn btn-small btn-danger admin-delete"
                  disabled={isBusy}
                  onMouseLeave={() => setArmed((a) => (a === item.id ? null : a))}
                  onClick={() => remove(item)}
                >
                  {armed === item.id ? 'Click again to delete' : 'Delete'}
                </button>
              ) : null}
            </div>
          </div>
        )
      })}
    </Section>
  )
}
