import { defineConfig } from 'vitest/config'
import react from '@vitejs/plugin-react'

export default defineConfig({
  // The binary serves dist/ from its own origin root, so every asset is named by an absolute path.
  base: '/',
  // Everything in dist/ is compiled into the binary; nothing may slip in beside the build output.
  publicDir: false,
  plugins: [react()],
  build: {
    rolldownOptions: {
      output: {
        // Both pages share the command wrappers; keeping them in one chunk means neither page
        // pulls in the other just to reach the back end.
        codeSplitting: {
          groups: [{ name: 'api', test: /[\\/]src[\\/](api|bridge)\.ts$/ }],
        },
        // What else both pages use (the icons' common code) lands in a chunk the bundler names after whichever
        // module comes first; one fixed name keeps the build's file list the same from change to change.
        chunkFileNames: (chunk) =>
          chunk.isDynamicEntry || chunk.name === 'api' ? 'assets/[name]-[hash].js' : 'assets/shared-[hash].js',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
  },
})
