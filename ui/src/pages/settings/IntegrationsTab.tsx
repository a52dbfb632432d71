import { useEffect, useState } from 'react'
import * as api from '../../api'
import { errorText, type StreamdeckInfo } from '../../api'
import { useOnOpen } from '../../lib/hooks'
import { Row, Section, Switch } from './controls'
import { valueOf } from './model'
import type { TabProps } from './types'

export const STREAMDECK_POLL_MS = 2000
export const STREAMDECK_WAIT_MS = 120_000
const ignore = () => {}

function StreamDeck({ toast }: { toast: TabProps['toast'] }) {
  const [info, setInfo] = useState<StreamdeckInfo | null>(null)
  const [waiting, setWaiting] = useState(false)
  const [installing, setInstalling] = useState(false)

  useOnOpen((alive) => {
    api.streamdeckInfo().then((i) => alive() && setInfo(i), ignore)
  }, [])

  // After an install the Stream Deck app asks the user to confirm; the page looks until the plugin is there.
  useEffect(() => {
    if (!waiting) return
    let live = true
    const poll = setInterval(() => {
      api.streamdeckInfo().then((i) => {
        if (!live) return
        setInfo(i)
        if (i.installed === i.bundled) {
          setWaiting(false)
          toast('Stream Deck plugin installed')
        }
      }, ignore)
    }, STREAMDECK_POLL_MS)
    const giveUp = setTimeout(() => setWaiting(false), STREAMDECK_WAIT_MS)
    return () => {
      live = false
      clearInterval(poll)
      clearTimeout(giveUp)
    }
  }, [waiting, toast])

  if (!info) return null
  if (!info.app_found) {
    return (
      <Section title="Stream Deck">
        <Row label="Zembra! plugin" hint="The Stream Deck app isn't made for Linux, so the plugin can't be installed here">
          <span className="muted">Not available here</span>
        </Row>
      </Section>
    )
  }

  const install = async () => {
    setInstalling(true)
    try {
      await api.streamdeckInstall()
      setWaiting(true)
    } catch (e) {
      toast(errorText(e), true)
    }
    setInstalling(false)
  }
  const button = (text: string) => (
    <button type="button" className="btn btn-small" disabled={waiting || installing} onClick={() => void install()}>
      {waiting ? 'Confirm in Stream Deck...' : text}
    </button>
  )

  let hint: string
  let control
  if (!info.installed) {
    hint = 'Keys for Save replay, Squad Clip, screenshots and mic/sound on or off'
    control = button('Install plugin')
  } else if (info.installed !== info.bundled) {
    hint = `A newer plugin comes with this version (${info.installed} → ${info.bundled})`
    control = button('Update plugin')
  } else {
    hint = 'Installed. Find Zembra! in the Stream Deck actions list'
    control = <span className="muted">v{info.installed}</span>
  }
  return (
    <Section title="Stream Deck">
      <Row label="Zembra! plugin" hint={hint}>
        {control}
      </Row>
    </Section>
  )
}

export function IntegrationsTab({ working, set, toast }: TabProps) {
  return (
    <>
      <StreamDeck toast={toast} />
      <Section title="Discord">
        <Row label="Show in my Discord activity" hint="Friends see Clipping VALORANT">
          <Switch label="Show in my Discord activity" checked={valueOf<boolean>(working, 'discord_activity')} onChange={(on) => set('discord_activity', on)} />
        </Row>
      </Section>
    </>
  )
}
