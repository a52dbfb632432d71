import { RefreshCw } from 'lucide-react'
import type { Monitor } from '../../api'
import { Row, Section, Select, type Choice } from './controls'
import { valueOf } from './model'
import type { TabProps } from './types'

interface VideoTabProps extends TabProps {
  monitors: Monitor[] | null
  onFindMonitors: () => void
}

const RESOLUTIONS: Choice[] = [['native', 'Native'], ['1080p', '1080p'], ['720p', '720p']]
const FRAME_RATES: Choice[] = [30, 60, 120, 144].map((n) => [String(n), `${n} fps`])
const QUALITIES: Choice[] = [['high', 'High'], ['medium', 'Medium'], ['low', 'Low']]
const ENCODERS: Choice[] = [['auto', 'Auto'], ['nvenc', 'NVIDIA NVENC'], ['amf', 'AMD AMF'], ['qsv', 'Intel QuickSync'], ['x264', 'CPU (x264)']]

// The monitor list: every monitor found, and the stored one when it is not connected now.
export function monitorChoices(monitors: Monitor[] | null, stored: number): Choice[] {
  if (monitors === null) return [['', 'Finding monitors...']]
  const choices: Choice[] = monitors.map((m) => [String(m.index), `${m.name} · ${m.width}×${m.height}${m.primary ? ' · Main' : ''}`])
  if (!monitors.some((m) => m.index === stored)) choices.push([String(stored), `Display ${stored + 1} (not connected)`])
  return choices
}

export function VideoTab({ working, set, monitors, onFindMonitors }: VideoTabProps) {
  const list = (key: string, label: string, choices: Choice[], numeric = false) => (
    <Row label={label}>
      <Select
        label={label}
        value={String(valueOf(working, key))}
        choices={choices}
        onChange={(v) => set(key, numeric ? Number(v) : v)}
      />
    </Row>
  )
  const monitor = valueOf<number>(working, 'monitor')
  return (
    <Section title="Video">
      {list('resolution', 'Resolution', RESOLUTIONS)}
      {list('fps', 'Frame rate', FRAME_RATES, true)}
      {list('quality', 'Quality', QUALITIES)}
      {list('encoder', 'Encoder', ENCODERS)}
      <Row label="Monitor">
        <button type="button" className="icon-btn" title="Look for monitors again" aria-label="Look for monitors again" onClick={onFindMonitors}>
          <RefreshCw size={16} aria-hidden />
        </button>
        <Select
          label="Monitor"
          value={monitors === null ? '' : String(monitor)}
          choices={monitorChoices(monitors, monitor)}
          disabled={monitors === null}
          onChange={(v) => set('monitor', Number(v))}
        />
      </Row>
    </Section>
  )
}
