import type { ReactNode } from 'react'

// A page of the page area: its title (with the page's own tools beside it), then its content.
export function PageFrame({ title, tools, children }: { title: string; tools?: ReactNode; children?: ReactNode }) {
  return (
    <div className="page">
      <header className="page-header">
        <h1>{title}</h1>
        {tools}
      </header>
      {children}
    </div>
  )
}
