// Events on the page's own window that connect the shell and the screens.
// A user link opens a profile by id, with the name it showed (for the page to name the user before its first
// answer, or when that answer fails); a bare id opens it all the same.
export interface ProfileLink {
  id: string
  name?: string
}

export interface PageEvents {
  'open-profile': string | ProfileLink
  'settings-saved': null
  'reports-changed': null
}

export function sendPageEvent<E extends keyof PageEvents>(event: E, detail: PageEvents[E]): void {
  window.dispatchEvent(new CustomEvent(event, { detail }))
}

export function onPageEvent<E extends keyof PageEvents>(event: E, handler: (detail: PageEvents[E]) => void): () => void {
  const listener = (e: Event) => handler((e as CustomEvent<PageEvents[E]>).detail)
  window.addEventListener(event, listener)
  return () => window.removeEventListener(event, listener)
}

export function profileLink(detail: PageEvents['open-profile']): ProfileLink {
  return typeof detail === 'string' ? { id: detail } : { id: String(detail?.id ?? ''), name: detail?.name }
}
