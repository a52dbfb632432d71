// The squad's leaderboard on the Feed page: this month or all time, one board per number. A reply that
// arrives after a newer request was made is dropped. A failed first request hides the leaderboard; a failed
// period change says so and keeps the rows on screen, and the switch stays on the period they belong to.
import { useRef, useState } from 'react'
import { Trophy } from 'lucide-react'
import * as api from '../../api'
import { useOnOpen } from '../../lib/hooks'
import { Avatar, UserLink } from '../account/shared'
import { text } from './reactions'
import { board, BOARDS, boardValue, leaderRows, type BoardKey, type LeaderRow } from './feed'

type Period = 'month' | 'all'

const MONTH = new Intl.DateTimeFormat(undefined, { month: 'long' })

function Board({ rows, boardKey, title, empty }: { rows: LeaderRow[]; boardKey: BoardKey; title: string; empty: string }) {
  const entries = board(rows, boardKey)
  return (
    <div className="board" data-testid={`board-${boardKey}`}>
      <h3>{title}</h3>
      {entries.length === 0 ? <p className="muted">{empty}</p> : null}
      {entries.map(({ row, value, rank, trophy, share, highlight }, i) => {
        const user = row.user ?? null
        const id = text(user?.id) || null
        const name = text(user?.name)
        return (
          <div className={highlight ? 'board-row board-row-marked' : 'board-row'} key={id ?? i} data-testid="board-row">
            <span className="board-rank">{trophy ? <Trophy size={14} aria-label="1" /> : rank}</span>
            <UserLink id={id} name={name} color={user?.color}>
              <Avatar url={user?.avatar} size={22} />
            </UserLink>
            <span className="board-who">
              <span className="board-name">
                <UserLink id={id} name={name} color={user?.color} />
              </span>
              <span className="board-bar" aria-hidden>
                <span style={{ width: `${share * 100}%` }} />
              </span>
            </span>
            <span className="board-value">{boardValue(boardKey, value)}</span>
          </div>
        )
      })}
    </div>
  )
}

export function Leaderboard() {
  // The period asked for; `n` makes a second click on a period whose request failed ask again.
  const [wanted, setWanted] = useState<{ period: Period; n: number }>({ period: 'month', n: 0 })
  // The rows on screen and the period they belong to; null before the first answer and when there is nothing
  // to show.
  const [shown, setShown] = useState<{ period: Period; rows: LeaderRow[] } | null>(null)
  // The period whose change failed, while nothing newer was asked for.
  const [failed, setFailed] = useState<Period | null>(null)
  const ticket = useRef(0)

  useOnOpen((alive) => {
    const mine = ++ticket.current
    const current = () => alive() && mine === ticket.current
    const period = wanted.period
    setFailed(null)
    api.squadLeaderboard(period).then(
      (reply) => {
        if (!current()) return
        const r = reply as { squad?: unknown; rows?: unknown } | null
        setShown(r?.squad === true ? { period, rows: leaderRows(r.rows) } : null)
      },
      () => {
        if (current()) setFailed(period)
      },
    )
  }, [wanted])

  if (!shown || shown.rows.length < 2) return null
  const choose = (value: Period) => {
    if (value === shown.period && value === wanted.period) return
    setWanted((w) => ({ period: value, n: w.n + 1 }))
  }
  const labels: Record<Period, string> = { month: MONTH.format(Date.now()), all: 'All time' }
  const choice = (value: Period) => (
    <button type="button" role="radio" aria-checked={shown.period === value} className="chip" onClick={() => choose(value)}>
      {labels[value]}
    </button>
  )
  return (
    <section className="feed-section leaderboard" aria-label="Leaderboard">
      <div className="feed-section-head">
        <h2>Leaderboard</h2>
        {failed ? (
          <span className="error-text" role="alert">
            {`Couldn't load ${failed === 'all' ? 'all time' : labels.month}. Try again.`}
          </span>
        ) : null}
        <div className="leaderboard-period" role="radiogroup" aria-label="Period">
          {choice('month')}
          {choice('all')}
        </div>
      </div>
      <div className="boards">
        {BOARDS.map(({ key, title, empty }) => (
          <Board key={key} rows={shown.rows} boardKey={key} title={title} empty={empty} />
        ))}
      </div>
    </section>
  )
}
