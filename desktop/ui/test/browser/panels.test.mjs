// The problem panel's texts and follow-ups, and the live card's texts for each saved service.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { openPage, startBrowser } from "../helpers/page.mjs";
import { answersFor } from "../fixtures/answers.mjs";
import { configs } from "../fixtures/configs.mjs";
import { rows } from "../fixtures/models.mjs";
import { snapshot, snapshots } from "../fixtures/snapshots.mjs";

let env;
before(async () => (env = await startBrowser()));
after(() => env.close());

async function open(answers, options = {}) {
  const p = await openPage(env, { answers, ...options });
  await p.page.waitForFunction(() => !document.querySelector("#content .loading"));
  return p;
}

const actionsIn = (p, selector) =>
  p.page.$$eval(`${selector} [data-action]`, (els) => els.map((e) => e.getAttribute("data-action")));

describe("problem panel", () => {
  const failed = (code, message = "") =>
    snapshot({ agent: { phase: "failed" }, runtime: { phase: "failed" }, last_error: { code, message, at: "t" } });
  const cases = [
    ["relink", failed("node_unauthorized"), configs.managed, ["send-report", "relink"]],
    ["everyone offered for a listed model", failed("private_sharing_unsupported"), configs.managed, ["send-report", "share-everyone"]],
    ["everyone not offered for a local file", failed("private_sharing_unsupported"), { ...configs.managed, services: [{ ...configs.managed.services[0], source: { type: "managed_model", model_key: rows.local.key } }] }, ["send-report"]],
    ["everyone not offered when already chosen", failed("private_sharing_unsupported"), configs.everyone, ["send-report"]],
    ["address", failed("address_in_use"), configs.managed, ["send-report", "new-address", "workspace"]],
    ["no follow-up", failed("model_download_failed"), configs.managed, ["send-report"]],
  ];
  for (const [name, snap, config, want] of cases) {
    test(name, async () => {
      const p = await open(answersFor({ snapshot: snap, config }));
      assert.deepEqual(await actionsIn(p, ".problem .problem-actions"), want);
      await p.close();
    });
  }

  test("details fold with the code and message, copied as they are", async () => {
    const p = await open(answersFor({ snapshot: snapshots.failed }));
    await p.page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
    assert.equal(await p.page.innerText(".problem h2"), "The engine could not start on this computer");
    await p.page.click(".problem summary");
    const details = "runtime_start_failed: no compatible backend could start: cuda: exit status 1";
    assert.equal(await p.page.innerText(".problem .mono"), details);
    await p.page.click(".problem [data-action=copy]");
    await p.page.locator(".beside-note .success").waitFor();
    assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), details);
    assert.equal(await p.page.getAttribute(".problem", "role"), "alert");
    await p.close();
  });

  test("without a last error: the fallback text and no details fold", async () => {
    const p = await open(answersFor({ snapshot: snapshots.failedNoError }));
    assert.equal(await p.page.innerText(".problem h2"), "Sharing stopped with a problem");
    assert.equal(await p.page.innerText(".problem .problem-head p"), "Start again. If it repeats, send us the details below.");
    assert.equal(await p.page.locator(".problem details").count(), 0);
    await p.close();
  });

  test("Share with everyone instead switches the audience", async () => {
    const p = await open(answersFor({ snapshot: snapshot({ agent: { phase: "failed" }, last_error: { code: "private_sharing_unsupported", at: "t" } }) }));
    await p.page.click("[data-action=share-everyone]");
    assert.equal(await p.page.isChecked("input[name=audience][value=everyone]"), true);
    await p.close();
  });
});

describe("live card", () => {
  const card = (p) => p.page.innerText("[data-card]");
  test("shared with everyone, on the chosen card", async () => {
    const p = await open(answersFor({ snapshot: snapshots.sharing, config: configs.everyone }));
    const text = await card(p);
    assert.match(text, /Sharing Qwen3 8B/);
    assert.match(text, /For everyone on Tovrel/);
    assert.match(text, /Address for apps\s+qwen3-8b-q4/);
    assert.match(text, /Where it runs\s+NVIDIA GeForce RTX 4070/);
    assert.match(text, /No temperature reading/);
    assert.equal(await p.page.getAttribute("[data-action=copy]", "aria-label"), "Copy the address qwen3-8b-q4");
    await p.close();
  });

  test("the person's own server while starting", async () => {
    const p = await open(answersFor({ snapshot: snapshots.connecting, config: configs.server }));
    assert.equal(await p.page.innerText("[data-card] h2"), "Starting lmstudio-community/qwen2.5-7b-instruct");
    assert.equal(
      await p.page.innerText("[data-card] .hint"),
      "For you and your pools · Your own server on this computer. Keep this window open; you can do something else meanwhile.",
    );
    await p.close();
  });

  test("stopping: its heading, and Stop is disabled", async () => {
    const p = await open(answersFor({ snapshot: snapshots.stopping }));
    assert.equal(await p.page.innerText("[data-card] h2"), "Stopping");
    assert.equal(await p.page.innerText("[data-live-detail]"), "Sharing is being stopped.");
    assert.equal(await p.page.isDisabled("[data-action=stop]"), true);
    await p.close();
  });

  test("Stop sharing by keyboard stores the stopped snapshot and shows the setup form", async () => {
    const p = await open(answersFor({ snapshot: snapshots.sharing }), { hold: ["provider_stop"] });
    await p.page.focus("[data-action=stop]");
    await p.page.keyboard.press("Enter");
    await p.page.waitForFunction(() => window.__shell.pendingCount("provider_stop") === 1);
    assert.equal(await p.page.innerText("[data-action=stop]"), "Stopping…");
    assert.equal(await p.page.isDisabled("[data-action=stop]"), true);
    await p.set("state_get", { result: snapshots.stopped });
    await p.release("provider_stop", { result: snapshots.stopped });
    await p.page.locator("#setup").waitFor();
    await p.close();
  });

  test("a refused stop shows its notice", async () => {
    const p = await open(answersFor({ snapshot: snapshots.sharing, provider_stop: { error: "operation_failed: the agent is busy" } }));
    await p.page.click("[data-action=stop]");
    await p.page.locator("#notice .error").waitFor();
    assert.equal(await p.page.innerText("#notice b"), "Sharing did not stop");
    assert.equal(await p.page.innerText("#notice p"), "the agent is busy");
    await p.close();
  });
});
