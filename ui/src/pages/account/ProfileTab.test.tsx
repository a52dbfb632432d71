import { afterEach, describe, expect, it } from 'vitest'
import { cleanup, render, screen, within } from '@testing-library/react'
import type { Me } from '../../api'
import { ProfileTab } from './ProfileTab'

const ME: Me = {
  id: 'u1', name: 'Ace', avatar: null, quota: 2e9, used: 0, admin: false, open_reports: 0, keep_days: 28, max_clip: 5e8,
  contact: null, discord: true, google: false, google_available: false, handle: 'ace', profile_url: 'https://zembra.app/u/ace',
  profile_hidden: false, playtime_hidden: false,
}

function profileSection(hidden: boolean) {
  render(
    <ProfileTab me={{ ...ME, profile_hidden: hidden }} setMe={() => {}} toast={() => {}} loggingIn={null} login={async () => {}} />,
  )
  const section = screen.getByRole('region', { name: 'Profile' })
  const publicSwitch = within(section).getByRole('switch', { name: 'Public profile' })
  const hintOf = (row: HTMLElement) => row.querySelector('.settings-row-hint')?.textContent
  return {
    header: section.querySelector('.settings-intro')?.textContent,
    page: hintOf(within(section).getByTestId('your-page')),
    switchHint: hintOf(publicSwitch.closest('.settings-row') as HTMLElement),
    switchOn: publicSwitch.getAttribute('aria-checked') === 'true',
    linkButtons: within(section).queryAllByRole('button', { name: /^(Copy link|Open in browser)$/ }).length,
  }
}

describe('the profile section', () => {
  afterEach(cleanup)

  it.each([
    {
      state: 'on',
      header: 'Public to anyone with the link.',
      page: 'zembra.app/u/ace',
      switchHint: 'On: anyone with the link can see your page',
      switchOn: true,
      linkButtons: 2,
    },
    {
      state: 'off',
      header: 'Private: your page says so to anyone with the link.',
      page: "Off. It says it's private",
      switchHint: "Off: your page says it's private",
      switchOn: false,
      linkButtons: 0,
    },
  ])('with the Public profile switch $state, every line says what the switch says', ({ state, ...lines }) => {
    const hidden = state === 'off'
    const shown = profileSection(hidden)
    expect(shown).toEqual(lines)
    // One story on every line: a page that is off is private, one that is on is public, and nothing says otherwise.
    for (const line of [shown.header, shown.page, shown.switchHint]) {
      expect(line).not.toMatch(hidden ? /public|anyone .* can see|nobody/i : /private|off\b|nobody/i)
    }
  })
})
