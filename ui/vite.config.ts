/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import { availableParallelism } from 'node:os';
import pkg from './package.json' with { type: 'json' };

// The faces the start gate's first screen draws, asked for with the page
// rather than found at its first layout: text laid out before they arrive
// is set in the fallback families, each looked up among the system's fonts,
// which costs a fresh page tens of milliseconds before the gate shows.
const GATE_FACES = /^assets\/(quicksand-latin(-ext)?-(500|600)|raleway-latin(-ext)?-700)-normal-[\w-]+\.woff2$/;

function preloadGateFaces(): Plugin {
  return {
    name: 'tolvarin-preload-gate-faces',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(_html, context) {
        const faces = Object.keys(context.bundle ?? {})
          .filter((file) => GATE_FACES.test(file))
          .sort();
        if (faces.length !== 6) throw new Error(`the start gate's six faces are not all in the build: ${faces.join(', ')}`);
        return faces.map((file) => ({
          tag: 'link',
          attrs: { rel: 'preload', href: `/${file}`, as: 'font', type: 'font/woff2', crossorigin: '' },
          injectTo: 'head' as const,
        }));
      },
    },
  };
}

// The built folder is embedded into the program and served under a strict
// content-security policy: no inline scripts, nothing fetched from elsewhere.
// The build folder can be moved with `vite build --outDir <dir>` (the native
// build puts it in its own build tree).
export default defineConfig({
  plugins: [react(), preloadGateFaces()],
  resolve: {
    alias: { '@': new URL('./src', import.meta.url).pathname },
  },
  define: {
    // The release tag shown beside the application version.
    __TOLVARIN_BUILD_ID__: JSON.stringify(`v${pkg.version}`),
  },
  base: '/',
  server: {
    host: '127.0.0.1',
    port: 1420,
    strictPort: true,
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Images and fonts stay files of their own in the embedded table rather
    // than growing the script as data addresses.
    assetsInlineLimit: 0,
    sourcemap: false,
    // One script served from memory by the program itself: no download
    // cost to split for.
    chunkSizeWarningLimit: 2048,
  },
  test: {
    environment: 'happy-dom',
    setupFiles: ['./src/test/setup.ts'],
    include: ['src/**/*.test.{ts,tsx}'],
    restoreMocks: true,
    // The screens' tests render whole screens; a busy or small machine (the
    // files run side by side) must not turn slowness into failures: a test
    // waits up to 15 s for each thing it expects to see.
    testTimeout: 60_000,
    // The files compute more than they wait: one per processor, and never a
    // single one (left to itself, a two-core machine runs them one by one).
    maxWorkers: Math.max(2, availableParallelism() - 1),
  },
});
