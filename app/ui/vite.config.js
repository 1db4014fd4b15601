// The front-end's build. CMake runs `vite build --outDir <build>/ui/dist` and embeds the output;
// `npm run dev` serves it on http://localhost:1450/ while developing.
import { defineConfig } from "vite";
import { svelte } from "@sveltejs/vite-plugin-svelte";
import glyphs from "./glyphs.plugin.js";
import { fileURLToPath } from "node:url";

const shellJs = fileURLToPath(new URL("../shell/js/shell.js", import.meta.url));

export default defineConfig({
  plugins: [svelte(), glyphs()],
  resolve: {
    // The shell's script interface lives with the shell; the page bundles it as its own chunk.
    alias: { "$shell": shellJs },
  },
  server: { port: 1450, strictPort: true, host: "localhost" },
  build: {
    target: "es2022",
    // Inlined assets would become data: URLs the policy's script-src refuses; every file stays
    // a file of its own with a hash the policy lists.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: {
        codeSplitting: {
          groups: [{ name: "core", test: /app[\\/]shell[\\/]js[\\/]shell\.js$/ }],
        },
      },
    },
  },
  test: {
    include: ["src/**/*.test.js"],
    environment: "node",
    setupFiles: ["src/test-setup.js"],
  },
});
