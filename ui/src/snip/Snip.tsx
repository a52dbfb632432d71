// The area-screenshot window. It asks for the open grab at once; the drawing tools come with the area
// screenshot's own screen.
import { useEffect, useState } from 'react'
import { snipInfo } from '../api'
import '../styles/Snip.css'

export default function Snip() {
  const [ready, setReady] = useState(false)
  useEffect(() => {
    snipInfo().then(() => setReady(true), () => setReady(true))
  }, [])
  return <main className="snip" data-testid="snip" data-ready={ready || undefined} />
}
