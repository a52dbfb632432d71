import { useEffect, useState } from 'react'
import { appVersion, errorText, getStatus, listen, type RecorderStatus } from './api'
import './App.css'

const STATUS_POLL_MS = 5000

function formatMb(mb: number): string {
  return `${Number.isInteger(mb) ? mb : mb.toFixed(1)} MB`
}

export default function App() {
  const [version, setVersion] = useState<string | null>(null)
  const [status, setStatus] = useState<RecorderStatus | null>(null)
  const [versionError, setVersionError] = useState('')
  const [statusError, setStatusError] = useState('')

  useEffect(() => {
    let live = true
    appVersion().then(
      (v) => live && setVersion(v),
      (e) => live && setVersionError(errorText(e)),
    )
    return () => {
      live = false
    }
  }, [])

  useEffect(() => {
    let live = true
    // Bumped by every status that reaches the screen, so a poll reply that was already on its
    // way when a newer "status" event arrived cannot put the older state back.
    let latest = 0

    const refresh = () => {
      const ticket = ++latest
      getStatus().then(
        (s) => {
          if (!live || ticket !== latest) return
          setStatus(s)
          setStatusError('')
        },
        (e) => {
          if (live && ticket === latest) setStatusError(errorText(e))
        },
      )
    }

    refresh()
    const timer = setInterval(refresh, STATUS_POLL_MS)
    const unlisten = listen<RecorderStatus>('status', (s) => {
      if (!live || s === null || typeof s !== 'object') return
      latest++
      setStatus(s)
      setStatusError('')
    })
    return () => {
      live = false
      clearInterval(timer)
      unlisten()
    }
  }, [])

  const failure = statusError || versionError

  return (
    <div className="app">
      <header className="app-header">
        <h1>Zembra!</h1>
        <span className="app-version">
          Version <span data-testid="app-version">{version ?? '…'}</span>
        </span>
      </header>

      <section className="card">
        <h2>Instant replay</h2>
        <dl className="status">
          <dt>Recording</dt>
          <dd>
            <span
              data-testid="status-recording"
              className={status?.recording ? 'pill pill-on' : 'pill pill-off'}
            >
              {status ? (status.recording ? 'On' : 'Off') : '…'}
            </span>
          </dd>
          <dt>Encoder</dt>
          <dd data-testid="status-encoder">{status ? (status.encoder ?? '-') : '…'}</dd>
          <dt>Buffer</dt>
          <dd data-testid="status-buffer">{status ? formatMb(status.buffer_mb) : '…'}</dd>
          {status?.error ? (
            <>
              <dt>Problem</dt>
              <dd data-testid="status-error" className="status-error">
                {status.error}
              </dd>
            </>
          ) : null}
        </dl>
      </section>

      {failure ? (
        <p className="error-line" role="alert" data-testid="invoke-error">
          {failure}
        </p>
      ) : null}
    </div>
  )
}
