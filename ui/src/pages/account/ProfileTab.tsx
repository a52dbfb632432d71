// The Profile tab: the public profile (page, name in the link, switches, name colour, banner), the logins,
// and deleting the account.
import { useEffect, useState, type ReactNode } from 'react'
import { Image, Trash2 } from 'lucide-react'
import * as api from '../../api'
import { errorText, type Me } from '../../api'
import { expectLogout } from '../../lib/logout'
import type { ToastFn } from '../../shell/Toast'
import { Row, Section, Switch } from '../settings/controls'
import { capitalized, loginHint, pageAddress, PROVIDER_NAMES, safeColor, safeImage, wantedHandle, type Provider } from './account'
import { DiscordLogo, GoogleLogo, LegalLinks, LinkButtons } from './shared'

interface ProfileTabProps {
  me: Me
  // Takes a change's reply: the account when it is one, else the account is loaded again.
  setMe: (reply: unknown) => void
  toast: ToastFn
  loggingIn: Provider | null
  login: (provider: Provider, link: boolean) => Promise<void>
  // The way out of a running link, shown beside its button.
  waiting?: ReactNode
}

const BANNER_FILTERS = [{ name: 'Images', extensions: ['jpg', 'jpeg', 'png', 'webp'] }]

export function ProfileTab({ me, setMe, toast, loggingIn, login, waiting }: ProfileTabProps) {
  const handle = typeof me.handle === 'string' ? me.handle : ''
  const [typed, setTyped] = useState(handle)
  const [handleError, setHandleError] = useState('')
  const [profileBusy, setProfileBusy] = useState(false)
  const [colorBusy, setColorBusy] = useState(false)
  const [bannerBusy, setBannerBusy] = useState(false)

  // The field follows the account's handle whenever that changes.
  useEffect(() => setTyped(handle), [handle])

  const change = async (patch: Record<string, unknown>, success?: string) => {
    setProfileBusy(true)
    try {
      setMe(await api.accountSetProfile(patch))
      setHandleError('')
      if (success) toast(success)
    } catch (e) {
      if ('handle' in patch) setHandleError(errorText(e))
      else toast(errorText(e), true)
    }
    setProfileBusy(false)
  }

  const wanted = wantedHandle(typed)
  const handleChanged = wanted !== handle
  const saveHandle = () => {
    if (!handleChanged || wanted === '' || profileBusy) return
    void change({ handle: wanted }, 'Name changed')
  }

  // A change whose reply is the new account, with its buttons held while it runs; a failure is a toast.
  const accountChange = (setBusy: (busy: boolean) => void, action: () => Promise<unknown>, success?: string) => async () => {
    setBusy(true)
    try {
      const reply = await action()
      if (reply !== undefined) {
        setMe(reply)
        if (success) toast(success)
      }
    } catch (e) {
      toast(errorText(e), true)
    }
    setBusy(false)
  }

  const chooseColor = (id: string) => accountChange(setColorBusy, () => api.setNameColor(id))()
  const removeBanner = accountChange(setBannerBusy, api.removeBanner)
  const uploadBanner = accountChange(
    setBannerBusy,
    async () => {
      const chosen = await api.openDialog({ title: 'Choose a banner image', multiple: false, directory: false, filters: BANNER_FILTERS })
      const path = Array.isArray(chosen) ? chosen[0] : chosen
      return typeof path === 'string' ? api.uploadBanner(path) : undefined
    },
    'Banner updated',
  )

  const page = pageAddress(me.profile_url)
  const profileUrl = typeof me.profile_url === 'string' ? me.profile_url : ''
  const colors = me.name_colors && typeof me.name_colors === 'object' ? Object.entries(me.name_colors as Record<string, unknown>) : null
  const chosenColor = typeof me.name_color_id === 'string' ? me.name_color_id : 'gold'
  const banner = safeImage(me.banner)
  const hasBanner = typeof me.banner === 'string' && me.banner !== ''
  // Every line about the public page follows the switch: a page turned off is still there, saying it's private.
  const hidden = me.profile_hidden === true

  return (
    <>
      <Section title="Profile">
        <p className="settings-intro">
          {hidden ? 'Private: your page says so to anyone with the link.' : 'Public to anyone with the link.'}
        </p>
        <Row label="Your page" hint={hidden ? "Off. It says it's private" : page} testId="your-page">
          {profileUrl && !hidden ? <LinkButtons url={profileUrl} toast={toast} /> : null}
        </Row>
        <Row
          label="Name in the link"
          hint={handleError ? <span className="error-text">{handleError}</span> : '3 to 20 letters, numbers, - or _'}
          testId="handle-row"
        >
          <span className="slug-prefix">/u/</span>
          <input
            className="settings-field slug-field"
            aria-label="Name in the link"
            spellCheck={false}
            maxLength={21}
            value={typed}
            onChange={(e) => {
              setTyped(e.target.value)
              setHandleError('')
            }}
            onKeyDown={(e) => {
              if (e.key === 'Enter') saveHandle()
            }}
          />
          {handleChanged ? (
            <button type="button" className="btn btn-small btn-primary" disabled={profileBusy || wanted === ''} onClick={saveHandle}>
              Save
            </button>
          ) : null}
        </Row>
        <Row
          label="Public profile"
          hint={hidden ? "Off: your page says it's private" : 'On: anyone with the link can see your page'}
        >
          <Switch
            label="Public profile"
            checked={!hidden}
            disabled={profileBusy}
            onChange={() => void change({ profile_hidden: !hidden })}
          />
        </Row>
        <Row label="Show my play time" hint="Hours per game, like Steam">
          <Switch
            label="Show my play time"
            checked={me.playtime_hidden !== true}
            disabled={profileBusy}
            onChange={() => void change({ playtime_hidden: me.playtime_hidden !== true })}
          />
        </Row>
        {colors ? (
          <Row
            label={
              <>
                {'Name color '}
                <span className="account-colored-name" style={{ color: safeColor(me.name_color) }}>
                  {me.name}
                </span>
              </>
            }
            hint="Shows everywhere your name does"
          >
            <span className="swatches">
              {colors.map(([id, value]) => (
                <button
                  key={id}
                  type="button"
                  className="swatch"
                  style={{ backgroundColor: safeColor(value) }}
                  title={capitalized(id)}
                  aria-label={capitalized(id)}
                  aria-pressed={id === chosenColor}
                  disabled={colorBusy}
                  onClick={() => void chooseColor(id)}
                />
              ))}
            </span>
          </Row>
        ) : null}
        <Row
          label="Profile banner"
          hint={
            me.custom_banned === true
              ? 'Turned off for this account by the admin'
              : 'A wide image behind your name, in the app and on the web. JPG, PNG or WebP, up to 3 MB'
          }
        >
          {banner ? <img className="banner-thumb" src={banner} alt="" referrerPolicy="no-referrer" /> : null}
          {me.custom_banned !== true ? (
            <>
              {hasBanner ? (
                <button
                  type="button"
                  className="icon-btn"
                  title="Remove banner"
                  aria-label="Remove banner"
                  disabled={bannerBusy}
                  onClick={() => void removeBanner()}
                >
                  <Trash2 size={16} aria-hidden />
                </button>
              ) : null}
              <button type="button" className="btn btn-small" disabled={bannerBusy} onClick={() => void uploadBanner()}>
                <Image size={14} aria-hidden />
                {bannerBusy ? 'Uploading...' : hasBanner ? 'Change' : 'Upload'}
              </button>
            </>
          ) : null}
        </Row>
      </Section>

      <Section title="Logins">
        {me.discord === true && me.google === true ? <p className="settings-intro">Either one logs you in.</p> : null}
        <LoginRow me={me} provider="discord" loggingIn={loggingIn} login={login} toast={toast} setMe={setMe} waiting={waiting} />
        {me.google_available === true || me.google === true ? (
          <LoginRow me={me} provider="google" loggingIn={loggingIn} login={login} toast={toast} setMe={setMe} waiting={waiting} />
        ) : null}
      </Section>

      <DeleteAccount toast={toast} />
      <LegalLinks />
    </>
  )
}

