// The Account page: logging in through the browser, the profile card with its two-click Log out, and the
// Profile, Squad and Shared links tabs. Every change goes through a command and the page shows what the reply
// says; every text that comes from the service is drawn as text.
import { useCallback, useEffect, useRef, useState } from 'react'
import { Check, Copy, Link, LogOut, User, Users } from 'lucide-react'
import * as api from '../../api'
import { errorText, on, type Me, type Share } from '../../api'
import { expectLogout } from '../../lib/logout'
import { readAccountTab, writeAccountTab } from '../../lib/storage'
import { PageFrame } from '../../shell/PageFrame'
import type { ToastFn } from '../../shell/Toast'
import { loginsHint, PROVIDER_NAMES, type Provider } from './account'
import { ProfileTab } from './ProfileTab'
import { Avatar, DiscordLogo, GoogleLogo, LegalLinks, useTwoClick } from './shared'
import { SharedTab } from './SharedTab'
import { SquadTab } from './SquadTab'
import { TabBar, type TabSpec } from '../settings/controls'
import '../settings/settings.css'
import './account.css'

type Tab = ReturnType<typeof readAccountTab>

const TABS: readonly TabSpec<Tab>[] = [
  ['profile', 'Profile', <User size={16} aria-hidden />],
  ['squad', 'Squad', <Users size={16} aria-hidden />],
  ['shared', 'Shared links', <Link size={16} aria-hidden />],
]

// The shared links last shown, kept beyond the page (which is made anew on every visit): coming back shows them
// at once, and still shows them under the error when they cannot be loaded.
let lastShares: { account: string; list: Share[] } | null = null

// Every login takes a ticket, kept beyond the page (which may be left and opened again while one waits): a login
// that a newer one replaced, or that the user cancelled, fails without a word, and so does one that ends after
// the app got logged in meanwhile (its time-out is old news).
let loginTicket = 0
let cancelledTicket = 0

async function loginFailureStands(ticket: number, link: boolean): Promise<boolean> {
  if (ticket !== loginTicket || ticket === cancelledTicket) return false
  if (link) return true
  const me = await api.accountMe().catch(() => null)
  return !me
}

const COPIED_SIGN_MS = 2000

// While a login waits for the browser: a way out, and the address for when no browser came up. The button says
// it copied for a moment, where the eye is after the click.
function LoginWaiting({ onCancel, toast }: { onCancel: () => void; toast: ToastFn }) {
  const [copied, setCopied] = useState(false)
  const signTimer = useRef(0)
  useEffect(() => () => window.clearTimeout(signTimer.current), [])
  const copyAddress = async () => {
    try {
      const address = await api.accountLoginAddress()
      if (typeof address !== 'string') {
        toast('No login address to copy yet', true)
        return
      }
      await api.copyText(address)
      toast('Login address copied')
      setCopied(true)
      window.clearTimeout(signTimer.current)
      signTimer.current = window.setTimeout(() => setCopied(false), COPIED_SIGN_MS)
    } catch (e) {
      toast(errorText(e), true)
    }
  }
  return (
    <div className="login-waiting" data-testid="login-waiting">
      <button type="button" className="btn btn-small" aria-label="Copy login address" onClick={() => void copyAddress()}>
        {copied ? <Check size={14} aria-hidden /> : <Copy size={14} aria-hidden />}
        {/* Sized for the longer label whichever shows, so that Cancel beside it stays where the pointer is. */}
        <span className="steady-label" data-room="Copy login address">
          <span>{copied ? 'Copied' : 'Copy login address'}</span>
        </span>
      </button>
      <button type="button" className="btn btn-small" onClick={onCancel}>
        Cancel
      </button>
    </div>
  )
}

