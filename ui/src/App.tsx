// The main window's shell: sidebar with the record panel and update card, the announcement bar, the page
// host with its error boundary, toasts and the What's new dialog.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react'
import { Megaphone, X } from 'lucide-react'
import * as api from './api'
import { errorText, on, type Clip, type RecorderStatus, type Settings, type UpdateSummary } from './api'
import { expectLogout, takeExpectedLogout } from './lib/logout'
import { onPageEvent, profileLink, sendPageEvent, type ProfileLink } from './lib/pageEvents'
import { readAnnouncementClosed, writeAnnouncementClosed } from './lib/storage'
import { takeClips } from './shell/early'
import { ErrorBoundary } from './shell/ErrorBoundary'
import { PAGE_TITLES, type Page } from './shell/pages'
import { RecordPanel, replayState } from './shell/RecordPanel'
import { RELEASES } from './shell/releases'
import { Sidebar } from './shell/Sidebar'
import { Toast, useToast } from './shell/Toast'
import { TooltipLayer } from './lib/tooltip'
import { WhatsNew, type WhatsNewContent } from './shell/WhatsNew'
import { ClipLibrary } from './pages/clips/ClipLibrary'
import { AccountPage } from './pages/account/AccountPage'
import { AdminPage } from './pages/admin/AdminPage'
import { DisplayPage } from './pages/display/DisplayPage'
import { SettingsPage } from './pages/settings/SettingsPage'
import { BadgesPage } from './pages/social/BadgesPage'
import { FeedPage } from './pages/social/FeedPage'
import { ProfilePage } from './pages/social/ProfilePage'
import './styles/App.css'

const STATUS_POLL_MS = 5000
const ACCOUNT_POLL_MS = 300_000
const UPDATE_CHECK_GAP_MS = 600_000

const INITIAL_STATUS: RecorderStatus = { recording: false, encoder: null, error: '', buffer_mb: 0, paused_for: null, game: null, buffer_seconds: 0 }

const AUDIO_TOASTS = {
  record_mic: ['Your mic is in your replays again', 'Your mic is left out of your replays'],
  record_system_audio: ['Game and app sound is back in your replays', 'Replays are recorded without sound'],
} as const

const ignore = () => {}