interface LoginRowProps {
  me: Me
  provider: Provider
  loggingIn: Provider | null
  login: (provider: Provider, link: boolean) => Promise<void>
  toast: ToastFn
  setMe: (reply: unknown) => void
  // The way out of a running link, shown beside its button.
  waiting?: ReactNode
}

function LoginRow({ me, provider, loggingIn, login, toast, setMe, waiting }: LoginRowProps) {
  const name = PROVIDER_NAMES[provider]
  const hint = loginHint(me, provider)
  // Held while the unlink runs, so that a second click cannot send it again.
  const [unlinking, setUnlinking] = useState(false)
  const unlink = async () => {
    if (unlinking) return
    setUnlinking(true)
    try {
      setMe(await api.accountUnlink(provider))
      toast(`${name} unlinked`)
    } catch (e) {
      toast(errorText(e), true)
    }
    setUnlinking(false)
  }
  return (
    <Row
      label={
        <span className="account-provider">
          {provider === 'discord' ? <DiscordLogo /> : <GoogleLogo />}
          {name}
        </span>
      }
      hint={hint}
      testId={`login-${provider}`}
    >
      {hint === 'Linked' ? (
        <button type="button" className="btn btn-small" disabled={unlinking} onClick={() => void unlink()}>
          Unlink
        </button>
      ) : null}
      {hint === 'Not linked' && loggingIn === provider ? waiting : null}
      {hint === 'Not linked' ? (
        <button type="button" className="btn btn-small" disabled={loggingIn !== null} onClick={() => void login(provider, true)}>
          {loggingIn === provider ? 'Finish in your browser' : `Link ${name}`}
        </button>
      ) : null}
    </Row>
  )
}