export function AccountPage({ toast }: { toast: ToastFn }) {
  const [me, setMe] = useState<Me | null | undefined>(undefined)
  const [shares, setShares] = useState<Share[]>([])
  const [error, setError] = useState('')
  // Why the shared links could not be loaded (the list already loaded stays).
  const [sharesError, setSharesError] = useState('')
  const [google, setGoogle] = useState(false)
  const [loggingIn, setLoggingIn] = useState<Provider | null>(null)
  const [tab, setTab] = useState<Tab>(readAccountTab)
  const logoutArm = useTwoClick()
  // Only the newest load may fill the page: an older reply arriving late is dropped.
  const loadTicket = useRef(0)
  // The account whose shared links are on screen; none before they are known.
  const sharesFor = useRef<string | null>(null)

  const forgetShares = () => {
    sharesFor.current = null
    lastShares = null
    setShares([])
  }

  const load = useCallback(async () => {
    const ticket = ++loadTicket.current
    let reply: Me | null
    try {
      reply = await api.accountMe()
    } catch (e) {
      if (ticket !== loadTicket.current) return
      setError(errorText(e))
      setMe((old) => old ?? null)
      return
    }
    if (ticket !== loadTicket.current) return
    setError('')
    setMe(reply ?? null)
    if (!reply) {
      forgetShares()
      return
    }
    const account = String(reply.id)
    if (sharesFor.current === null && lastShares?.account === account) {
      sharesFor.current = account
      setShares(lastShares.list)
    }
    try {
      const list = await api.accountShares()
      if (ticket !== loadTicket.current) return
      sharesFor.current = account
      setSharesError('')
      setShares(Array.isArray(list) ? list : [])
    } catch (e) {
      if (ticket === loadTicket.current) setSharesError(errorText(e))
    }
  }, [])

  // Whatever changes the list on screen (a reply, a deleted link, a new link name) is what a later visit shows.
  useEffect(() => {
    if (sharesFor.current !== null) lastShares = { account: sharesFor.current, list: shares }
  }, [shares])

  useEffect(() => {
    api.googleAvailable().then((yes) => setGoogle(yes === true), () => {})
    void load()
    return on('account-changed', () => void load())
  }, [load])

  const login = async (provider: Provider, link: boolean) => {
    const ticket = ++loginTicket
    setLoggingIn(provider)
    try {
      await api.accountLogin(provider, link)
      void load()
      toast(link ? `${PROVIDER_NAMES[provider]} linked` : 'Logged in')
    } catch (e) {
      if (await loginFailureStands(ticket, link)) toast(errorText(e), true)
    }
    if (ticket === loginTicket) setLoggingIn(null)
  }

  const cancelLogin = () => {
    cancelledTicket = loginTicket
    setLoggingIn(null)
    api.accountLoginCancel().catch((e) => toast(errorText(e), true))
  }
  const waiting = loggingIn !== null ? <LoginWaiting onCancel={cancelLogin} toast={toast} /> : null

  const logout = async () => {
    expectLogout()
    try {
      await api.accountLogout()
      setMe(null)
      forgetShares()
    } catch (e) {
      expectLogout(false)
      toast(errorText(e), true)
    }
  }

  // A change's reply is the account only when it is one: anything else (a 204 gives null) says nothing about
  // being logged out, so the account is asked for again.
  const takeAccount = useCallback(
    (reply: unknown) => {
      if (reply && typeof reply === 'object' && !Array.isArray(reply)) setMe(reply as Me)
      else void load()
    },
    [load],
  )

  const chooseTab = (id: Tab) => {
    setTab(id)
    writeAccountTab(id)
  }

  if (me === undefined) return <div className="page" aria-busy="true" />

  if (me === null) {
    const loginButton = (provider: Provider, primary: boolean) => (
      <button
        type="button"
        className={primary ? 'btn btn-primary' : 'btn'}
        disabled={loggingIn !== null}
        onClick={() => void login(provider, false)}
      >
        {provider === 'discord' ? <DiscordLogo /> : <GoogleLogo />}
        {loggingIn === provider ? 'Finish in your browser' : `Log in with ${PROVIDER_NAMES[provider]}`}
      </button>
    )
    return (
      <PageFrame title="Account">
        <div className="empty-state">
          <Link size={36} aria-hidden />
          <h2>Share clips with a link</h2>
          <p>Log in and your clips play right in Discord chat. You get 2 GB, and shared clips stay up for 28 days.</p>
          {error ? (
            <p className="error-text" role="alert">
              {error}
            </p>
          ) : null}
          <div className="empty-actions">
            {loginButton('discord', true)}
            {google ? loginButton('google', false) : null}
          </div>
          {waiting}
          <LegalLinks prefix="By logging in you agree to the" />
        </div>
      </PageFrame>
    )
  }

  const tabList = <TabBar name="Account" prefix="account" tabs={TABS} current={tab} onChoose={chooseTab} />

  return (
    <div className="settings account">
      <PageFrame title="Account" tools={tabList}>
        <div className="account-card" data-testid="profile-card">
          <Avatar url={me.avatar} size={48} />
          <div className="account-card-text">
            <div className="account-name">{me.name}</div>
            <div className="settings-row-hint">{loginsHint(me)}</div>
          </div>
          <button
            type="button"
            className={logoutArm.armed ? 'btn btn-danger' : 'btn'}
            onClick={() => logoutArm.click(() => void logout())}
            onMouseLeave={logoutArm.disarm}
            onBlur={logoutArm.disarm}
          >
            <LogOut size={16} aria-hidden />
            {logoutArm.armed ? 'Log out? Click again' : 'Log out'}
          </button>
        </div>
        <div className="settings-panel" id="account-panel" role="tabpanel" aria-labelledby={`account-tab-${tab}`} key={tab}>
          {tab === 'profile' ? (
            <ProfileTab me={me} setMe={takeAccount} toast={toast} loggingIn={loggingIn} login={login} waiting={waiting} />
          ) : null}
          {tab === 'squad' ? <SquadTab me={me} toast={toast} /> : null}
          {tab === 'shared' ? <SharedTab me={me} setMe={setMe} shares={shares} sharesError={sharesError} setShares={setShares} onRetry={load} toast={toast} /> : null}
        </div>
      </PageFrame>
    </div>
  )
}
