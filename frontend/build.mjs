// Builds the front end into one folder that the packer reads: the three pages, the bridge
// (assets/event.js, kept as written) and, per entry, one classic script and one stylesheet with
// fixed names. Each entry is built alone, so nothing is shared between them and nothing is loaded
// later.
//
//   node build.mjs OUT_DIR
import { build } from "vite";
import { copyFile, mkdir, rm, readdir } from "node:fs/promises";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const out = resolve(process.argv[2] ?? join(here, "dist"));
const entries = [
  { name: "main", entry: "src/main.tsx" },
  { name: "desktopIcon", entry: "src/desktopIcon.ts" },
];

await rm(out, { recursive: true, force: true });
await mkdir(join(out, "assets"), { recursive: true });
for (const { name, entry } of entries) {
  await build({
    configFile: false,
    root: here,
    logLevel: "warn",
    publicDir: false,
    esbuild: { jsx: "automatic", jsxImportSource: "preact", legalComments: "none" },
    define: { "process.env.NODE_ENV": JSON.stringify("production") },
    build: {
      outDir: join(out, "assets"),
      emptyOutDir: false,
      target: "safari15",
      cssCodeSplit: false,
      assetsInlineLimit: Number.MAX_SAFE_INTEGER,
      reportCompressedSize: false,
      lib: {
        entry: resolve(here, entry),
        formats: ["iife"],
        name: `vantorel_${name}`,
        fileName: () => `${name}.js`,
        cssFileName: name,
      },
    },
  });
}
for (const page of ["index.html", "icon.html", "drag-hint.html"]) await copyFile(join(here, page), join(out, page));
await copyFile(join(here, "assets", "event.js"), join(out, "assets", "event.js"));
const made = (await readdir(join(out, "assets"))).sort();
const expected = ["desktopIcon.css", "desktopIcon.js", "event.js", "main.css", "main.js"];
if (JSON.stringify(made) !== JSON.stringify(expected)) {
  console.error(`front-end build: expected ${expected.join(", ")} in assets/, got ${made.join(", ")}`);
  process.exit(1);
}