export default function App() {
  const [page, setPage] = useState<Page>('clips')
  const [profile, setProfile] = useState<ProfileLink>({ id: '' })
  const [backPage, setBackPage] = useState<Page>('feed')
  const [gameFilter, setGameFilter] = useState('')
  const [status, setStatus] = useState<RecorderStatus>(INITIAL_STATUS)
  const [settings, setSettings] = useState<Settings | null>(null)
  const [clips, setClips] = useState<Clip[]>([])
  const [update, setUpdate] = useState<UpdateSummary | null>(null)
  const [admin, setAdmin] = useState(false)
  const [openReports, setOpenReports] = useState(0)
  const [announcement, setAnnouncement] = useState<string | null>(null)
  const [closedAnnouncement, setClosedAnnouncement] = useState(readAnnouncementClosed)
  const [whatsNew, setWhatsNew] = useState<WhatsNewContent | null>(null)
  const whatsNewOpen = useRef(false)
  whatsNewOpen.current = whatsNew !== null
  const [replayBusy, setReplayBusy] = useState(false)
  const [audioBusy, setAudioBusy] = useState(false)
  const [installing, setInstalling] = useState(false)
  const [installError, setInstallError] = useState('')
  const [toast, showToast] = useToast()

  // Every status that reaches the screen takes a ticket; a get_status reply whose ticket is no longer the
  // newest (a "status" event came in while it was on its way) is older news and is dropped.
  const statusTicket = useRef(0)
  const refreshStatus = useCallback(() => {
    const ticket = ++statusTicket.current
    api.getStatus().then((s) => {
      if (ticket === statusTicket.current) setStatus(s)
    }, ignore)
  }, [])

  const reloadClips = useCallback(() => {
    api.listClips().then(setClips, (e) => showToast(errorText(e), true))
  }, [showToast])

  // Whether the last account the shell saw was a logged-in one: a turn to logged out that nobody asked for (an
  // expired login) is said once, whichever page is shown.
  const loggedIn = useRef(false)
  const loadAccount = useCallback(() => {
    api.accountMe().then((me) => {
      if (me && typeof me === 'object') {
        loggedIn.current = true
        expectLogout(false)
      } else if (me === null && loggedIn.current) {
        loggedIn.current = false
        if (!takeExpectedLogout()) showToast('You were logged out. Log in again.', true)
      }
      setAdmin(me?.admin === true)
      setOpenReports(typeof me?.open_reports === 'number' ? me.open_reports : 0)
      setAnnouncement(typeof me?.announcement === 'string' ? me.announcement : null)
    }, ignore)
  }, [showToast])

  // Start: every call at once, then the events, the timers and the focus check.
  useEffect(() => {
    refreshStatus()
    api.getSettings().then((s) => {
      setSettings(s)
      api.applyTheme(s.theme)
    }, ignore)
    takeClips().then(setClips, ignore)
    api.pendingUpdate().then(setUpdate, ignore)
    api.takeJustUpdated().then((version) => {
      if (typeof version !== 'string') return
      setWhatsNew({
        title: `What's new in ${version}`,
        releases: RELEASES.filter((r) => r.version === version),
        offersInstall: false,
      })
    }, ignore)
    loadAccount()

    const offs = [
      on('status', (s) => {
        statusTicket.current++
        setStatus(s)
      }),
      on('clip-saved', (clip) => setClips((list) => [clip, ...list.filter((c) => c.path !== clip.path)])),
      on('clips-moved', () => api.listClips().then(setClips, ignore)),
      on('settings-changed', setSettings),
      on('update-available', setUpdate),
      on('account-changed', loadAccount),
      on('reports-changed', (n) => setOpenReports(typeof n === 'number' ? n : 0)),
      onPageEvent('reports-changed', loadAccount),
      onPageEvent('open-profile', (detail) => {
        setPage((current) => {
          if (current !== 'profile') setBackPage(current)
          return 'profile'
        })
        setProfile(profileLink(detail))
      }),
    ]
    const statusTimer = setInterval(refreshStatus, STATUS_POLL_MS)
    const accountTimer = setInterval(loadAccount, ACCOUNT_POLL_MS)
    let lastCheck: number | null = null
    const onFocus = () => {
      const now = Date.now()
      if (lastCheck !== null && now - lastCheck < UPDATE_CHECK_GAP_MS) return
      lastCheck = now
      api.checkForUpdate().then(setUpdate, ignore)
    }
    window.addEventListener('focus', onFocus)
    return () => {
      offs.forEach((off) => off())
      clearInterval(statusTimer)
      clearInterval(accountTimer)
      window.removeEventListener('focus', onFocus)
    }
  }, [refreshStatus, loadAccount])

  // The Admin page is only for administrators.
  useEffect(() => {
    if (!admin && page === 'admin') setPage('account')
  }, [admin, page])

  const navigate = useCallback((to: Page) => {
    if (to === 'clips') setGameFilter('')
    setPage(to)
  }, [])
  const goAccount = useCallback(() => setPage('account'), [])

  // A user action runs with its busy flag set; a failure is shown unchanged and the control works again.
  const withBusy = (setBusy: (busy: boolean) => void, action: () => Promise<void>) => async () => {
    setBusy(true)
    try {
      await action()
    } catch (e) {
      showToast(errorText(e), true)
    }
    setBusy(false)
  }

  const switchReplay = withBusy(setReplayBusy, async () => {
    await (replayState(status) === 'off' ? api.startRecording() : api.stopRecording())
  })

  const saveReplay = withBusy(setReplayBusy, async () => {
    const clip = await api.saveClip()
    showToast(`Saved ${clip.name}`)
  })

  // The shell's copy of the settings can be older than the back end's (display colours and app volumes are
  // stored by their own commands), so the flip starts from a fresh read and changes only its own key.
  const flipAudio = (key: 'record_system_audio' | 'record_mic') => {
    if (!settings) return
    void withBusy(setAudioBusy, async () => {
      const current = await api.getSettings()
      const next = { ...current, [key]: !(current[key] ?? key === 'record_system_audio') }
      await api.setSettings(next)
      setSettings(next)
      showToast(AUDIO_TOASTS[key][next[key] ? 0 : 1])
      refreshStatus()
    })()
  }

  // A failed install says so where it was asked for: in the open What's new dialog, else as a toast. The
  // updater's text names the step that failed ("Download failed: ...", "Install failed: ...").
  const install = async () => {
    setInstalling(true)
    setInstallError('')
    try {
      await api.installUpdate()
    } catch (e) {
      if (whatsNewOpen.current) setInstallError(errorText(e))
      else showToast(errorText(e), true)
      setInstalling(false)
    }
  }

  const openUpdateNotes = () => {
    if (!update) return
    setWhatsNew({
      title: `What's new in ${update.version}`,
      releases: [{ version: update.version, notes: (update.notes ?? '').split(/\r?\n/).filter((l) => l.trim() !== '') }],
      offersInstall: api.installsItself(update),
    })
  }

  const settingsSaved = (saved: Settings) => {
    setSettings(saved)
    sendPageEvent('settings-saved', null)
    api.applyTheme(saved.theme)
    refreshStatus()
    api.listClips().then(setClips, ignore)
    showToast('Settings saved')
  }

  const showGame = (game: string) => {
    setGameFilter(game)
    setPage('clips')
  }

  const favorites = useMemo(() => clips.filter((c) => c.favorite), [clips])
  const saveKey = settings?.hotkey ?? 'F8'
  const showAnnouncement = !!announcement && announcement !== closedAnnouncement

  const screen = (() => {
    switch (page) {
      case 'clips':
      case 'favorites':
        return (
          <ClipLibrary
            key={`${page}:${page === 'clips' ? gameFilter : ''}`}
            title={PAGE_TITLES[page]}
            clips={page === 'clips' ? clips : favorites}
            favoritesOnly={page === 'favorites'}
            setClips={setClips}
            reload={reloadClips}
            saveKey={saveKey}
            toast={showToast}
            goAccount={goAccount}
            initialGame={page === 'clips' ? gameFilter : ''}
          />
        )
      case 'feed':
        return <FeedPage toast={showToast} goAccount={goAccount} />
      case 'account':
        return <AccountPage toast={showToast} />
      case 'badges':
        return <BadgesPage goAccount={goAccount} />
      case 'display':
        return <DisplayPage toast={showToast} />
      case 'admin':
        return <AdminPage toast={showToast} openReports={openReports} />
      case 'settings':
        return <SettingsPage settings={settings} toast={showToast} onSaved={settingsSaved} onUpdateFound={setUpdate} onShowGame={showGame} />
      case 'profile':
        return (
          <ProfilePage
            id={profile.id}
            linkName={profile.name ?? ''}
            toast={showToast}
            backLabel={PAGE_TITLES[backPage]}
            onBack={() => setPage(backPage)}
            goAccount={goAccount}
            goBadges={() => setPage('badges')}
          />
        )
    }
  })()

  return (
    <div className="shell">
      <Sidebar
        page={page}
        clipCount={clips.length}
        favoriteCount={favorites.length}
        admin={admin}
        openReports={openReports}
        update={update}
        installing={installing}
        onNavigate={navigate}
        onWhatsNew={openUpdateNotes}
        onInstall={install}
        recordPanel={
          <RecordPanel
            status={status}
            settings={settings}
            saveKey={saveKey}
            replayBusy={replayBusy}
            audioBusy={audioBusy}
            onSwitch={switchReplay}
            onSave={saveReplay}
            onFlipAudio={flipAudio}
          />
        }
      />
      <main className="page-area">
        {showAnnouncement ? (
          <div className="announcement" role="status">
            <Megaphone size={16} aria-hidden />
            <span className="announcement-text">{announcement}</span>
            <button
              type="button"
              className="icon-btn"
              title="Close"
              aria-label="Close"
              onClick={() => {
                writeAnnouncementClosed(announcement)
                setClosedAnnouncement(announcement)
              }}
            >
              <X size={14} aria-hidden />
            </button>
          </div>
        ) : null}
        <div className="page-host">
          <ErrorBoundary key={`${page}:${page === 'profile' ? profile.id : ''}`}>{screen}</ErrorBoundary>
        </div>
      </main>
      {whatsNew ? (
        <WhatsNew
          {...whatsNew}
          installing={installing}
          installError={installError}
          onClose={() => {
            setWhatsNew(null)
            setInstallError('')
          }}
          onInstall={install}
        />
      ) : null}
      <Toast toast={toast} />
      <TooltipLayer />
    </div>
  )
}