function DeleteAccount({ toast }: { toast: ToastFn }) {
  const [open, setOpen] = useState(false)
  const [text, setText] = useState('')
  const [busy, setBusy] = useState(false)
  const confirmed = text.trim().toUpperCase() === 'DELETE'

  const close = () => {
    setOpen(false)
    setText('')
  }
  const remove = async () => {
    if (!confirmed || busy) return
    setBusy(true)
    expectLogout()
    try {
      await api.deleteAccount()
      // The page turns to its logged-out form when the back end announces the change.
      toast('Your account was deleted')
    } catch (e) {
      expectLogout(false)
      toast(errorText(e), true)
      setBusy(false)
    }
  }

  return (
    <Section title="Delete account">
      <Row
        label="Delete my Zembra! account"
        hint={
          open
            ? "This can't be undone. Type DELETE to confirm. Your shared links stop working, you leave your squad and your profile is reset."
            : 'Removes your shared clips, takes you out of your squad and logs you out. Clips on this PC stay. To just switch accounts, use Log out.'
        }
      >
        {open ? (
          <>
            <input
              className="settings-field delete-field"
              placeholder="DELETE"
              aria-label="Type DELETE to confirm"
              maxLength={6}
              spellCheck={false}
              autoFocus
              value={text}
              onChange={(e) => setText(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') void remove()
                if (e.key === 'Escape') close()
              }}
            />
            <button type="button" className="btn btn-small btn-danger" disabled={busy || !confirmed} onClick={() => void remove()}>
              Delete
            </button>
            <button type="button" className="btn btn-small" disabled={busy} onClick={close}>
              Cancel
            </button>
          </>
        ) : (
          <button type="button" className="btn btn-small" onClick={() => setOpen(true)}>
            Delete account
          </button>
        )}
      </Row>
    </Section>
  )
}
