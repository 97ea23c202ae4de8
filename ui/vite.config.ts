import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The task runner is also an entry module of its own, at a fixed address, so
// that a script in the page (the real-window tests) can start tasks with the
// same runner the screens use; the page itself never loads it as such.
const RUNNER_ENTRY = "function-task-taker";

// The production build is what the desktop shell embeds into the executable:
// root-relative asset paths (the shell serves them under its own scheme) and no
// source maps. Every screen is a chunk of its own, named after its page module.
export default defineConfig({
  plugins: [react()],
  base: "/",
  clearScreen: false,
  server: {
    host: "127.0.0.1",
    port: 5173,
    strictPort: true,
  },
  build: {
    sourcemap: false,
    target: "es2021",
    outDir: "dist",
    emptyOutDir: true,
    chunkSizeWarningLimit: 1500,
    rolldownOptions: {
      preserveEntrySignatures: "strict",
      input: {
        index: "index.html",
        [RUNNER_ENTRY]: "src/runner/index.ts",
      },
      output: {
        entryFileNames: (chunk) => (chunk.name === RUNNER_ENTRY ? `assets/${RUNNER_ENTRY}.js` : "assets/[name]-[hash].js"),
      },
    },
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
  },
});
