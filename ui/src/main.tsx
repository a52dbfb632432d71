import { StrictMode } from 'react'
import { createRoot } from 'react-dom/client'
import { readStoredTheme } from './lib/storage'
import { askClipsEarly } from './shell/early'
import { startSnip } from './snip/load'

// The stored theme goes on the root before anything is drawn, so the page never flashes in another look
// while the settings are on their way.
const THEMES_BEFORE_PAINT = ['black', 'midnight', 'crimson', 'sakura']
const stored = readStoredTheme()
document.documentElement.dataset.theme = stored && THEMES_BEFORE_PAINT.includes(stored) ? stored : 'mica'

// The web view's own context menu (reload, inspect) has no place in the app; text fields keep theirs for
// cut, copy and paste. Screens open their own menus.
document.addEventListener('contextmenu', (e) => {
  const target = e.target as Element | null
  if (!target?.closest?.('input, textarea')) e.preventDefault()
})

// Both windows open the same index.html; the area-screenshot window adds "snip" to the query, whatever its
// value. Only the chosen page's script and styles are loaded, and nothing is drawn until they are here.
// The page is rendered once its module has arrived rather than through a suspended lazy component, which
// React would hold back for a while before revealing. The area screenshot's picture is asked for at once,
// so that it travels while the page's module loads; so is the main window's list of clips.
const isSnip = new URLSearchParams(window.location.search).has('snip')
if (isSnip) void startSnip().catch(() => {})
else askClipsEarly()
const page = isSnip ? import('./snip/Snip') : import('./App')

const root = document.getElementById('root')
if (root) {
  void page.then(({ default: Page }) => {
    createRoot(root).render(
      <StrictMode>
        <Page />
      </StrictMode>,
    )
  })
}
