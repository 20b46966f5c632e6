// Opens the built page in Debian's chromium with the stand-in shell and a controlled clock.
import { chromium } from "playwright-core";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { builtPage, serve, uiRoot } from "./server.mjs";
import { installShell } from "./shell.mjs";

export const artifactsDir = process.env.TOVREL_ARTIFACTS || path.join(uiRoot, "artifacts");

const browserArgs = [
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  "--disable-gpu",
];

export const viewports = {
  wide: { width: 940, height: 780 },
  narrow: { width: 520, height: 560 },
};

// One browser and one server for a test file.
export async function startBrowser() {
  const { dir } = await builtPage();
  const server = await serve(dir);
  const browser = await chromium.launch({
    executablePath: process.env.TOVREL_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    chromiumSandbox: process.getuid?.() !== 0,
    args: browserArgs,
  });
  return {
    browser,
    url: server.url,
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

// A page with the stand-in shell: `answers` per command, `hold` the commands kept pending,
// `shell: false` for a page outside the app. The clock is installed before the page's script runs.
export async function openPage(env, options = {}) {
  const { answers = {}, hold = [], shell = true, viewport = viewports.wide, colorScheme = "light" } = options;
  const context = await env.browser.newContext({ viewport, colorScheme, reducedMotion: options.reducedMotion });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  // Time stands still unless the test moves it. The installed clock runs in real time until the
  // pause, which must lie ahead of it: a minute between the two leaves room for a loaded machine
  // (no page has loaded yet, so no timer of the page fires on the way).
  await page.clock.install({ time: new Date("2026-03-02T09:59:01Z") });
  await page.clock.pauseAt(new Date("2026-03-02T10:00:01Z"));
  if (shell) await page.addInitScript(installShell, { answers, hold });
  await page.goto(env.url + "/index.html");
  const api = {
    page,
    errors,
    async calls(name) {
      const all = await page.evaluate(() => window.__shell.calls);
      return name ? all.filter((c) => c.name === name) : all;
    },
    count: async (name) => (await api.calls(name)).length,
    set: (name, answer) => page.evaluate(([n, a]) => window.__shell.set(n, a), [name, answer]),
    hold: (name) => page.evaluate((n) => window.__shell.hold(n), name),
    unhold: (name) => page.evaluate((n) => window.__shell.unhold(n), name),
    release: (name, answer) => page.evaluate(([n, a]) => window.__shell.release(n, a), [name, answer]),
    pending: (name) => page.evaluate((n) => window.__shell.pendingCount(n), name),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__shell.emit(e, p), [event, payload]),
    opened: () => page.evaluate(() => window.__shell.opened),
    // Lets the page's promises settle after a step of the clock.
    settle: () => page.evaluate(() => new Promise((r) => queueMicrotask(r))),
    async tick(ms) {
      await page.clock.runFor(ms);
      await api.settle();
    },
    async screenshot(name) {
      await mkdir(artifactsDir, { recursive: true });
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.screenshot({ path: path.join(artifactsDir, `${name}.png`), fullPage: true, animations: "disabled" });
    },
    close: () => context.close(),
  };
  return api;
}
