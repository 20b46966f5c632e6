// The build writes exactly the files the desktop app embeds, and the page stays small.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, mkdtemp, readdir, readFile, rm, stat, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { buildPage } from "../../build.mjs";

test("build output: index.html and three hashed assets, script and style under 150 KB", async () => {
  const dir = await mkdtemp(path.join(os.tmpdir(), "tovrel-ui-build-"));
  try {
    const result = await buildPage(dir);
    const files = [...(await readdir(dir)), ...(await readdir(path.join(dir, "assets"))).map((f) => `assets/${f}`)].sort();
    assert.match(result.script, /^\/assets\/app-[A-Za-z0-9]+\.js$/);
    assert.match(result.style, /^\/assets\/index-[A-Za-z0-9]+\.css$/);
    assert.match(result.symbol, /^\/assets\/tovrel-symbol-[A-Za-z0-9]+\.png$/);
    assert.deepEqual(files, ["assets", result.script.slice(1), result.style.slice(1), result.symbol.slice(1), "index.html"].sort());
    const html = await readFile(path.join(dir, "index.html"), "utf8");
    assert.ok(html.includes(`<script type="module" src="${result.script}">`));
    assert.ok(html.includes(`<link rel="stylesheet" href="${result.style}">`));
    assert.ok(html.includes("<title>Tovrel</title>"));
    const size = (await stat(path.join(dir, result.script))).size + (await stat(path.join(dir, result.style))).size;
    assert.ok(size < 150 * 1024, `script and style are ${size} bytes`);
    const png = await readFile(path.join(dir, result.symbol));
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20), png[25]], [1024, 1024, 6], "1024x1024 RGBA");
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
});

test("a rebuild replaces the earlier output; a folder with other files is refused and kept", async () => {
  const dir = await mkdtemp(path.join(os.tmpdir(), "tovrel-ui-build-"));
  try {
    await mkdir(path.join(dir, "assets"));
    await writeFile(path.join(dir, "assets", "app-OLD.js"), "old");
    await buildPage(dir);
    assert.equal((await readdir(path.join(dir, "assets"))).includes("app-OLD.js"), false);
    await writeFile(path.join(dir, "notes.txt"), "mine");
    await assert.rejects(buildPage(dir), /holds files that are not the page's \(notes.txt\)/);
    assert.equal(await readFile(path.join(dir, "notes.txt"), "utf8"), "mine");
    assert.equal((await readdir(path.join(dir, "assets"))).length, 3);
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
});
