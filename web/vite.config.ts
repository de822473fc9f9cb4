import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

// The build goes to web/dist, which the native build embeds. Scripts must be
// files (the content security policy allows no inline script), so nothing
// is inlined.
export default defineConfig({
  plugins: [vue()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 4096,
  },
  test: {
    include: ['tests/**/*.test.ts'],
    environment: 'node',
  },
})
