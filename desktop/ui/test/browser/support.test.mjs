// The support tools: diagnostics collected and copied, the error report sent
// with its number, the engine test result, and the app update panel.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { artifactsDir, openPage, startBrowser, viewports } from "../helpers/page.mjs";
import { answersFor } from "../fixtures/answers.mjs";
import { snapshot, snapshots } from "../fixtures/snapshots.mjs";

let env;
before(async () => (env = await startBrowser()));
after(() => env.close());

const REPORT = "== System ==\nLinux 6.1 <amd64>\n== Graphics ==\nNVIDIA GeForce RTX 4070\n";
const newer = { supported: true, current_version: "0.11.14", latest_version: "0.12.0", available: true, size_bytes: 48_200_000 };

async function page(answers = {}) {
  const p = await openPage(env, { answers: answersFor({ diagnostics_get: { result: REPORT }, ...answers }) });
  await p.page.locator("#setup, [data-card]").first().waitFor();
  return p;
}

async function openAbout(p) {
  await p.page.locator(".footer [data-action=toggle-details]").click();
  await p.page.locator("#details:not([hidden]) .details-head").waitFor();
}

const text = async (locator) => (await locator.textContent()).trim();
const labels = (p, action) => p.page.locator(`button[data-action=${action}] span`).allTextContents();

describe("diagnostics", () => {
  test("collected, copied, and kept under a later failure", async () => {
    const p = await page();
    await openAbout(p);
    assert.equal(await p.page.locator(".footer [data-action=toggle-details]").getAttribute("aria-expanded"), "true");
    await p.hold("diagnostics_get");
    await p.page.locator("#details [data-action=diagnostics]").click();
    await p.page.locator("#diagnostics [role=status]").waitFor();
    assert.deepEqual(await labels(p, "diagnostics"), ["Collecting…"]);
    assert.equal(await p.page.locator("#details [data-action=diagnostics]").isDisabled(), true);
    assert.equal(await p.page.locator("#diagnostics").getAttribute("aria-busy"), "true");
    await p.release("diagnostics_get");
    await p.page.locator("#diagnostics-text").waitFor();
    assert.equal(await p.page.locator("#diagnostics-text").inputValue(), REPORT);
    assert.deepEqual(await labels(p, "diagnostics"), ["Collect diagnostics"]);
    assert.equal(await p.page.locator("#diagnostics").getAttribute("aria-busy"), null);
    assert.equal(await p.page.evaluate(() => document.activeElement?.id), "collect-diagnostics");

    await p.page.locator("[data-action=copy-diagnostics]").click();
    await p.page.locator(".notice.success").waitFor();
    assert.equal(await text(p.page.locator(".notice.success b")), "Copied");
    assert.equal(await text(p.page.locator(".notice.success p")), "Paste it into your message.");
    assert.deepEqual(
      await p.page.locator("#diagnostics-text").evaluate((el) => [el.selectionStart, el.selectionEnd]),
      [0, REPORT.length],
    );

    await p.unhold("diagnostics_get");
    await p.set("diagnostics_get", { error: "Error: operation_failed: control connection closed" });
    await p.page.locator("#details [data-action=diagnostics]").click();
    await p.page.locator("#diagnostics [role=alert]").waitFor();
    assert.equal(
      await p.page.locator("#diagnostics [role=alert]").textContent(),
      "The diagnostics could not be collected. control connection closed Try again. The last report is kept below.",
    );
    assert.equal(await p.page.locator("#diagnostics-text").inputValue(), REPORT);
    assert.match(await p.page.locator("#diagnostics [data-action=diagnostics]").getAttribute("class"), /secondary/);
    await p.page.locator("[data-action=close-diagnostics]").click();
    assert.equal(await p.page.locator("#diagnostics").isHidden(), true);
    await p.close();
  });

  test("a first failure shows no text and a primary Try again", async () => {
    const p = await page({ diagnostics_get: { error: "operation_failed: boom" } });
    await openAbout(p);
    await p.page.locator("#details [data-action=diagnostics]").click();
    await p.page.locator("#diagnostics [role=alert]").waitFor();
    assert.equal(await p.page.locator("#diagnostics-text").count(), 0);
    assert.equal(await p.page.locator("[data-action=copy-diagnostics]").count(), 0);
    assert.match(await p.page.locator("#diagnostics [data-action=diagnostics]").getAttribute("class"), /primary/);
    await p.close();
  });
});

