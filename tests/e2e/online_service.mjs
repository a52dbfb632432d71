// The contract service (tests/fakes/online_service.py) for the whole-app tests: started on a free loopback port,
// steered through its /_fake/ routes (see the comment at the top of the script), ended with the test.
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { stopProcess, track } from './harness.mjs'

const SCRIPT = path.join(path.dirname(fileURLToPath(import.meta.url)), '../fakes/online_service.py')

export async function startOnlineService() {
  const python = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3'
  const child = spawn(python, [SCRIPT, '--port', '0'], { stdio: ['ignore', 'pipe', 'pipe'] })
  const run = track(child, 'online service')
  const base = await new Promise((resolve, reject) => {
    let text = ''
    child.stdout.on('data', (chunk) => {
      text += chunk
      const line = /listening on (http:\/\/127\.0\.0\.1:\d+)\n/.exec(text)
      if (line) resolve(line[1])
    })
    run.exited.then(() => reject(new Error(`the contract service ended before it listened: ${run.output()}`)))
    setTimeout(() => reject(new Error('the contract service did not start within 30 s')), 30_000).unref()
  })
  const control = async (what, body, method = 'POST') => {
    const res = await fetch(`${base}/_fake/${what}`, { method, body: body === undefined ? undefined : JSON.stringify(body) })
    if (!res.ok) throw new Error(`the contract service refused ${what}: ${res.status} ${await res.text()}`)
    return res.json()
  }
  return {
    base,
    control,
    script: (s) => control('script', s),
    clearScripts: () => control('script', undefined, 'DELETE'),
    release: (p) => control('release', p ? { path: p } : {}),
    requests: (p) => control(p ? `requests?path=${encodeURIComponent(p)}` : 'requests', undefined, 'GET'),
    stop: () => stopProcess(child, run.exited),
  }
}
