// The settings view: the compute choice saved the moment it is picked, and
// locked while sharing is on.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { openPage, startBrowser } from "../helpers/page.mjs";
import { answersFor } from "../fixtures/answers.mjs";
import { configs } from "../fixtures/configs.mjs";
import { hosts } from "../fixtures/hosts.mjs";
import { snapshot, snapshots } from "../fixtures/snapshots.mjs";
import { savingAnswers } from "../fixtures/settings/agent.mjs";

let env;
before(async () => (env = await startBrowser()));
after(() => env.close());

async function settingsPage(answers) {
  const p = await openPage(env, { answers: answersFor(answers) });
  await p.page.locator("#content > *").first().waitFor();
  await p.page.locator("#settings-slot [data-action=toggle-settings]").click();
  await p.page.locator(".panel.settings").waitFor();
  return p;
}

const titles = (p) => p.page.locator(".panel.settings label.model .model-title b").allTextContents();

test("a choice is saved at once with the held revision; the automatic one leaves compute out", async () => {
  const config = { ...configs.managed, compute: "nvidia" };
  const p = await settingsPage({
    snapshot: snapshot({ host: hosts.nvidiaAndIntel }),
    config,
    config_update: { fn: "(args) => args.config" },
  });
  assert.deepEqual(await titles(p), ["Automatic", "NVIDIA GeForce RTX 3060", "Intel UHD Graphics 770", "Processor only"]);
  assert.match(await p.page.locator("label[data-compute=auto] .model-note").textContent(), /^Uses NVIDIA GeForce RTX 3060, the strongest card here\.$/);
  assert.equal(await p.page.locator("#compute-nvidia").isChecked(), true);
  await p.page.locator("label[data-compute=auto]").click();
  await p.page.waitForFunction(() => window.__shell.calls.some((c) => c.name === "config_update"));
  const [save] = await p.calls("config_update");
  assert.equal(save.args.expectedRevision, 4);
  const { compute, ...rest } = config;
  assert.deepEqual(save.args.config, { ...rest, revision: 5 });
  assert.equal("compute" in save.args.config, false);
  // The draft is not touched: the start saves nothing afterwards.
  await p.page.locator("button[data-action=toggle-settings]").first().click();
  await p.page.locator("#setup").waitFor();
  assert.equal(await p.page.evaluate(() => window.scrollY), 0);
  await p.close();
});

test("a card that is gone, a card without a driver, and a refused save", async () => {
  const p = await settingsPage({
    snapshot: snapshot({ host: hosts.driverMissing }),
    config: { ...configs.managed, compute: "amd" },
    config_update: { error: "revision_conflict: configuration changed elsewhere; reload it before saving" },
  });
  assert.deepEqual(await titles(p), ["Automatic", "AMD graphics", "NVIDIA GeForce GTX 1660", "Processor only"]);
  const missing = p.page.locator("label[data-compute=amd]");
  assert.match(await missing.getAttribute("class"), /selected/);
  assert.equal(await missing.locator(".model-note.amber").textContent(), "Not found on this computer. Choose Automatic, or sharing will not start.");
  const broken = p.page.locator("label[data-compute=nvidia]");
  assert.match(await broken.getAttribute("class"), /unusable/);
  assert.equal(await broken.locator(".tag").textContent(), "Driver unavailable");
  assert.equal(await p.page.locator("#compute-nvidia").isDisabled(), true);
  assert.equal(await p.page.locator("label[data-compute=auto] .model-note").textContent(), "No usable graphics card was found, so the processor is used.");
  assert.equal(
    await p.page.locator(".panel.settings > .hint").textContent(),
    "If the chosen card cannot be used, sharing says so instead of using another one.",
  );
  await p.page.locator("label[data-compute=cpu]").click();
  await p.page.locator(".notice.error").waitFor();
  assert.equal((await p.page.locator(".notice.error b").textContent()).trim(), "The choice was not saved");
  assert.equal((await p.page.locator(".notice.error p").textContent()).trim(), "configuration changed elsewhere; reload it before saving");
  assert.equal(await p.page.locator("#compute-amd").isChecked(), true);
  await p.close();
});

test("while sharing, the choice is locked and the running engine is named", async () => {
  const p = await settingsPage({ snapshot: snapshots.sharing, provider_stop: { result: snapshots.stopped } });
  assert.equal(await p.page.locator(".panel.settings input[name=compute]:not([disabled])").count(), 0);
  assert.equal(
    await p.page.locator(".panel.settings .hint.amber").textContent(),
    "Sharing is on, computing on NVIDIA GeForce RTX 4070 · CUDA engine. Stop sharing to change this.",
  );
  await p.page.locator(".panel.settings button[data-action=stop]").click();
  await p.page.waitForFunction(() => window.__shell.calls.some((c) => c.name === "provider_stop"));
  assert.equal(await p.count("config_update"), 0);
  await p.close();
});

test("keyboard: arrow keys pick a choice, and the focus stays on it after the save", async () => {
  const p = await settingsPage({ snapshot: snapshot({ host: hosts.nvidia }), ...savingAnswers() });
  await p.page.locator("#compute-auto").focus();
  await p.page.keyboard.press("ArrowDown");
  await p.page.waitForFunction(() => window.__shell.calls.some((c) => c.name === "config_update"));
  await p.page.locator("label[data-compute=nvidia].selected").waitFor();
  assert.equal(await p.page.evaluate(() => document.activeElement?.id), "compute-nvidia");
  const [save] = await p.calls("config_update");
  assert.equal(save.args.config.compute, "nvidia");
  await p.close();
});
