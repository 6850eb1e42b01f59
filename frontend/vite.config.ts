import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

import { TEST_TIMEOUT_MS } from './src/testing/wait';

// The output folder is chosen by the CMake build (--outDir in the build tree);
// the files are then compressed into the executable. Development serves on
// the loopback address, port 1420.
export default defineConfig({
  plugins: [react()],
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  build: { target: 'es2022', assetsInlineLimit: 0 },
  test: {
    environment: 'node',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/testing/setup.ts'],
    testTimeout: TEST_TIMEOUT_MS,
    hookTimeout: TEST_TIMEOUT_MS,
  },
});
