// The host the page talks to. In the app's windows the back end puts window.__ZEMBRA__ in place before any
// script of the page runs; the test bridge serves the same object over HTTP; browser tests inject a fake.
// Every screen reaches it only through api.ts.

export interface Bridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>
  invokeRaw?(cmd: string, bytes: Uint8Array, headers?: Record<string, string>): Promise<unknown>
  listen(event: string, handler: (payload: unknown) => void): () => void
  convertFileSrc(path: string): string
  // The online service's origin when a test run pointed the app at a service of its own, else null or absent.
  readonly serviceOrigin?: string | null
}

declare global {
  interface Window {
    __ZEMBRA__?: Bridge
  }
}

export const BACKEND_MISSING = 'Zembra! back end not available'

export function bridge(): Bridge | undefined {
  return window.__ZEMBRA__
}

// The host rejects with the error sentence itself; anything else (a thrown Error from a broken bridge) is
// reduced to a sentence too, so screens only ever show plain text.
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

// Raw request bodies (the area screenshot's picture) travel as bytes with their headers.
export async function invokeRaw<T>(cmd: string, bytes: Uint8Array, headers: Record<string, string>): Promise<T> {
  const host = bridge()
  if (!host?.invokeRaw) throw BACKEND_MISSING
  try {
    return (await host.invokeRaw(cmd, bytes, headers)) as T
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

// The origin of the service a test run pointed the app at ("http://127.0.0.1:8123"), in the form URL.origin
// gives, or null: the host names it only then, and the page's policy lets its pictures and videos in. Only a
// web origin counts (a "null" origin would match every data: or script address).
export function serviceOrigin(): string | null {
  const origin = bridge()?.serviceOrigin
  if (typeof origin !== 'string' || origin === '') return null
  try {
    const parsed = new URL(origin)
    return parsed.protocol === 'http:' || parsed.protocol === 'https:' ? parsed.origin : null
  } catch {
    return null
  }
}
