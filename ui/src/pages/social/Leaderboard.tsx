// The squad's leaderboard on the Feed page: this month or all time, one board per number. A reply that
// arrives after a newer request was made is dropped; a failure hides the leaderboard.
import { useRef, useState } from 'react'
import { Trophy } from 'lucide-react'
import * as api from '../../api'
import { useOnOpen } from '../../lib/hooks'
import { Avatar, UserLink } from '../account/shared'
import { text } from './reactions'
import { board, BOARDS, boardValue, leaderRows, type BoardKey, type LeaderRow } from './feed'

type Period = 'month' | 'all'

const MONTH = new Intl.DateTimeFormat(undefined, { month: 'long' })

function Board({ rows, boardKey, title }: { rows: LeaderRow[]; boardKey: BoardKey; title: string }) {
  const entries = board(rows, boardKey)
  return (
    <div className="board" data-testid={`board-${boardKey}`}>
      <h3>{title}</h3>
      {entries.length === 0 ? <p className="muted">Nobody shows their play time.</p> : null}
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
            <span className="board-name">
              <UserLink id={id} name={name} color={user?.color} />
            </span>
            <span className="board-bar" aria-hidden>
              <span style={{ width: `${share * 100}%` }} />
            </span>
            <span className="board-value">{boardValue(boardKey, value)}</span>
          </div>
        )
      })}
    </div>
  )
}

export function Leaderboard() {
  const [period, setPeriod] = useState<Period>('month')
  const [rows, setRows] = useState<LeaderRow[] | null>(null)
  const ticket = useRef(0)

  useOnOpen((alive) => {
    const mine = ++ticket.current
    const take = (value: LeaderRow[] | null) => {
      if (alive() && mine === ticket.current) setRows(value)
    }
    api.squadLeaderboard(period).then(
      (reply) => {
        const r = reply as { squad?: unknown; rows?: unknown } | null
        take(r?.squad === true ? leaderRows(r.rows) : null)
      },
      () => take(null),
    )
  }, [period])

  if (!rows || rows.length < 2) return null
  const choice = (value: Period, label: string) => (
    <button type="button" role="radio" aria-checked={period === value} className="chip" onClick={() => setPeriod(value)}>
      {label}
    </button>
  )
  return (
    <section className="feed-section leaderboard" aria-label="Leaderboard">
      <div className="feed-section-head">
        <h2>Leaderboard</h2>
        <div className="leaderboard-period" role="radiogroup" aria-label="Period">
          {choice('month', MONTH.format(Date.now()))}
          {choice('all', 'All time')}
        </div>
      </div>
      <div className="boards">
        {BOARDS.map(({ key, title }) => (
          <Board key={key} rows={rows} boardKey={key} title={title} />
        ))}
      </div>
    </section>
  )
}
