// Builds the page into OUTDIR: index.html, assets/app-<hash>.js, assets/index-<hash>.css and
// assets/tovrel-symbol-<hash>.png, nothing else. Usage: node build.mjs OUTDIR
import { build } from "esbuild";
import { mkdir, readdir, readFile, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));

// Removes an earlier build from OUTDIR; a folder that holds anything else is refused, so that a
// wrong argument never deletes other files.
async function clearPreviousBuild(out) {
  let entries;
  try {
    entries = await readdir(out);
  } catch (e) {
    if (e.code === "ENOENT") return;
    throw e;
  }
  const foreign = entries.filter((name) => name !== "index.html" && name !== "assets");
  if (foreign.length > 0) throw new Error(`${out} holds files that are not the page's (${foreign.slice(0, 3).join(", ")})`);
  await rm(path.join(out, "index.html"), { force: true });
  await rm(path.join(out, "assets"), { recursive: true, force: true });
}

export async function buildPage(outDir) {
  const out = path.resolve(outDir);
  await clearPreviousBuild(out);
  await mkdir(path.join(out, "assets"), { recursive: true });
  const result = await build({
    absWorkingDir: here,
    entryPoints: { app: "src/main.js", index: "styles/index.css" },
    bundle: true,
    minify: true,
    format: "esm",
    // The desktop app shows the page in WebKitGTK; the tests use chromium.
    target: ["chrome100", "safari15"],
    outdir: out,
    entryNames: "assets/[name]-[hash]",
    assetNames: "assets/[name]-[hash]",
    publicPath: "/",
    loader: { ".png": "file" },
    metafile: true,
    legalComments: "none",
    logLevel: "warning",
  });
  const outputs = Object.keys(result.metafile.outputs).map((file) => "/" + path.relative(out, path.resolve(here, file)));
  const script = outputs.find((f) => /^\/assets\/app-[^/]+\.js$/.test(f));
  const style = outputs.find((f) => /^\/assets\/index-[^/]+\.css$/.test(f));
  const symbol = outputs.find((f) => /^\/assets\/tovrel-symbol-[^/]+\.png$/.test(f));
  if (!script || !style || !symbol || outputs.length !== 3)
    throw new Error(`unexpected build output: ${outputs.join(", ")}`);
  const html = (await readFile(path.join(here, "index.html"), "utf8"))
    .replace('href="/assets/tovrel-symbol.png"', `href="${symbol}"`)
    .replace('href="/assets/index.css"', `href="${style}"`)
    .replace('src="/assets/app.js"', `src="${script}"`);
  await writeFile(path.join(out, "index.html"), html);
  return { script, style, symbol, files: ["/index.html", ...outputs] };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const outDir = process.argv[2];
  if (!outDir) {
    console.error("usage: node build.mjs OUTDIR");
    process.exit(2);
  }
  buildPage(outDir).then(
    (r) => console.log(r.files.join("\n")),
    (e) => {
      console.error(e.message ?? e);
      process.exit(1);
    },
  );
}
