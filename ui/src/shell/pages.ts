export type Page = 'clips' | 'favorites' | 'feed' | 'account' | 'badges' | 'display' | 'admin' | 'settings' | 'profile'

export const PAGE_TITLES: Record<Page, string> = {
  clips: 'Clips',
  favorites: 'Favorites',
  feed: 'Feed',
  badges: 'Badges',
  display: 'Display',
  account: 'Account',
  admin: 'Admin',
  settings: 'Settings',
  profile: 'Profile',
}
