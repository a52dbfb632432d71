import { useState } from 'react'
import * as api from '../../api'
import { errorText, type UpdateSummary } from '../../api'
import { SERVICE_URL } from '../../lib/service'
import { Row, Section } from './controls'
import type { TabProps } from './types'

interface AboutTabProps extends TabProps {
  version: string | null
  onUpdateFound: (update: UpdateSummary | null) => void
}

// The web view puts the text on the clipboard; where it may not, the app does.
async function copyToClipboard(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text)
  } catch {
    await api.copyText(text)
  }
}

export function AboutTab({ version, onUpdateFound, toast }: AboutTabProps) {
  const [checking, setChecking] = useState(false)
  const report = (e: unknown) => toast(errorText(e), true)

  const check = async () => {
    setChecking(true)
    try {
      const update = await api.checkForUpdate()
      if (update) {
        onUpdateFound(update)
        toast(`Update ${update.version} available`)
      } else toast("You're up to date")
    } catch {
      // What went wrong (a status, an address) is in the log; the user can only try again.
      toast("Couldn't check for updates. Try again later.", true)
    }
    setChecking(false)
  }

  const copyDebug = async () => {
    try {
      await copyToClipboard(await api.debugInfo())
      toast('Copied')
    } catch (e) {
      report(e)
    }
  }

  return (
    <Section title="About">
      <Row label="Zembra!" hint={version !== null ? `Version ${version}` : undefined}>
        <button type="button" className="btn btn-small" disabled={checking} onClick={() => void check()}>
          {checking ? 'Checking...' : 'Check for updates'}
        </button>
      </Row>
      <Row label="Something not working?" hint="Copies your version, settings and recent log">
        <button type="button" className="btn btn-small" onClick={() => api.openLogFolder().catch(report)}>
          Open logs
        </button>
        <button type="button" className="btn btn-small" onClick={() => void copyDebug()}>
          Copy debug info
        </button>
      </Row>
      <Row
        label="Use at your own risk"
        hint="Zembra! never touches game files or memory, but we can't promise every anti-cheat is fine with it. We're not responsible for bans or lost clips"
      >
        <button type="button" className="btn btn-small" onClick={() => api.openUrl(`${SERVICE_URL}/terms`).catch(report)}>
          Terms
        </button>
        <button type="button" className="btn btn-small" onClick={() => api.openUrl(`${SERVICE_URL}/privacy`).catch(report)}>
          Privacy
        </button>
      </Row>
    </Section>
  )
}
