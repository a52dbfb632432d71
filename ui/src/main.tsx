import { StrictMode, Suspense, lazy } from 'react'
import { createRoot } from 'react-dom/client'

// Both windows open the same index.html; the area-screenshot window adds "?snip". Loading
// only the chosen page keeps the other page's code and styles out of the window.
const Page = new URLSearchParams(window.location.search).has('snip')
  ? lazy(() => import('./Snip'))
  : lazy(() => import('./App'))

const root = document.getElementById('root')
if (root) {
  createRoot(root).render(
    <StrictMode>
      <Suspense fallback={null}>
        <Page />
      </Suspense>
    </StrictMode>,
  )
}
