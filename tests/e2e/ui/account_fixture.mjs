// What the Account and Squad tests share: the signed-in account, a share record, the replies of a quiet
// Account page, and the way to it.
import { baseReplies } from './fake.mjs'

export const NOW = Date.UTC(2026, 2, 11, 15, 30)
export const DAY = 86_400_000

export const ME = {
  id: 'u1', name: 'Ace', avatar: null, quota: 2_000_000_000, used: 500_000_000, admin: false, open_reports: 0,
  keep_days: 28, max_clip: 500_000_000, contact: 'https://zembra.app/contact', discord: true, google: false,
  google_available: true, handle: 'ace', profile_url: 'https://zembra.app/u/ace', profile_hidden: false,
  playtime_hidden: false,
}

export function share(id, extra = {}) {
  return { id, kind: 'clip', url: `https://zembra.app/c/${id}`, video: '', image: null, title: `Clip ${id}`, game: 'Valorant',
    size: 25_000_000, duration: 30, views: 3, created: NOW - DAY, expires: NOW + 3 * DAY, already: false, ...extra }
}

export function replies(extra = {}) {
  return baseReplies({
    account_me: { value: ME },
    account_shares: { value: [] },
    account_google_available: { value: false },
    copy_text: { value: null },
    open_url: { value: null },
    ...extra,
  })
}

// The app on the Account page (at `tab` when logged in).
export async function openAccount(suite, answers, { tab, clock } = {}) {
  const opened = await suite.open({ replies: answers }, { clock })
  const { page } = opened
  if (tab) await page.evaluate((t) => sessionStorage.setItem('account-tab', t), tab)
  await page.getByRole('button', { name: 'Account', exact: true }).click()
  return opened
}
