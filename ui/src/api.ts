// The page-side face of the back end. Every screen reaches the host only through this module,
// so tests can swap the host for a fake by defining window.__ZEMBRA__ before the page loads.

export interface Bridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>
  listen(event: string, handler: (payload: unknown) => void): () => void
  convertFileSrc(path: string): string
}

declare global {
  interface Window {
    __ZEMBRA__?: Bridge
  }
}

export const BACKEND_MISSING = 'Zembra! back end not available'

export interface RecorderStatus {
  recording: boolean
  encoder: string | null
  error: string
  buffer_mb: number
  paused_for: string | null
  game: string | null
}

function bridge(): Bridge | undefined {
  return window.__ZEMBRA__
}

// The host rejects with the error sentence itself; anything else (a thrown Error from a
// broken bridge) is reduced to a sentence too, so screens only ever show plain text.
export function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason
  if (reason instanceof Error) return reason.message
  return String(reason)
}

export async function invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const host = bridge()
  if (!host) throw BACKEND_MISSING
  try {
    return (await host.invoke(cmd, args)) as T
  } catch (reason) {
    throw errorText(reason)
  }
}

// Without a host there is nothing to hear; handing back a no-op keeps cleanup code uniform.
export function listen<T>(event: string, handler: (payload: T) => void): () => void {
  const host = bridge()
  if (!host) return () => {}
  return host.listen(event, handler as (payload: unknown) => void)
}

export function convertFileSrc(path: string): string {
  const host = bridge()
  return host ? host.convertFileSrc(path) : path
}

export function getStatus(): Promise<RecorderStatus> {
  return invoke<RecorderStatus>('get_status')
}

export function appVersion(): Promise<string> {
  return invoke<string>('app_version')
}