describe("error report", () => {
  test("a failed send is retried with the same report; a later one is new", async () => {
    const p = await page({ snapshot: snapshots.failed, diagnostics_send: { error: "report_send_failed: support report upload failed" } });
    await openAbout(p);
    await p.hold("diagnostics_send");
    await p.page.locator(".panel.problem [data-action=send-report]").click();
    await p.page.waitForFunction(() => window.__shell.calls.some((c) => c.name === "diagnostics_send"));
    assert.equal(await text(p.page.locator("#support-report b")), "Sending error report…");
    assert.deepEqual(await labels(p, "send-report"), ["Sending report…", "Sending report…"]);
    assert.equal(await p.page.locator("button[data-action=send-report]:not([disabled])").count(), 0);
    await p.release("diagnostics_send");
    await p.page.locator("#support-report .notice.error").waitFor();
    assert.equal(await text(p.page.locator("#support-report b")), "Report not sent");
    assert.equal(await text(p.page.locator("#support-report p")), "support report upload failed");
    assert.deepEqual(await labels(p, "send-report"), ["Try sending again", "Send error report", "Send error report"]);

    await p.unhold("diagnostics_send");
    await p.set("diagnostics_send", { result: { id: "rep_5a1b2c" } });
    await p.page.locator("#support-report [data-action=send-report]").click();
    await p.page.locator("#support-report .notice.success").waitFor();
    assert.equal(await text(p.page.locator("#support-report b")), "Error report sent");
    assert.equal(await text(p.page.locator("#support-report code")), "rep_5a1b2c");

    await p.page.locator("#details [data-action=send-report]").click();
    await p.page.waitForFunction(() => window.__shell.calls.filter((c) => c.name === "diagnostics_send").length === 3);
    const sends = (await p.calls("diagnostics_send")).map((c) => c.args);
    assert.match(sends[0].submissionId, /^[0-9a-f]{32}$/);
    assert.deepEqual(sends[1], sends[0]);
    assert.equal(sends[0].text, REPORT);
    assert.notEqual(sends[2].submissionId, sends[0].submissionId);
    assert.equal(await p.count("diagnostics_get"), 2);
    await p.close();
  });
});

const box = (p, selector) =>
  p.page.$eval(selector, (el) => {
    const r = el.getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
  });

describe("what the person is told stays in view", () => {
  for (const viewport of [viewports.wide, viewports.narrow]) {
    test(`${viewport.width}x${viewport.height}: the report's outcome whole below the top bar, Copied beside Copy`, async () => {
      const p = await openPage(env, {
        viewport,
        answers: answersFor({
          snapshot: snapshots.failed,
          diagnostics_get: { result: REPORT },
          diagnostics_send: { result: { id: "rep_5a1b2c" } },
        }),
      });
      await p.page.locator("#setup").waitFor();
      await p.page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
      await openAbout(p);
      await p.page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
      const inView = async (what) => {
        const bar = await box(p, ".topbar");
        const block = await box(p, "#support-report");
        assert.ok(block.top >= bar.bottom && block.bottom <= viewport.height, `${what}: ${JSON.stringify({ bar, block })}`);
      };
      await p.hold("diagnostics_send");
      await p.page.locator("#details [data-action=send-report]").click();
      await p.page.waitForFunction(() => window.__shell.pendingCount("diagnostics_send") === 1);
      await inView("while sending");
      await p.page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
      await p.release("diagnostics_send");
      await p.page.locator("#support-report .notice.success").waitFor();
      await inView("the outcome");

      await p.page.locator("#details [data-action=diagnostics]").click();
      await p.page.locator("#diagnostics-text").waitFor();
      await p.page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
      await p.page.locator("[data-action=copy-diagnostics]").click();
      await p.page.locator(".beside-note .notice.success").waitFor();
      const button = await box(p, "[data-action=copy-diagnostics]");
      const note = await box(p, ".beside-note .notice");
      assert.ok(note.top < button.bottom && note.bottom > button.top, `in the button's row: ${JSON.stringify({ button, note })}`);
      assert.ok(note.left >= button.right || note.right <= button.left, "beside the button, not over it");
      assert.ok(note.left >= 0 && note.right <= viewport.width && note.bottom <= viewport.height, "inside the window");
      assert.equal(await p.page.locator("#notice .notice").count(), 0);
      // The window as it is, where the note is.
      await mkdir(artifactsDir, { recursive: true });
      await p.page.screenshot({ path: path.join(artifactsDir, `copied-${viewport.width}.png`), animations: "disabled" });
      await p.close();
    });
  }
});

