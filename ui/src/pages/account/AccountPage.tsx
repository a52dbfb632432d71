// The Account page. Until the online service client is built, account_me fails and the page shows its
// logged-out form with that failure's text, as it does for any failed load.
import { useCallback, useEffect, useState } from 'react'
import { Link } from 'lucide-react'
import * as api from '../../api'
import { errorText, on, type Me } from '../../api'
import { PageFrame } from '../../shell/PageFrame'
import type { ToastFn } from '../../shell/Toast'

export function AccountPage({ toast }: { toast: ToastFn }) {
  const [me, setMe] = useState<Me | null | undefined>(undefined)
  const [error, setError] = useState('')
  const [google, setGoogle] = useState(false)
  const [loggingIn, setLoggingIn] = useState<string | null>(null)

  const load = useCallback(() => {
    api.accountMe().then(
      (reply) => {
        setError('')
        setMe(reply)
      },
      (e) => {
        setError(errorText(e))
        setMe((old) => old ?? null)
      },
    )
  }, [])

  useEffect(() => {
    api.googleAvailable().then((yes) => setGoogle(yes === true), () => {})
    load()
    return on('account-changed', load)
  }, [load])

  const login = async (provider: string) => {
    setLoggingIn(provider)
    try {
      setMe(await api.accountLogin(provider))
      setError('')
    } catch (e) {
      toast(errorText(e), true)
    }
    setLoggingIn(null)
  }

  if (me === undefined) return <div className="page" />
  if (me) {
    return (
      <PageFrame title="Account">
        <p className="account-name">{me.name}</p>
      </PageFrame>
    )
  }
  return (
    <PageFrame title="Account">
      <div className="empty-state">
        <Link size={36} aria-hidden />
        <h2>Share clips with a link</h2>
        <p>Log in and your clips play right in Discord chat. You get 2 GB, and shared clips stay up for 28 days.</p>
        {error ? <p className="error-text" role="alert">{error}</p> : null}
        <div className="empty-actions">
          <button type="button" className="btn btn-primary" disabled={loggingIn !== null} onClick={() => login('discord')}>
            Log in with Discord
          </button>
          {google ? (
            <button type="button" className="btn" disabled={loggingIn !== null} onClick={() => login('google')}>
              Log in with Google
            </button>
          ) : null}
        </div>
      </div>
    </PageFrame>
  )
}
