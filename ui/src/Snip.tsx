import './Snip.css'

export default function Snip() {
  return (
    <main className="snip">
      <p>Screenshot</p>
    </main>
  )
}
