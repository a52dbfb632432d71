// The library is what the main window shows first, and its list is the slowest of the start-up calls: it is
// asked for as soon as the page's entry runs, so that it travels while the main pages' code loads and starts.
import { listClips, type Clip } from '../api'

let clips: Promise<Clip[]> | null = null

export function askClipsEarly(): void {
  clips ??= listClips()
  // A failure is the shell's to show when it takes the answer.
  clips.catch(() => {})
}

// The early answer once, then a fresh call every time.
export function takeClips(): Promise<Clip[]> {
  const early = clips
  clips = null
  return early ?? listClips()
}
