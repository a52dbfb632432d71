import type { ReactNode } from 'react'

// A page of the page area: its title, then its content.
export function PageFrame({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <div className="page">
      <header className="page-header">
        <h1>{title}</h1>
      </header>
      {children}
    </div>
  )
}
