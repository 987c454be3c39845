// The development server (port 1420, the three pages) and the unit tests. The production build is
// build.mjs, which builds each entry alone into the fixed names the pages refer to.
import { defineConfig, type Plugin } from "vitest/config";

// In development the pages load the entries as modules (their styles come with them); the bridge
// assets/event.js is served as it stands.
const entries: Record<string, string> = { main: "/src/main.tsx", desktopIcon: "/src/desktopIcon.ts" };
const devPages: Plugin = {
  name: "vantorel-dev-pages",
  apply: "serve",
  transformIndexHtml(html) {
    return html
      .replace(/<link rel="stylesheet" href="\/assets\/(main|desktopIcon)\.css">/g, (_m, name: string) =>
        name === "desktopIcon" && !html.includes("desktopIcon.js") ? _m.replace("/assets/", "/src/styles/") : "",
      )
      .replace(/<script src="\/assets\/(main|desktopIcon)\.js" defer><\/script>/g, (_m, name: string) =>
        `<script type="module" src="${entries[name]}"></script>`,
      );
  },
};

export default defineConfig({
  plugins: [devPages],
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  server: { port: 1420, strictPort: true },
  test: {
    environment: "happy-dom",
    globals: true,
    include: ["tests/**/*.test.{ts,tsx}"],
    setupFiles: ["tests/setup.ts"],
    testTimeout: 30000,
  },
});