describe("engine test", () => {
  const result = (phase, at, message) =>
    snapshot({ engine_test: { phase, at, message, engine: "cuda", device: "NVIDIA GeForce RTX 4070" } });

  test("started, followed, closed and started again", async () => {
    const running = result("running", "t1", "Downloading and checking the small test model…");
    const p = await page({ engine_test: { result: running }, state_get: { result: snapshots.stopped } });
    await openAbout(p);
    await p.set("state_get", { result: running });
    await p.page.locator("#details [data-action=test-engine]").click();
    await p.page.locator("#engine-test:not([hidden]) h2").waitFor();
    assert.equal(await text(p.page.locator("#engine-test h2")), "Testing the engine…");
    assert.equal(await p.page.locator("#engine-test [data-action=stop]").count(), 1);
    assert.equal(await p.page.locator("#setup input[name=model]:not([disabled])").count(), 0);

    await p.set("state_get", { result: result("failed", "t2", "the engine <exited> early") });
    await p.tick(3100);
    await p.page.locator("#engine-test .panel.problem").waitFor();
    assert.equal(await text(p.page.locator("#engine-test h2")), "Engine test failed");
    assert.equal(await text(p.page.locator("#engine-test h2 + p")), "the engine <exited> early");
    assert.equal(await text(p.page.locator("#engine-test h2 + p + p")), "CUDA · NVIDIA GeForce RTX 4070");
    assert.deepEqual(await p.page.locator("#engine-test button span").allTextContents(), ["Test again", "Send error report", "Close"]);

    await p.page.locator("[data-action=close-engine-test]").click();
    assert.equal(await p.page.locator("#engine-test").isHidden(), true);
    await p.tick(3100);
    assert.equal(await p.page.locator("#engine-test").isHidden(), true);

    await p.set("engine_test", { result: result("passed", "t3", "generated 16 tokens") });
    await p.set("state_get", { result: result("passed", "t3", "generated 16 tokens") });
    await p.page.locator("#details [data-action=test-engine]").click();
    await p.page.locator("#engine-test:not([hidden]) h2", { hasText: "Engine test passed" }).waitFor();
    assert.equal(await p.count("engine_test"), 2);
    await p.close();
  });

  test("Stop test stops it and the result says so", async () => {
    const cancelled = result("cancelled", "t5", "The engine test was stopped.");
    const p = await page({
      state_get: { result: result("running", "t4", "Downloading and checking the small test model…") },
      provider_stop: { result: cancelled },
    });
    await p.page.locator("#engine-test:not([hidden]) [data-action=stop]").click();
    await p.page.waitForFunction(() => window.__shell.calls.some((c) => c.name === "provider_stop"));
    await p.set("state_get", { result: cancelled });
    await p.tick(3100);
    await p.page.locator("#engine-test h2", { hasText: "Engine test stopped" }).waitFor();
    assert.equal(await text(p.page.locator("#engine-test h2 + p")), "The engine test was stopped.");
    await p.close();
  });

  test("a refused start says the test did not start; sharing disables it", async () => {
    const p = await page({ engine_test: { error: "engine_test_failed: Stop sharing or finish the current test before testing the engine." } });
    await openAbout(p);
    await p.page.locator("#details [data-action=test-engine]").click();
    await p.page.locator(".notice.error").waitFor();
    assert.equal(await text(p.page.locator(".notice.error b")), "Engine test did not start");
    assert.equal(await text(p.page.locator(".notice.error p")), "Stop sharing or finish the current test before testing the engine.");
    await p.close();

    const sharing = await page({ snapshot: snapshots.sharing });
    await openAbout(sharing);
    assert.equal(await sharing.page.locator("#details [data-action=test-engine]").isDisabled(), true);
    await sharing.close();
  });
});

