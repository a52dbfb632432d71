import { useEffect, useRef, type Dispatch, type SetStateAction } from 'react'
import { ensureThumb, type Clip } from '../../api'

// Makes the missing thumbnails one clip at a time, always the first clip of the current list that still
// has none, so a changed list is walked afresh without asking twice for a clip whose thumbnail is on its
// way. A clip whose thumbnail could not be made is not asked for again while the screen lives: each try
// is an FFmpeg run.
export function useThumbnails(clips: readonly Clip[], setClips: Dispatch<SetStateAction<Clip[]>>): void {
  const latest = useRef(clips)
  const failed = useRef(new Set<string>())
  // Made, but the list holding the new thumbnail has not been drawn yet.
  const made = useRef(new Set<string>())
  const wake = useRef<(() => void) | null>(null)

  useEffect(() => {
    latest.current = clips
    for (const clip of clips) if (clip.thumb) made.current.delete(clip.path)
    wake.current?.()
  }, [clips])

  useEffect(() => {
    let stopped = false
    const next = () =>
      latest.current.find((c) => !c.thumb && !failed.current.has(c.path) && !made.current.has(c.path))
    const walk = async () => {
      while (!stopped) {
        const clip = next()
        if (!clip) {
          await new Promise<void>((resolve) => (wake.current = resolve))
          continue
        }
        try {
          const thumb = await ensureThumb(clip.path)
          made.current.add(clip.path)
          setClips((list) => list.map((c) => (c.path === clip.path ? { ...c, thumb } : c)))
        } catch {
          failed.current.add(clip.path)
        }
      }
    }
    void walk()
    return () => {
      stopped = true
      wake.current?.()
    }
  }, [setClips])
}
