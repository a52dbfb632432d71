// The display colour screen's rules: the built-in presets, the sliders and how their values read, the settings
// a monitor without an entry has, and the edits the screen makes to the configuration.
import type { DisplayConfig, DisplayPreset, DisplaySettings } from '../../api'

export type Values = Pick<DisplaySettings, 'gamma' | 'brightness' | 'contrast' | 'temperature'>

export interface BuiltInPreset extends Values {
  id: string
  name: string
  hint: string
}

export const BUILT_IN_PRESETS: BuiltInPreset[] = [
  { id: 'normal', name: 'Normal', hint: 'Your screen as it is', gamma: 1, brightness: 0, contrast: 1, temperature: 6500 },
  { id: 'shadows', name: 'See in the dark', hint: 'Brighter shadows', gamma: 1.5, brightness: 0.02, contrast: 1, temperature: 6500 },
  { id: 'vivid', name: 'Vivid', hint: 'More contrast', gamma: 1.05, brightness: 0, contrast: 1.2, temperature: 6500 },
  { id: 'warm', name: 'Warm', hint: 'Softer, yellower', gamma: 1, brightness: 0, contrast: 1, temperature: 5200 },
  { id: 'cool', name: 'Cool', hint: 'Crisper, bluer', gamma: 1, brightness: 0, contrast: 1, temperature: 7800 },
  { id: 'night', name: 'Night', hint: 'Warm and dimmer', gamma: 1, brightness: -0.08, contrast: 0.95, temperature: 3600 },
]

const NORMAL = BUILT_IN_PRESETS[0]

export const DEFAULT_SETTINGS: DisplaySettings = {
  on: false, gamma: 1, brightness: 0, contrast: 1, temperature: 6500, preset: 'normal', only_in_game: false,
}

export interface Slider {
  key: keyof Values
  label: string
  min: number
  max: number
  step: number
  format: (value: number) => string
}

export const SLIDERS: Slider[] = [
  { key: 'gamma', label: 'Gamma', min: 0.5, max: 2.5, step: 0.05, format: (v) => v.toFixed(2) },
  { key: 'brightness', label: 'Brightness', min: -0.3, max: 0.3, step: 0.01, format: signedPercent },
  { key: 'contrast', label: 'Contrast', min: 0.6, max: 1.6, step: 0.01, format: (v) => `${Math.round(v * 100)}%` },
  { key: 'temperature', label: 'Color temperature', min: 3000, max: 9000, step: 100, format: (v) => `${v} K` },
]

// -0.08 reads -8, 0.02 reads +2, 0 reads 0.
function signedPercent(v: number): string {
  const n = Math.round(v * 100)
  return n > 0 ? `+${n}` : n < 0 ? `${n}` : '0'
}

// A factor below this means the system took a weaker ramp than the sliders ask for.
export const SOFTER_BELOW = 0.99
export const PRESET_NAME_MAX = 30

export const EMPTY_CONFIG: DisplayConfig = { monitors: {}, presets: [] }

export function settingsOf(config: DisplayConfig, monitor: string): DisplaySettings {
  return { ...DEFAULT_SETTINGS, ...config.monitors[monitor] }
}

// The monitor's shown settings with the change laid over them become its entry.
export function withMonitor(config: DisplayConfig, monitor: string, change: Partial<DisplaySettings>): DisplayConfig {
  return { ...config, monitors: { ...config.monitors, [monitor]: { ...settingsOf(config, monitor), ...change } } }
}

export function valuesOf(v: Values): Values {
  return { gamma: v.gamma, brightness: v.brightness, contrast: v.contrast, temperature: v.temperature }
}

// Picking a preset, built in or the user's, turns the monitor on with its values.
export function withPreset(config: DisplayConfig, monitor: string, preset: Values & { id: string }): DisplayConfig {
  return withMonitor(config, monitor, { ...valuesOf(preset), on: true, preset: preset.id })
}

export function resetToNormal(config: DisplayConfig, monitor: string): DisplayConfig {
  return withPreset(config, monitor, NORMAL)
}

// A new preset from the monitor's current values; the monitor then names it. Null for a blank name.
export function withNewPreset(config: DisplayConfig, monitor: string, name: string, now: number): DisplayConfig | null {
  const trimmed = name.trim()
  if (!trimmed) return null
  const preset: DisplayPreset = {
    id: `my-${now.toString(36)}`,
    name: trimmed.slice(0, PRESET_NAME_MAX),
    ...valuesOf(settingsOf(config, monitor)),
  }
  const next = { ...config, presets: [...config.presets, preset] }
  return withMonitor(next, monitor, { preset: preset.id })
}

// Monitors that used a deleted preset keep its values and its id.
export function withoutPreset(config: DisplayConfig, id: string): DisplayConfig {
  return { ...config, presets: config.presets.filter((p) => p.id !== id) }
}

// The stored configuration as the settings hold it; anything absent or unreadable counts as empty.
export function readConfig(stored: unknown): DisplayConfig {
  if (!stored || typeof stored !== 'object') return EMPTY_CONFIG
  const { monitors, presets } = stored as Partial<DisplayConfig>
  return {
    monitors: monitors && typeof monitors === 'object' ? monitors : {},
    presets: Array.isArray(presets) ? presets : [],
  }
}
