import { useEffect, useRef, type Dispatch, type SetStateAction } from 'react'
import { ensureThumb, type Clip } from '../../api'

// Makes the missing thumbnails one clip at a time, in list order. When the set of clips without one
// changes, the walk starts again over those still missing (a walk under way stops before its next call,
// and the new one waits for the call in flight). A clip whose thumbnail could not be made is not asked for
// again while the screen lives: each try is an FFmpeg run.
export function useThumbnails(clips: readonly Clip[], setClips: Dispatch<SetStateAction<Clip[]>>): void {
  const failed = useRef(new Set<string>())
  const inFlight = useRef<Promise<unknown>>(Promise.resolve())
  const missing = clips
    .filter((c) => !c.thumb && !failed.current.has(c.path))
    .map((c) => c.path)
    .join('\n')

  useEffect(() => {
    if (!missing) return
    let stopped = false
    const walk = async () => {
      await inFlight.current
      for (const path of missing.split('\n')) {
        if (stopped) return
        const call = ensureThumb(path)
        inFlight.current = call.catch(() => {})
        try {
          const thumb = await call
          setClips((list) => list.map((c) => (c.path === path ? { ...c, thumb } : c)))
        } catch {
          failed.current.add(path)
        }
      }
    }
    void walk()
    return () => {
      stopped = true
    }
  }, [missing, setClips])
}
