// Events on the page's own window that connect the shell and the screens.
export interface PageEvents {
  'open-profile': string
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
