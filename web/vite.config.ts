import { defineConfig, loadEnv, type Plugin } from 'vite'
import vue from '@vitejs/plugin-vue'
import { contentSecurityPolicy } from './src/csp'
import { resolveSettings } from './src/settings'

// The page's policy goes into index.html as the first element of <head>, from the same settings the
// page is built with.
function contentSecurityPolicyMeta(mode: string): Plugin {
  return {
    name: 'kestrimon-csp',
    transformIndexHtml() {
      const policy = contentSecurityPolicy(resolveSettings(loadEnv(mode, process.cwd(), 'VITE_')))
      return [{ tag: 'meta', attrs: { 'http-equiv': 'Content-Security-Policy', content: policy }, injectTo: 'head-prepend' }]
    },
  }
}

// The host embeds exactly five files (index.html, one script, one style sheet, two icons), so the build
// must never split code or emit extra assets.
export default defineConfig(({ mode }) => ({
  plugins: [vue(), contentSecurityPolicyMeta(mode)],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
      },
    },
  },
}))
