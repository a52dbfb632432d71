// The Account page: logging in through the browser, the profile card with its two-click Log out, and the
// Profile, Squad and Shared links tabs. Every change goes through a command and the page shows what the reply
// says; every text that comes from the service is drawn as text.
import { useCallback, useEffect, useRef, useState } from 'react'
import { Link, LogOut, User, Users } from 'lucide-react'
import * as api from '../../api'
import { errorText, on, type Me, type Share } from '../../api'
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

  const load = useCallback(() => {
    const ticket = ++loadTicket.current
    api.accountMe().then(
      (reply) => {
        if (ticket !== loadTicket.current) return
        setError('')
        setMe(reply ?? null)
        if (!reply) {
          setShares([])
          return
        }
        api.accountShares().then(
          (list) => {
            if (ticket !== loadTicket.current) return
            setSharesError('')
            setShares(Array.isArray(list) ? list : [])
          },
          (e) => ticket === loadTicket.current && setSharesError(errorText(e)),
        )
      },
      (e) => {
        if (ticket !== loadTicket.current) return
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

  const login = async (provider: Provider, link: boolean) => {
    setLoggingIn(provider)
    try {
      await api.accountLogin(provider, link)
      load()
      toast(link ? `${PROVIDER_NAMES[provider]} linked` : 'Logged in')
    } catch (e) {
      toast(errorText(e), true)
    }
    setLoggingIn(null)
  }

  const logout = async () => {
    try {
      await api.accountLogout()
      setMe(null)
      setShares([])
    } catch (e) {
      toast(errorText(e), true)
    }
  }

  // A change's reply is the account only when it is one: anything else (a 204 gives null) says nothing about
  // being logged out, so the account is asked for again.
  const takeAccount = useCallback(
    (reply: unknown) => {
      if (reply && typeof reply === 'object' && !Array.isArray(reply)) setMe(reply as Me)
      else load()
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
            <ProfileTab me={me} setMe={takeAccount} toast={toast} loggingIn={loggingIn} login={login} />
          ) : null}
          {tab === 'squad' ? <SquadTab me={me} toast={toast} /> : null}
          {tab === 'shared' ? <SharedTab me={me} setMe={setMe} shares={shares} sharesError={sharesError} setShares={setShares} toast={toast} /> : null}
        </div>
      </PageFrame>
    </div>
  )
}
