import { Component, type ReactNode } from 'react'
import { TriangleAlert } from 'lucide-react'

interface State {
  failure: unknown
}

function messageOf(failure: unknown): string {
  if (failure instanceof Error) return failure.message
  if (failure && typeof failure === 'object' && typeof (failure as { message?: unknown }).message === 'string') {
    return (failure as { message: string }).message
  }
  return String(failure)
}

// A screen that fails while it is drawn takes only the page area down; the sidebar, dialogs and toasts stay.
// The shell gives it a new key when the page changes, which starts it afresh.
export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { failure: undefined }

  static getDerivedStateFromError(failure: unknown): State {
    return { failure: failure ?? 'Unknown failure' }
  }

  render() {
    if (this.state.failure === undefined) return this.props.children
    return (
      <div className="page-problem" role="alert">
        <TriangleAlert size={32} aria-hidden />
        <h2>This page hit a problem</h2>
        <p className="page-problem-text">{messageOf(this.state.failure)}</p>
        <button type="button" className="btn btn-primary" onClick={() => window.location.reload()}>
          Reload
        </button>
      </div>
    )
  }
}
