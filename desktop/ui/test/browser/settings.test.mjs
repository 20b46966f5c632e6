// The setup form: what a start saves (only when changed, with the held
// revision and one above it), refusals, and how the fields follow the draft.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { openPage, startBrowser } from "../helpers/page.mjs";
import { answersFor } from "../fixtures/answers.mjs";
import { configs } from "../fixtures/configs.mjs";
import { rows } from "../fixtures/models.mjs";
import { snapshots } from "../fixtures/snapshots.mjs";
import { startingAnswers } from "../fixtures/settings/agent.mjs";
import { withShortContext } from "../fixtures/settings/rows.mjs";

let env;
before(async () => (env = await startBrowser()));
after(() => env.close());

async function setupPage(options = {}) {
  const p = await openPage(env, { answers: { ...answersFor(options), ...startingAnswers(options.snapshot) } });
  await p.page.locator("#setup").waitFor();
  return p;
}

// Errors of the page's own script (a missing icon file is not one).
const scriptErrors = (p) => p.errors.filter((e) => !e.startsWith("Failed to load resource"));

const startNote = (p) => p.page.locator(".start-note").textContent();
const startButton = (p) => p.page.locator("button[data-action=start]");

async function openAdvanced(p) {
  await p.page.locator("details[data-fold=advanced] summary").click();
}

async function pressStart(p) {
  await startButton(p).click();
  await p.page.locator("[data-card=starting]").waitFor();
}

describe("start sharing", () => {
  test("settings equal to the saved ones are not saved again", async () => {
    const p = await setupPage();
    await pressStart(p);
    assert.equal(await p.count("config_update"), 0);
    assert.equal(await p.count("provider_start"), 1);
    assert.deepEqual(scriptErrors(p), []);
    await p.close();
  });

  test("changed settings are saved with the held revision, then sharing starts", async () => {
    const p = await setupPage({ config_update: { fn: "(args) => args.config" } });
    await openAdvanced(p);
    await p.page.locator("#contextSize").fill("16384");
    await p.page.locator("#maxConcurrency").fill("3");
    await pressStart(p);
    const saves = await p.calls("config_update");
    assert.equal(saves.length, 1);
    assert.equal(saves[0].args.expectedRevision, 4);
    const service = configs.managed.services[0];
    assert.deepEqual(saves[0].args.config, {
      ...configs.managed,
      revision: 5,
      services: [{ ...service, context_size: 16384, max_concurrency: 3 }],
    });
    const names = (await p.calls()).map((c) => c.name).filter((n) => n === "config_update" || n === "provider_start");
    assert.deepEqual(names, ["config_update", "provider_start"]);
    await p.close();
  });

  test("a revision conflict is shown and keeps the person's changes", async () => {
    const p = await setupPage({
      config_update: { error: "revision_conflict: configuration changed elsewhere; reload it before saving" },
    });
    await openAdvanced(p);
    await p.page.locator("#contextSize").fill("16384");
    await startButton(p).click();
    await p.page.locator(".notice.error").waitFor();
    assert.equal((await p.page.locator(".notice.error b").textContent()).trim(), "Sharing did not start");
    assert.equal((await p.page.locator(".notice.error p").textContent()).trim(), "configuration changed elsewhere; reload it before saving");
    assert.equal(await p.count("provider_start"), 0);
    await p.tick(3100);
    assert.equal(await p.page.locator("#contextSize").inputValue(), "16384");
    await p.close();
  });
});