describe("app update", () => {
  test("check, install, the installing stage and a cancelled install", async () => {
    const p = await page({ app_update_check: { result: newer }, app_update_install: { error: "Authentication was cancelled." } });
    const panel = p.page.locator("#app-update");
    await panel.locator("h2", { hasText: "Tovrel 0.12.0 is available" }).waitFor();
    assert.equal(
      await text(panel.locator("h2 + p")),
      "Installed: 0.11.14 · 48 MB. Updating stops sharing and restarts the app. Your settings, models and account link are kept.",
    );
    await p.emit("app-update-stage", "installing");
    assert.equal(await text(panel.locator("h2")), "Tovrel 0.12.0 is available");

    await p.hold("app_update_check");
    await p.page.locator(".footer [data-action=check-update]").click();
    await panel.locator("h2", { hasText: "Checking for updates…" }).waitFor();
    assert.equal(await p.page.locator(".footer [data-action=check-update]").isDisabled(), true);
    await p.page.locator(".footer [data-action=check-update]").click({ force: true });
    assert.equal(await p.count("app_update_check"), 2);
    await p.release("app_update_check");
    await panel.locator("[data-action=install-update]").waitFor();
    assert.equal(await p.page.locator(".footer [data-action=check-update]").isDisabled(), false);

    await p.hold("app_update_install");
    await panel.locator("[data-action=install-update]").click();
    await panel.locator("h2", { hasText: "Downloading and checking the update…" }).waitFor();
    assert.equal(await panel.locator("button").count(), 0);
    await p.emit("app-update-stage", "installing");
    await panel.locator("h2", { hasText: "Installing the update…" }).waitFor();
    await p.release("app_update_install");
    await panel.locator("h2", { hasText: "The update could not be completed" }).waitFor();
    assert.equal(await text(panel.locator("h2 + p")), "Authentication was cancelled.");
    assert.match(await panel.locator("section").getAttribute("class"), /problem/);
    assert.deepEqual(await panel.locator("button span").allTextContents(), ["Update and restart", "Check again", "Close"]);
    await panel.locator("[data-action=close-update]").click();
    assert.equal(await panel.isHidden(), true);
    await p.close();
  });

  test("Update and restart waits while an error report is sent", async () => {
    const p = await page({ app_update_check: { result: newer }, diagnostics_send: { result: { id: "rep_1" } } });
    const install = p.page.locator("#app-update [data-action=install-update]");
    await install.waitFor();
    await openAbout(p);
    await p.hold("diagnostics_send");
    await p.page.locator("#details [data-action=send-report]").click();
    await p.page.waitForFunction(() => window.__shell.calls.some((c) => c.name === "diagnostics_send"));
    assert.equal(await install.isDisabled(), true);
    await p.release("diagnostics_send");
    await p.page.locator("#support-report .notice.success").waitFor();
    assert.equal(await install.isDisabled(), false);
    await p.close();
  });

  test("the silent check opens nothing when up to date; a manual one always opens", async () => {
    const p = await page();
    await p.page.waitForFunction(() => window.__shell.calls.some((c) => c.name === "app_update_check"));
    await p.tick(50);
    assert.equal(await p.page.locator("#app-update").isHidden(), true);
    await p.page.locator(".footer [data-action=check-update]").click();
    await p.page.locator("#app-update h2", { hasText: "Tovrel is up to date" }).waitFor();
    assert.equal(await text(p.page.locator("#app-update h2 + p")), "Installed: 0.11.14.");
    await p.close();
  });
});

test("About this computer describes the computer and the link", async () => {
  const p = await page({ snapshot: snapshot({ runtime: { phase: "idle", engine: "cuda", engine_device: "RTX <4070>", engine_note: "flash attention off" } }) });
  await openAbout(p);
  const terms = await p.page.locator("#details dt").allTextContents();
  const values = await p.page.locator("#details dd").allTextContents();
  assert.deepEqual(Object.fromEntries(terms.map((t, i) => [t, values[i]])), {
    System: "Linux · 64-bit Intel / AMD",
    "Graphics card": "NVIDIA GeForce RTX 4070 · 12 GB",
    Engine: "CUDA · RTX <4070>Engine notes: flash attention off",
    Memory: "32 GB",
    "Linked as": "node_7f3a9c21",
    "App version": "0.11.14",
    "Last checked": values[terms.indexOf("Last checked")],
  });
  assert.notEqual(values[terms.indexOf("Last checked")], "—");
  await p.page.locator("#details [data-action=licenses]").click();
  assert.deepEqual(await p.opened(), ["https://tovrel.com/licenses"]);
  await p.page.locator("#details [data-action=toggle-details]").click();
  assert.equal(await p.page.locator("#details").isHidden(), true);
  await p.close();
});

test("keyboard only: About, Collect diagnostics and Copy", async () => {
  const p = await page();
  const action = () => p.page.evaluate(() => document.activeElement?.dataset?.action ?? document.activeElement?.id);
  await p.page.locator(".footer [data-action=toggle-details]").focus();
  await p.page.keyboard.press("Enter");
  await p.page.locator("#details:not([hidden])").waitFor();
  for (let i = 0; i < 12 && (await action()) !== "diagnostics"; i++) await p.page.keyboard.press("Tab");
  await p.page.keyboard.press("Enter");
  await p.page.locator("#diagnostics-text").waitFor();
  for (let i = 0; i < 12 && (await action()) !== "copy-diagnostics"; i++) await p.page.keyboard.press("Tab");
  await p.page.keyboard.press("Enter");
  await p.page.locator(".notice.success").waitFor();
  assert.equal(await text(p.page.locator(".notice.success b")), "Copied");
  await p.close();
});
