import { act, cleanup, render, screen } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { Bridge, RecorderStatus } from './api'
import App from './App'

const RECORDING: RecorderStatus = {
  recording: true,
  encoder: 'h264_vaapi',
  error: '',
  buffer_mb: 412,
  paused_for: null,
  game: null,
}

interface FakeHost {
  calls: string[]
  replies: Record<string, () => Promise<unknown>>
  emit(event: string, payload: unknown): void
  listenerCount(): number
}

function installFakeHost(): FakeHost {
  const listeners = new Map<string, Set<(payload: unknown) => void>>()
  const host: FakeHost = {
    calls: [],
    replies: {
      app_version: () => Promise.resolve('0.9.2'),
      get_status: () => Promise.resolve(RECORDING),
    },
    emit(event, payload) {
      listeners.get(event)?.forEach((h) => h(payload))
    },
    listenerCount() {
      return [...listeners.values()].reduce((n, s) => n + s.size, 0)
    },
  }
  const bridge: Bridge = {
    invoke(cmd) {
      host.calls.push(cmd)
      const reply = host.replies[cmd]
      return reply ? reply() : Promise.reject(`unknown command ${cmd}`)
    },
    listen(event, handler) {
      const set = listeners.get(event) ?? new Set()
      set.add(handler)
      listeners.set(event, set)
      return () => set.delete(handler)
    },
    convertFileSrc: (p) => p,
  }
  window.__ZEMBRA__ = bridge
  return host
}

let host: FakeHost

beforeEach(() => {
  host = installFakeHost()
})

afterEach(() => {
  cleanup()
  vi.useRealTimers()
  delete window.__ZEMBRA__
})

describe('App', () => {
  it('shows the version and the recorder status from the back end', async () => {
    render(<App />)
    expect(await screen.findByText('0.9.2')).toHaveProperty('dataset.testid', 'app-version')
    expect(await screen.findByText('h264_vaapi')).toHaveProperty('dataset.testid', 'status-encoder')
    expect(screen.getByTestId('status-recording').textContent).toBe('On')
    expect(screen.getByTestId('status-buffer').textContent).toBe('412 MB')
    expect(screen.queryByTestId('status-error')).toBeNull()
    expect(screen.queryByTestId('invoke-error')).toBeNull()
  })

  it('follows "status" events and stops listening when it goes away', async () => {
    const { unmount } = render(<App />)
    await screen.findByText('h264_vaapi')

    act(() =>
      host.emit('status', {
        ...RECORDING,
        recording: false,
        encoder: null,
        error: 'No encoder could be opened.',
        buffer_mb: 0,
      }),
    )
    expect(screen.getByTestId('status-recording').textContent).toBe('Off')
    expect(screen.getByTestId('status-encoder').textContent).toBe('-')
    expect(screen.getByTestId('status-error').textContent).toBe('No encoder could be opened.')
    expect(screen.getByTestId('status-buffer').textContent).toBe('0 MB')

    expect(host.listenerCount()).toBe(1)
    unmount()
    expect(host.listenerCount()).toBe(0)
  })

  it('asks again every 5 seconds', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    render(<App />)
    await screen.findByText('h264_vaapi')
    expect(host.calls.filter((c) => c === 'get_status')).toHaveLength(1)

    host.replies.get_status = () => Promise.resolve({ ...RECORDING, encoder: 'libx264' })
    await act(async () => {
      vi.advanceTimersByTime(5000)
    })
    expect(host.calls.filter((c) => c === 'get_status')).toHaveLength(2)
    expect(await screen.findByText('libx264')).toHaveProperty('dataset.testid', 'status-encoder')
  })

  it('shows a failed command as plain text', async () => {
    const hostile = '<img src=x onerror="window.__pwned=1"> Recorder is busy.'
    host.replies.get_status = () => Promise.reject(hostile)
    const { container } = render(<App />)
    const line = await screen.findByTestId('invoke-error')
    expect(line.textContent).toBe(hostile)
    expect(container.querySelector('img')).toBeNull()
  })
})
