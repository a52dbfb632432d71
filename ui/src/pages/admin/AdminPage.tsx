// Administration: reported clips, screenshots and profiles with the moderation actions, users' storage and
// forced updates, the service's settings, and the administrators' log. The service checks the rights; this
// page only sends the requests and shows the replies. Every text from the service is drawn as text: report
// notes and titles come from anyone on the web.
import { useState } from 'react'
import { Flag, ScrollText, Settings, Users } from 'lucide-react'
import { readAdminTab, writeAdminTab } from '../../lib/storage'
import { PageFrame } from '../../shell/PageFrame'
import type { ToastFn } from '../../shell/Toast'
import { LogTab } from './LogTab'
import { ReportsTab } from './ReportsTab'
import { ServerSettingsTab } from './ServerSettingsTab'
import { UsersTab } from './UsersTab'
import { TabBar, type TabSpec } from '../settings/controls'
import '../settings/settings.css'
import '../account/account.css'
import './admin.css'

type Tab = ReturnType<typeof readAdminTab>

const TABS: readonly TabSpec<Tab>[] = [
  ['reports', 'Reports', <Flag size={16} aria-hidden />],
  ['users', 'Users', <Users size={16} aria-hidden />],
  ['settings', 'Settings', <Settings size={16} aria-hidden />],
  ['log', 'Log', <ScrollText size={16} aria-hidden />],
]

export function AdminPage({ toast, openReports }: { toast: ToastFn; openReports: number }) {
  const [tab, setTab] = useState<Tab>(readAdminTab)

  const choose = (id: Tab) => {
    setTab(id)
    writeAdminTab(id)
  }

  const tabList = (
    <TabBar name="Admin" prefix="admin" tabs={TABS} current={tab} onChoose={choose} badges={{ reports: openReports }} />
  )

  return (
    <div className="settings admin">
      <PageFrame title="Admin" tools={tabList}>
        <div className="settings-panel" id="admin-panel" role="tabpanel" aria-labelledby={`admin-tab-${tab}`} key={tab}>
          {tab === 'reports' ? <ReportsTab toast={toast} openReports={openReports} /> : null}
          {tab === 'users' ? <UsersTab toast={toast} /> : null}
          {tab === 'settings' ? <ServerSettingsTab toast={toast} /> : null}
          {tab === 'log' ? <LogTab toast={toast} /> : null}
        </div>
      </PageFrame>
    </div>
  )
}