describe("the form follows the draft", () => {
  test("an empty model list says so and holds the start back", async () => {
    const p = await setupPage({ config: configs.none, rows: [] });
    await p.page.locator(".empty-row").waitFor();
    assert.equal((await p.page.locator(".empty-row").textContent()).trim(), "No models to show. The list could not be read.");
    assert.equal(await startNote(p), "Choose a model.");
    assert.equal(await startButton(p).isDisabled(), true);
    await p.close();
  });

  test("typed fields: trimmed address, refused capitals, empty context size", async () => {
    const p = await setupPage();
    await openAdvanced(p);
    const cases = [
      ["#slug", "  mine  ", "Free to use", "my/mine"],
      ["#slug", "Mine", "The address after my/ uses lowercase letters, digits and underscores, and starts with a letter.", "my/Mine"],
      ["#slug", "", "The address after my/ uses lowercase letters, digits and underscores, and starts with a letter.", "my/…"],
      ["#slug", "mine", "Free to use", "my/mine"],
      ["#contextSize", "", "Context size is a whole number from 1,024 to 1,000,000.", "my/mine"],
      ["#contextSize", "1000001", "Context size is a whole number from 1,024 to 1,000,000.", "my/mine"],
      ["#contextSize", "4096", "Free to use", "my/mine"],
      ["#maxConcurrency", "65", "Requests at once is a whole number from 1 to 64.", "my/mine"],
    ];
    for (const [field, value, note, address] of cases) {
      await p.page.locator(field).fill(value);
      assert.equal(await startNote(p), note, `${field} ${value}`);
      assert.equal(await p.page.locator(".address code").textContent(), address, `${field} ${value}`);
      assert.equal(await startButton(p).isDisabled(), note !== "Free to use", `${field} ${value}`);
    }
    await p.close();
  });

  test("choosing models: context size held to the model, audience back to mine for a file, the chosen address kept", async () => {
    const p = await setupPage({ config: configs.everyone, rows: withShortContext });
    assert.equal(await p.page.locator(".address code").textContent(), "qwen3-8b-q4");
    assert.equal(await p.page.locator("#slug").isDisabled(), true);
    await p.page.locator("label.model[data-key=phi4-mini-q4]").click();
    await openAdvanced(p);
    assert.equal(await p.page.locator("#contextSize").inputValue(), "4096");
    assert.equal(await p.page.locator("#contextSize").getAttribute("max"), "4096");
    assert.equal(await startNote(p), "Free to use · downloads 2.5 GB");
    assert.equal(await p.page.locator(".address code").textContent(), "phi4-mini-q4");

    await p.page.locator("details[data-fold=others] summary").click();
    await p.page.locator(`label.model[data-key=${rows.local.key}]`).click();
    const everyone = p.page.locator(".segments label").nth(1);
    assert.match(await everyone.getAttribute("class"), /unavailable/);
    assert.equal(await everyone.getAttribute("title"), "Only models from Tovrel's list can be shared with everyone.");
    assert.equal(await p.page.locator("#audience-mine").isChecked(), true);
    assert.equal(await p.page.locator("#audience-everyone").isDisabled(), true);
    assert.equal(await p.page.locator(".address code").textContent(), "my/qwen3_8b");
    await p.close();
  });

  test("with everyone on a listed model an invalid address is saved empty", async () => {
    const p = await setupPage({ config: configs.none, config_update: { fn: "(args) => args.config" } });
    await openAdvanced(p);
    await p.page.locator("#slug").fill("Not Valid");
    await p.page.locator("label[for=audience-everyone], .segments label:has(#audience-everyone)").first().click();
    assert.equal(await p.page.locator("#slug").isDisabled(), true);
    assert.equal(await p.page.locator(".address code").textContent(), "qwen3-8b-q4");
    await pressStart(p);
    const [save] = await p.calls("config_update");
    assert.equal(save.args.expectedRevision, 4);
    assert.equal(save.args.config.revision, 5);
    assert.deepEqual(save.args.config.services, [
      {
        id: "primary-llm",
        kind: "llm",
        enabled: true,
        source: { type: "managed_model", model_key: "qwen3-8b-q4" },
        personal_slug: "",
        share_mode: "network_free",
        context_size: 8192,
        max_concurrency: 1,
      },
    ]);
    await p.close();
  });

  test("Choose another address offers the next one and selects it", async () => {
    const p = await setupPage({ snapshot: snapshots.addressInUse });
    await p.page.locator("button[data-action=new-address]").click();
    const slug = p.page.locator("#slug");
    assert.equal(await slug.inputValue(), "qwen3_8b_2");
    assert.equal(await p.page.locator("details[data-fold=advanced]").getAttribute("open"), "");
    assert.deepEqual(
      await slug.evaluate((el) => [document.activeElement === el, el.selectionStart, el.selectionEnd]),
      [true, 0, "qwen3_8b_2".length],
    );
    await p.page.locator("button[data-action=new-address]").click();
    assert.equal(await slug.inputValue(), "qwen3_8b_3");
    await p.close();
  });

  test("Share with everyone instead sets the audience", async () => {
    const p = await setupPage({ snapshot: snapshots.privateUnsupported });
    await p.page.locator("button[data-action=share-everyone]").click();
    assert.equal(await p.page.locator("#audience-everyone").isChecked(), true);
    assert.equal(await p.page.locator(".address code").textContent(), "qwen3-8b-q4");
    await p.close();
  });
});

describe("keyboard", () => {
  test("arrow keys move through the models and the focus stays on the chosen one across redraws", async () => {
    const p = await setupPage({ rows: withShortContext });
    await p.page.locator("#model-qwen3-8b-q4").focus();
    await p.page.keyboard.press("ArrowDown");
    await p.page.waitForFunction(() => document.activeElement?.id === "model-gemma3-27b-q4");
    assert.equal(await p.page.locator("label.model.selected").getAttribute("data-key"), "gemma3-27b-q4");
    // A poll with new data redraws the view; the focus stays.
    await p.page.evaluate(() => {
      window.__redrawn = 0;
      new MutationObserver(() => window.__redrawn++).observe(document.getElementById("content"), { childList: true });
    });
    await p.set("state_get", { result: { ...snapshots.stopped, host: { ...snapshots.stopped.host, memory_total_bytes: 2 ** 36 } } });
    await p.tick(3100);
    await p.page.waitForFunction(() => window.__redrawn > 0);
    assert.equal(await p.page.evaluate(() => document.activeElement?.id), "model-gemma3-27b-q4");
    await p.page.locator("#audience-mine").focus();
    await p.page.keyboard.press("ArrowRight");
    await p.page.waitForFunction(() => document.activeElement?.id === "audience-everyone");
    assert.equal(await p.page.locator("#audience-everyone").isChecked(), true);
    await p.close();
  });
});
