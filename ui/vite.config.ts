import {defineConfig} from 'vitest/config';

export default defineConfig({
  build: {
    // The program embeds this folder (ui/dist) file by file.
    outDir: 'dist',
    emptyOutDir: true,
    // The page has no dynamic imports, so the preload helper would only add
    // dead code to its one module script.
    modulePreload: {polyfill: false},
  },
  // The page's mark is the program's one drawing, outside ui/.
  server: {fs: {allow: ['.', '../app/icons']}},
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts'],
  },
});
