// What the settings page hands each tab.
import type { Settings } from '../../api'
import type { ToastFn } from '../../shell/Toast'

export interface Copies {
  saved: Settings
  working: Settings
}

export interface TabProps {
  saved: Settings
  working: Settings
  // Changes keys of the working copy (Save sends them); the function sees the newest working copy.
  change: (fn: (working: Settings) => Record<string, unknown>) => void
  set: (key: string, value: unknown) => void
  // Changes a key in both copies at once: for what takes effect at once and is stored by its own command.
  setLive: (key: string, value: (old: unknown) => unknown) => void
  // The copies as they are now, for replies that arrive after the screen was drawn.
  latest: () => Copies
  toast: ToastFn
}
