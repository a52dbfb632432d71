// The trim range's rules: the kept part is never shorter than half a second and never leaves the clip.
export const MIN_TRIM_S = 0.5

export interface TrimRange {
  start: number
  end: number
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v))

// The start may go from 0 up to half a second before the end; a clip too short for that keeps 0.
export function withStart(range: TrimRange, t: number): TrimRange {
  return { ...range, start: Math.max(0, Math.min(t, range.end - MIN_TRIM_S)) }
}

export function withEnd(range: TrimRange, t: number, duration: number): TrimRange {
  return { ...range, end: clamp(t, range.start + MIN_TRIM_S, Math.max(duration, range.start + MIN_TRIM_S)) }
}

// I at the play position: at most half a second before the end. O: at least half a second after the start.
export function startAt(range: TrimRange, position: number): TrimRange {
  return withStart(range, position)
}

export function endAt(range: TrimRange, position: number): TrimRange {
  return { ...range, end: Math.max(position, range.start + MIN_TRIM_S) }
}

export function canTrim(duration: number): boolean {
  return !(duration > 0) || duration >= MIN_TRIM_S
}

// Minutes, a colon and seconds with one decimal padded to four characters: 0:05.3, 1:02.0.
export function formatTrimTime(seconds: number): string {
  const tenths = Math.round(Math.max(0, Number.isFinite(seconds) ? seconds : 0) * 10)
  const minutes = Math.floor(tenths / 600)
  const rest = (tenths % 600) / 10
  return `${minutes}:${rest.toFixed(1).padStart(4, '0')}`
}

// The loop of the range while it plays: back to the start at the end, or when the position is well before it.
export function loopTarget(range: TrimRange, position: number): number | null {
  return position >= range.end || position < range.start - 0.25 ? range.start : null
}
