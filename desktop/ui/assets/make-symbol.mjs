// Draws assets/tovrel-symbol.png (1024x1024, transparent) from tovrel-symbol.svg with chromium.
// Usage, after npm ci: node assets/make-symbol.mjs
import { chromium } from "playwright-core";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const svg = await readFile(path.join(here, "tovrel-symbol.svg"), "utf8");
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
const page = await browser.newPage({ viewport: { width: 1024, height: 1024 } });
await page.setContent(`<html><body style="margin:0;background:transparent">${svg}</body></html>`);
await page.locator("svg").screenshot({ path: path.join(here, "tovrel-symbol.png"), omitBackground: true });
await browser.close();
