// What the Feed, profile and Badges tests share: the account, people, shared clips, a squad feed and leaderboard
// rows as the back end passes them through, the replies of a quiet start, and the ways to the pages.
import { baseReplies, calls } from './fake.mjs'

export const NOW = Date.UTC(2026, 2, 11, 15, 30)
export const MIN = 60_000
export const HOSTILE = '<img src=x onerror="window.__pwned=1">'

export const ME = {
  id: 'u1', name: 'Ace', avatar: null, quota: 1, used: 0, admin: false, open_reports: 0, keep_days: 28, max_clip: 1,
  contact: null, discord: true, google: false, google_available: false, handle: 'ace', profile_url: null,
  profile_hidden: false, playtime_hidden: false,
}

export const person = (id, name, extra = {}) => ({ id, name, avatar: null, ...extra })

export function clip(id, extra = {}) {
  return {
    id, title: `Clip ${id}`, game: 'Valorant', created: NOW - 60 * MIN, views: 2, url: `https://zembra.app/c/${id}`,
    video: '', thumb: null, duration: 12, user: person('u2', 'Bo'), reactions: { counts: {}, mine: [] }, mine: false, ...extra,
  }
}

export const FEED = {
  squad: true,
  playing: [
    { user: person('u2', 'Bo', { color: '#22c55e' }), game: 'Valorant', since: NOW - 59 * MIN },
    { user: person('u3', 'Cy'), game: 'CS2', since: NOW - 61 * MIN },
    { user: person('u4', 'Di'), game: 'Apex', since: NOW - 5_000 },
  ],
  clips: [clip('a'), clip('b')],
}

export const ROWS = [
  { user: person('u2', 'Bo'), shared: 3, reactions: 0, minutes: null },
  { user: person('u1', 'Ace', { you: true }), shared: 3, reactions: 0, minutes: null },
  { user: person('u3', 'Cy'), shared: 12, reactions: 0, minutes: null },
]

export function replies(extra = {}) {
  return baseReplies({
    account_me: { value: ME },
    feed_get: { value: FEED },
    squad_leaderboard: { value: { squad: true, rows: ROWS } },
    copy_text: { value: null },
    open_url: { value: null },
    ...extra,
  })
}

export async function openPage(suite, answers, { page: nav = 'Feed', clock = NOW, viewport } = {}) {
  const opened = await suite.open({ replies: answers }, { clock, viewport })
  await opened.page.getByRole('button', { name: nav, exact: true }).click()
  return opened
}

export const openProfile = (page, id) => page.evaluate((i) => window.dispatchEvent(new CustomEvent('open-profile', { detail: i })), id)
export const count = async (page, cmd) => (await calls(page, cmd)).length
