import * as api from '../../api'
import { errorText } from '../../api'
import { FolderButton, Row, Section, Switch } from './controls'
import { diskGbPerHour, ramEstimateMb, valueOf } from './model'
import type { TabProps } from './types'

export function StorageTab({ working, set, toast }: TabProps) {
  const inRam = valueOf<boolean>(working, 'buffer_in_ram')
  return (
    <Section title="Storage">
      <Row
        label="Keep replay buffer in RAM"
        hint={
          inRam
            ? `No constant disk writes. Uses about ${ramEstimateMb(working)} MB of RAM at these settings.`
            : `Off: the buffer is written to disk (about ${diskGbPerHour(working)} GB per hour of play).`
        }
        testId="buffer-in-ram"
      >
        <Switch label="Keep replay buffer in RAM" checked={inRam} onChange={(on) => set('buffer_in_ram', on)} />
      </Row>
      <Row label="Clips folder">
        <input
          type="text"
          className="settings-field settings-path"
          aria-label="Clips folder"
          spellCheck={false}
          value={valueOf<string>(working, 'output_dir')}
          onChange={(e) => set('output_dir', e.target.value)}
        />
        <FolderButton title="Open folder" onClick={() => api.openClipsFolder().catch((e) => toast(errorText(e), true))} />
      </Row>
      <Row label="A folder for each game" hint="Also moves your older clips">
        <Switch label="A folder for each game" checked={valueOf<boolean>(working, 'game_folders')} onChange={(on) => set('game_folders', on)} />
      </Row>
    </Section>
  )
}
