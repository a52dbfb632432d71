import { useState } from 'react'

// "Retry" for a load that failed: held while the new attempt runs, so a click shows that something happens even
// when the attempt fails the same way.
export function RetryButton({ onRetry }: { onRetry: () => Promise<unknown> }) {
  const [busy, setBusy] = useState(false)
  const retry = () => {
    setBusy(true)
    onRetry().finally(() => setBusy(false))
  }
  return (
    <button type="button" className="btn btn-small" disabled={busy} onClick={retry}>
      {busy ? 'Retrying...' : 'Retry'}
    </button>
  )
}
