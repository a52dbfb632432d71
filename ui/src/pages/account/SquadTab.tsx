// The Squad tab: the squad is asked for at once and every 15 s while the tab is open; create, join, remove
// and leave replace it with their reply.
import { useEffect, useRef, useState } from 'react'
import { Copy, LogOut, Plus, Users } from 'lucide-react'
import * as api from '../../api'
import { errorText, on, type Me, type Squad } from '../../api'
import type { ToastFn } from '../../shell/Toast'
import { Section } from '../settings/controls'
import { squadCode } from './account'
import { Avatar, UserLink, useTwoClick } from './shared'

export const SQUAD_POLL_MS = 15_000

function asSquad(value: unknown): Squad | null {
  const s = value as Partial<Squad> | null
  if (!s || typeof s !== 'object' || typeof s.code !== 'string' || !Array.isArray(s.members)) return null
  // Members that are not records are left out, as the feed leaves out such clips.
  const members = s.members.filter((m): m is Squad['members'][number] => !!m && typeof m === 'object' && !Array.isArray(m))
  return { code: s.code, owner: s.owner === true, members, max: typeof s.max === 'number' ? s.max : members.length }
}

const SQUAD_AFTER = "everyone in your squad who's in the same game saves it too. If more of you share it, the link shows every angle."

// The Squad Clip sentence names the key the user has bound: the words of the default key until the settings
// are read, and a pointer to Settings when the key is turned off.
export function squadIntro(key: string | undefined): string {
  if (key === undefined) return `Press F9 (or your own Squad Clip key) and ${SQUAD_AFTER}`
  if (key === '') return `Set a Squad Clip key under Settings and ${SQUAD_AFTER}`
  return `Press ${key} and ${SQUAD_AFTER}`
}

// An owner's Remove, armed by a first click like Leave: only the second removes the member.
function RemoveButton({ name, disabled, onRemove }: { name: string; disabled: boolean; onRemove: () => void }) {
  const arm = useTwoClick()
  return (
    <button
      type="button"
      className={arm.armed ? 'btn btn-small btn-danger' : 'btn btn-small'}
      disabled={disabled}
      onMouseLeave={arm.disarm}
      onBlur={arm.disarm}
      onClick={() => arm.click(onRemove)}
    >
      {arm.armed ? `Remove ${name}?` : 'Remove'}
    </button>
  )
}

export function SquadTab({ toast }: { me: Me; toast: ToastFn }) {
  // undefined until the first answer.
  const [squad, setSquad] = useState<Squad | null | undefined>(undefined)
  // Why the squad could not be loaded; shown until a poll gets through.
  const [loadError, setLoadError] = useState('')
  // The Squad Clip key as bound in the settings; undefined until they are read.
  const [squadKey, setSquadKey] = useState<string | undefined>(undefined)
  const [busy, setBusy] = useState(false)
  const [code, setCode] = useState('')
  const leaveArm = useTwoClick()
  // An action's reply is newer than any poll that was already on its way when the action ended: such a poll's
  // reply is dropped.
  const actions = useRef(0)

  useEffect(() => {
    let live = true
    const poll = () => {
      const seen = actions.current
      api.squadGet().then(
        (reply) => {
          if (!live || seen !== actions.current) return
          setLoadError('')
          setSquad(asSquad(reply))
        },
        (e) => {
          if (live) setLoadError(errorText(e))
        },
      )
    }
    api.getSettings().then(
      (s) => live && setSquadKey(typeof s?.squad_hotkey === 'string' ? s.squad_hotkey : ''),
      () => {},
    )
    const offSettings = on('settings-changed', (s) => setSquadKey(typeof s?.squad_hotkey === 'string' ? s.squad_hotkey : ''))
    poll()
    const timer = setInterval(poll, SQUAD_POLL_MS)
    return () => {
      live = false
      clearInterval(timer)
      offSettings()
    }
  }, [])

  const act = async (action: () => Promise<unknown>, success: string, after?: () => void) => {
    setBusy(true)
    try {
      const reply = await action()
      actions.current++
      setSquad(asSquad(reply))
      toast(success)
    } catch (e) {
      toast(errorText(e), true)
    }
    after?.()
    setBusy(false)
  }

  const join = () => {
    if (code.length !== 6 || busy) return
    void act(() => api.squadJoin(code), 'You joined the squad', () => setCode(''))
  }

  return (
    <Section title="Squad Clip">
      <p className="settings-intro">{squadIntro(squadKey)}</p>
      {loadError && squad === undefined ? (
        <p className="settings-intro error-text" role="alert">
          {loadError}
        </p>
      ) : null}
      {squad === null ? (
        <div className="settings-row squad-none">
          <button type="button" className="btn btn-primary" disabled={busy} onClick={() => void act(api.squadCreate, 'Squad made. Send the code to your friends.')}>
            <Plus size={16} aria-hidden />
            Create a squad
          </button>
          <span className="muted">or join one</span>
          <input
            className="settings-field squad-code-field"
            placeholder="CODE"
            aria-label="Squad code"
            spellCheck={false}
            value={code}
            onChange={(e) => setCode(squadCode(e.target.value))}
            onKeyDown={(e) => {
              if (e.key === 'Enter') join()
            }}
          />
          <button type="button" className="btn" disabled={busy || code.length !== 6} onClick={join}>
            Join
          </button>
        </div>
      ) : null}
      {squad ? (
        <>
          <div className="settings-row squad-code">
            <div className="settings-row-text">
              <div className="settings-row-hint">Invite code</div>
              <div className="squad-code-text">{squad.code}</div>
            </div>
            <button
              type="button"
              className="btn btn-small"
              onClick={() => api.copyText(squad.code).then(() => toast('Code copied'), (e) => toast(errorText(e), true))}
            >
              <Copy size={14} aria-hidden />
              Copy code
            </button>
          </div>
          {squad.members.map((m) => (
            <div className="settings-row squad-member" key={m.id} data-testid="squad-member">
              <UserLink id={m.id} name={m.name}>
                <Avatar url={m.avatar} />
              </UserLink>
              <div className="settings-row-text">
                <div className="settings-row-label">
                  <UserLink id={m.id} name={m.name} color={m.color} />
                  {m.you === true ? ' (you)' : null}
                </div>
                <div className="settings-row-hint">
                  <span className={m.online === true ? 'presence presence-on' : 'presence'} aria-hidden />
                  {m.online === true ? 'Online' : 'Offline'}
                  {m.owner === true ? ' · Owner' : null}
                </div>
              </div>
              {squad.owner && m.you !== true ? (
                <RemoveButton name={m.name} disabled={busy} onRemove={() => void act(() => api.squadKick(m.id), `${m.name} was removed`)} />
              ) : null}
            </div>
          ))}
          <div className="settings-row squad-foot">
            <Users size={16} aria-hidden />
            <span className="settings-row-text">{`${squad.members.length} of ${squad.max} people`}</span>
            <button
              type="button"
              className={leaveArm.armed ? 'btn btn-small btn-danger' : 'btn btn-small'}
              disabled={busy}
              onMouseLeave={leaveArm.disarm}
              onClick={() => leaveArm.click(() => void act(api.squadLeave, 'You left the squad'))}
            >
              <LogOut size={14} aria-hidden />
              {leaveArm.armed ? 'Leave squad' : 'Leave'}
            </button>
          </div>
        </>
      ) : null}
    </Section>
  )
}
