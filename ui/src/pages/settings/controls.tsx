// The pieces every settings tab is made of: sections with a heading, rows with a label, an optional hint and
// a control on the right, and the controls themselves (switch, list, slider, folder button).
import { useId, useRef, type ReactNode } from 'react'
import { FolderOpen } from 'lucide-react'

export type TabSpec<T extends string> = readonly [id: T, label: string, icon: ReactNode]

interface TabBarProps<T extends string> {
  name: string
  // Names the tabs' ids ("{prefix}-tab-{id}") and the panel they control ("{prefix}-panel").
  prefix: string
  tabs: readonly TabSpec<T>[]
  current: T
  onChoose: (id: T, button: HTMLButtonElement) => void
  // A count shown on a tab when above 0.
  badges?: Partial<Record<T, number>>
}

// The row of tabs at the top of a page with tabs. A long row shows icons only in a narrow window, every tab
// alike, so that choosing one moves none of the others; the label stays the tab's name and tooltip.
export function TabBar<T extends string>({ name, prefix, tabs, current, onChoose, badges }: TabBarProps<T>) {
  return (
    <div className={tabs.length > 4 ? 'settings-tabs settings-tabs-long' : 'settings-tabs'} role="tablist" aria-label={name}>
      {tabs.map(([id, label, icon]) => {
        const badge = badges?.[id] ?? 0
        return (
          <button
            key={id}
            type="button"
            role="tab"
            id={`${prefix}-tab-${id}`}
            className="settings-tab"
            aria-selected={current === id}
            aria-controls={`${prefix}-panel`}
            title={label}
            aria-label={label}
            onClick={(e) => onChoose(id, e.currentTarget)}
          >
            {icon}
            <span className="settings-tab-label">{label}</span>
            {badge > 0 ? <span className="nav-badge tab-badge">{badge}</span> : null}
          </button>
        )
      })}
    </div>
  )
}

export function Section({ title, children }: { title?: string; children: ReactNode }) {
  const id = useId()
  return (
    <section className="settings-section" aria-labelledby={title ? id : undefined}>
      {title ? <h2 id={id} className="settings-section-title">{title}</h2> : null}
      <div className="settings-rows">{children}</div>
    </section>
  )
}

interface RowProps {
  label: ReactNode
  hint?: ReactNode
  children?: ReactNode
  testId?: string
}

export function Row({ label, hint, children, testId }: RowProps) {
  return (
    <div className="settings-row" data-testid={testId}>
      <div className="settings-row-text">
        <div className="settings-row-label">{label}</div>
        {hint ? <div className="settings-row-hint">{hint}</div> : null}
      </div>
      {children ? <div className="settings-row-control">{children}</div> : null}
    </div>
  )
}

interface SwitchProps {
  label: string
  checked: boolean
  onChange: (on: boolean) => void
  disabled?: boolean
  title?: string
}

export function Switch({ label, checked, onChange, disabled, title }: SwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      className="switch"
      aria-checked={checked}
      aria-label={label}
      title={title}
      disabled={disabled}
      onClick={() => onChange(!checked)}
    >
      <span className="switch-knob" />
    </button>
  )
}

export type Choice = readonly [value: string, label: string]

interface SelectProps {
  label: string
  value: string
  choices: readonly Choice[]
  onChange: (value: string) => void
  disabled?: boolean
  onFocus?: () => void
}

export function Select({ label, value, choices, onChange, disabled, onFocus }: SelectProps) {
  return (
    <select
      className="settings-select"
      aria-label={label}
      value={value}
      disabled={disabled}
      onFocus={onFocus}
      onChange={(e) => onChange(e.target.value)}
    >
      {choices.map(([v, text]) => (
        <option key={v} value={v}>{text}</option>
      ))}
    </select>
  )
}

interface SliderProps {
  label: string
  value: number
  min: number
  max: number
  step: number
  onChange: (value: number) => void
  // The slider was let go: pointer up, or the release of a key that moved it (Tab onto it is no change).
  onRelease?: () => void
  text?: string
  dimmed?: boolean
  disabled?: boolean
}

export const percent = (level: number) => `${Math.round(level * 100)}%`

export function Slider({ label, value, min, max, step, onChange, onRelease, text, dimmed, disabled }: SliderProps) {
  const moved = useRef(false)
  return (
    <span className={dimmed ? 'settings-slider settings-dimmed' : 'settings-slider'}>
      <input
        type="range"
        aria-label={label}
        min={min}
        max={max}
        step={step}
        value={value}
        disabled={disabled}
        onChange={(e) => {
          moved.current = true
          onChange(Number(e.target.value))
        }}
        onPointerUp={() => {
          moved.current = false
          onRelease?.()
        }}
        onKeyUp={() => {
          if (!moved.current) return
          moved.current = false
          onRelease?.()
        }}
      />
      <span className="settings-slider-value">{text ?? percent(value)}</span>
    </span>
  )
}

interface IconToggleProps {
  label: string
  on: boolean
  title: string
  disabled?: boolean
  onClick: () => void
  icons: readonly [on: ReactNode, off: ReactNode]
}

// A small pressed/not pressed button showing one of two icons.
export function IconToggle({ label, on, title, disabled, onClick, icons }: IconToggleProps) {
  return (
    <button type="button" className="icon-btn" aria-pressed={on} aria-label={label} title={title} disabled={disabled} onClick={onClick}>
      {on ? icons[0] : icons[1]}
    </button>
  )
}

export function FolderButton({ title, onClick }: { title: string; onClick: () => void }) {
  return (
    <button type="button" className="icon-btn" title={title} aria-label={title} onClick={onClick}>
      <FolderOpen size={16} aria-hidden />
    </button>
  )
}
