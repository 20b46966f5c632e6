// Each main state in light, dark and the narrow window: nothing wider than the window, and a
// screenshot kept as an artefact.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { openPage, startBrowser, viewports } from "../helpers/page.mjs";
import { answersFor } from "../fixtures/answers.mjs";
import { configs } from "../fixtures/configs.mjs";
import { models } from "../fixtures/models.mjs";
import { snapshot, snapshots } from "../fixtures/snapshots.mjs";

// Unbroken long texts from the agent and the settings.
const long = "x".repeat(240);
const longConfig = structuredClone(configs.managed);
longConfig.services[0].personal_slug = "a".repeat(64);
const longAnswers = answersFor({
  snapshot: snapshot({
    agent: { phase: "failed" },
    runtime: { phase: "failed", engine: "cuda", engine_device: long },
    last_error: { code: "gateway_refused", message: long, at: "t" },
  }),
  rows: models.map((row) => ({ ...row, display_name: row.display_name + long })),
  config: longConfig,
});

let env;
before(async () => (env = await startBrowser()));
after(() => env.close());

const states = {
  link: { answers: answersFor({ snapshot: snapshots.unlinked }), ready: "#pair-form" },
  setup: { answers: answersFor({ snapshot: snapshots.stopped }), ready: "#setup" },
  starting: { answers: answersFor({ snapshot: snapshots.downloading }), ready: "[data-card=starting]" },
  sharing: { answers: answersFor({ snapshot: snapshots.sharingBusy }), ready: "[data-card=sharing]" },
  problem: { answers: answersFor({ snapshot: snapshots.failed }), ready: ".panel.problem" },
  about: {
    answers: answersFor({
      snapshot: snapshots.stopped,
      app_update_check: {
        result: { supported: true, current_version: "0.11.14", latest_version: "0.12.0", available: true, size_bytes: 48e6 },
      },
    }),
    ready: "#details dl",
    click: "[data-action=toggle-details]",
  },
  long: { answers: longAnswers, ready: ".panel.problem", click: "summary:has-text('Details')" },
  settings: { answers: answersFor({ snapshot: snapshots.stopped }), ready: "#content .settings", click: "[data-action=toggle-settings]" },
  unavailable: { answers: { state_get: { error: "The internal Agent exited. Close and reopen Tovrel." } }, ready: "[data-action=refresh]" },
};

const looks = [
  ["light", "wide"],
  ["dark", "wide"],
  ["light", "narrow"],
  ["dark", "narrow"],
];

describe("screens", () => {
  for (const [name, { answers, ready, click }] of Object.entries(states)) {
    test(name, async () => {
      for (const [colorScheme, size] of looks) {
        const p = await openPage(env, { answers, colorScheme, viewport: viewports[size], reducedMotion: "reduce" });
        if (click) await p.page.click(click);
        await p.page.locator(ready).waitFor();
        const overflow = await p.page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 0, `${name} ${colorScheme} ${size} is ${overflow}px wider than the window`);
        await p.screenshot(`${name}-${colorScheme}-${size}`);
        await p.close();
      }
    });
  }
});

describe("design", () => {
  const style = (p, selector, prop) =>
    p.page.$eval(selector, (el, prop) => getComputedStyle(el).getPropertyValue(prop), prop);

  test("the narrow window: one-column segments, facts and columns, model rows without icon tiles", async () => {
    const p = await openPage(env, { answers: answersFor({ snapshot: snapshots.stopped }), viewport: viewports.narrow });
    await p.page.click("summary:has-text('Advanced settings')");
    for (const selector of [".segments", ".columns"])
      assert.equal((await style(p, selector, "grid-template-columns")).split(" ").length, 1, selector);
    assert.equal(await style(p, ".model-icon", "display"), "none");
    assert.equal(await style(p, ".brand-sub", "display"), "none");
    await p.set("state_get", { result: snapshots.sharingBusy });
    await p.tick(3000);
    await p.page.locator("[data-card=sharing]").waitFor();
    assert.equal((await style(p, ".facts", "grid-template-columns")).split(" ").length, 1);
    await p.close();
  });

  test("the dark scheme recolours the page without a reload", async () => {
    const p = await openPage(env, { answers: answersFor({ snapshot: snapshots.stopped }) });
    await p.page.locator("#setup").waitFor();
    assert.equal(await style(p, "body", "background-color"), "rgb(246, 248, 249)");
    await p.page.evaluate(() => (window.__same = document.getElementById("content")));
    await p.page.emulateMedia({ colorScheme: "dark" });
    assert.equal(await style(p, "body", "background-color"), "rgb(11, 15, 18)");
    assert.equal(await style(p, ":root", "color-scheme"), "dark");
    assert.equal(await p.page.evaluate(() => document.getElementById("content") === window.__same), true);
    await p.close();
  });

  test("reduced motion: a steady amber dot and a still bar", async () => {
    const p = await openPage(env, { answers: answersFor({ snapshot: snapshots.downloadingNoTotal }), reducedMotion: "reduce" });
    await p.page.locator("[data-card=starting]").waitFor();
    assert.equal(await style(p, ".status.amber i", "animation-name"), "none");
    assert.equal(await style(p, ".progress.indeterminate > span", "animation-name"), "none");
    assert.equal(await style(p, ".live-icon.amber .icon", "animation-name"), "none");
    await p.close();
  });

  test("the text face is Inter", async () => {
    const p = await openPage(env, { answers: answersFor({ snapshot: snapshots.stopped }) });
    await p.page.locator("#setup").waitFor();
    const cdp = await p.page.context().newCDPSession(p.page);
    await cdp.send("DOM.enable");
    await cdp.send("CSS.enable");
    const { root } = await cdp.send("DOM.getDocument");
    const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector: ".start-note" });
    const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
    assert.equal(fonts[0]?.familyName, "Inter");
    await p.close();
  });
});
