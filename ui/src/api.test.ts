import { afterEach, describe, expect, it } from 'vitest'
import { BACKEND_MISSING, appVersion, getStatus, invoke, listen, type Bridge } from './api'

afterEach(() => {
  delete window.__ZEMBRA__
})

describe('api without a host', () => {
  it.each([
    ['invoke', () => invoke('get_status')],
    ['getStatus', () => getStatus()],
    ['appVersion', () => appVersion()],
  ])('%s rejects with the exact sentence', async (_name, call) => {
    expect(window.__ZEMBRA__).toBeUndefined()
    await expect(call()).rejects.toBe('Zembra! back end not available')
    expect(BACKEND_MISSING).toBe('Zembra! back end not available')
  })

  it('listen hands back a harmless unsubscribe', () => {
    const off = listen('status', () => {})
    expect(() => off()).not.toThrow()
  })
})

describe('api with a host', () => {
  it.each([
    ['a sentence stays unchanged', 'A clip with that name already exists', 'A clip with that name already exists'],
    ['an Error becomes its message', new Error('bridge broke'), 'bridge broke'],
  ])('rejection: %s', async (_name, reason, expected) => {
    window.__ZEMBRA__ = {
      invoke: () => Promise.reject(reason),
      listen: () => () => {},
      convertFileSrc: (p) => p,
    } satisfies Bridge
    await expect(invoke('rename_clip', { path: '/x.mp4' })).rejects.toBe(expected)
  })

  it('passes command name and arguments through and returns the reply', async () => {
    const calls: unknown[] = []
    window.__ZEMBRA__ = {
      invoke: (cmd, args) => {
        calls.push([cmd, args])
        return Promise.resolve('0.9.2')
      },
      listen: () => () => {},
      convertFileSrc: (p) => p,
    }
    await expect(appVersion()).resolves.toBe('0.9.2')
    expect(calls).toEqual([['app_version', undefined]])
  })
})
