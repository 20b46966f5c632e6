// The person's own server: finding its models, choosing one, and keeping,
// replacing or removing its saved token.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { openPage, startBrowser } from "../helpers/page.mjs";
import { answersFor } from "../fixtures/answers.mjs";
import { configs } from "../fixtures/configs.mjs";
import { startingAnswers } from "../fixtures/settings/agent.mjs";
import { serverRow } from "../fixtures/settings/rows.mjs";

let env;
before(async () => (env = await startBrowser()));
after(() => env.close());

const SAVED_REF = "backend_credential_a1b2c3";
const NEW_REF = "backend_credential_" + "f".repeat(32);
const SAVED_MODEL = "lmstudio-community/qwen2.5-7b-instruct";

const startedAnswers = {
  ...startingAnswers(),
  backend_credential_set: { result: { credential_ref: NEW_REF } },
  backend_credential_delete: { result: { deleted: true } },
  config_update: { fn: "(args) => args.config" },
};

async function serverPage(config, more = {}) {
  const p = await openPage(env, { answers: { ...answersFor({ config }), ...startedAnswers, ...more } });
  await p.page.locator("#setup").waitFor();
  if (config === configs.none) await p.page.locator("button[data-source=server]").click();
  await p.page.locator(".server-form").waitFor();
  return p;
}

const note = (p) => p.page.locator(".start-note").textContent();
const address = (p) => p.page.locator(".address code").textContent();

async function openToken(p) {
  await p.page.locator("details[data-fold=token] summary").click();
}

async function start(p) {
  await p.page.locator("button[data-action=start]").click();
  await p.page.locator("[data-card=starting], .notice.error").first().waitFor();
}

describe("finding models", () => {
  test("one model found is chosen and names the address", async () => {
    const p = await serverPage(configs.none, { backend_models_discover: { result: [serverRow("org/Qwen2.5-7B-Instruct")] } });
    assert.equal(await address(p), "my/local");
    assert.equal(await note(p), "Choose the model your server offers.");
    await p.page.locator("button[data-action=discover]").click();
    await p.page.locator("#discovery-note", { hasText: "1 model found." }).waitFor();
    assert.equal(await p.page.locator("#backendModel").inputValue(), "org/Qwen2.5-7B-Instruct");
    assert.equal(await address(p), "my/qwen2_5_7b_instruct");
    assert.equal(await note(p), "Confirm that you know your server can read the requests.");
    const [search] = await p.calls("backend_models_discover");
    assert.deepEqual(search.args, { baseUrl: "http://127.0.0.1:1234/v1", credentialRef: "", credentialValue: "" });
    await p.close();
  });

  test("several models keep a choice among them; a saved model not offered stays offered", async () => {
    const p = await serverPage(configs.server, {
      backend_models_discover: { result: [serverRow("a/one"), serverRow(SAVED_MODEL), serverRow("c/three")] },
    });
    const options = () => p.page.locator("#backendModel option").allTextContents();
    assert.deepEqual(await options(), ["Choose a model", SAVED_MODEL]);
    await p.page.locator("button[data-action=discover]").click();
    await p.page.locator("#discovery-note", { hasText: "3 models found." }).waitFor();
    assert.deepEqual(await options(), ["Choose a model", "a/one", SAVED_MODEL, "c/three"]);
    assert.equal(await p.page.locator("#backendModel").inputValue(), SAVED_MODEL);
    await p.set("backend_models_discover", { result: [serverRow("x/four"), serverRow("y/five")] });
    await p.page.locator("button[data-action=discover]").click();
    await p.page.locator("#discovery-note", { hasText: "2 models found." }).waitFor();
    assert.equal(await p.page.locator("#backendModel").inputValue(), "x/four");
    await p.close();
  });

  test("a model id that is markup is shown as text", async () => {
    const evil = "<img src=x onerror=alert(1)>";
    const p = await serverPage(configs.none, { backend_models_discover: { result: [serverRow(evil), serverRow('"><b>x')] } });
    let dialogs = 0;
    p.page.on("dialog", (d) => {
      dialogs++;
      d.dismiss();
    });
    await p.page.locator("button[data-action=discover]").click();
    await p.page.locator("#discovery-note", { hasText: "2 models found." }).waitFor();
    assert.deepEqual(await p.page.locator("#backendModel option").allTextContents(), ["Choose a model", evil, '"><b>x']);
    assert.equal(await p.page.locator("#backendModel").inputValue(), evil);
    assert.equal(await p.page.locator("#content img, #content b:text-is('x')").count(), 0);
    assert.equal(dialogs, 0);
    await p.close();
  });

  test("a failed search keeps what was found and says no server answered", async () => {
    const p = await serverPage(configs.server, { backend_models_discover: { error: "operation_failed: backend models request failed" } });
    await p.page.locator("button[data-action=discover]").click();
    await p.page.locator(".notice.error").waitFor();
    assert.equal((await p.page.locator(".notice.error b").textContent()).trim(), "No server answered at this address");
    assert.equal((await p.page.locator(".notice.error p").textContent()).trim(), "backend models request failed");
    assert.equal(await p.page.locator("#backendModel").inputValue(), SAVED_MODEL);
    await p.close();
  });

  test("typing an address forgets the found models, the choice and the acknowledgement at once", async () => {
    const p = await serverPage(configs.server, { backend_models_discover: { result: [serverRow(SAVED_MODEL)] } });
    await p.page.locator("button[data-action=discover]").click();
    await p.page.locator("#discovery-note", { hasText: "1 model found." }).waitFor();
    assert.equal(await p.page.locator("#acknowledged").isChecked(), true);
    await p.page.locator("#baseURL").press("End");
    await p.page.keyboard.press("Backspace");
    assert.deepEqual(await p.page.locator("#backendModel option").allTextContents(), ["Choose a model"]);
    assert.equal(await p.page.locator("#acknowledged").isChecked(), false);
    assert.equal(await p.page.locator("#discovery-note").textContent(), "Click Find models to see what this server offers.");
    assert.equal(await note(p), "Enter the address of a server on this computer, such as http://127.0.0.1:1234/v1.");
    assert.equal(await p.page.evaluate(() => document.activeElement?.id), "baseURL");
    await p.close();
  });
});

describe("the saved token", () => {
  const savedService = () => configs.server.services[0];

  test("kept: searches send its reference, a save names it again", async () => {
    const p = await serverPage(configs.server, { backend_models_discover: { result: [serverRow(SAVED_MODEL)] } });
    await openToken(p);
    assert.equal(await p.page.locator("#backendCredential").getAttribute("placeholder"), "A token is saved · type a new one to replace it");
    assert.equal(await p.page.locator("#backendCredential").inputValue(), "");
    await p.page.locator("button[data-action=discover]").click();
    await p.page.locator("#discovery-note", { hasText: "1 model found." }).waitFor();
    await p.page.locator("#backendCredential").fill("typed-token");
    await p.page.locator("button[data-action=discover]").click();
    await p.page.waitForFunction(() => window.__shell.calls.filter((c) => c.name === "backend_models_discover").length === 2);
    const searches = (await p.calls("backend_models_discover")).map((c) => c.args);
    assert.deepEqual(searches, [
      { baseUrl: "http://127.0.0.1:1234/v1", credentialRef: SAVED_REF, credentialValue: "" },
      { baseUrl: "http://127.0.0.1:1234/v1", credentialRef: SAVED_REF, credentialValue: "typed-token" },
    ]);
    await p.page.locator("#backendCredential").fill("");
    await p.page.locator("details[data-fold=advanced] summary").click();
    await p.page.locator("#maxConcurrency").fill("2");
    await start(p);
    assert.equal(await p.count("backend_credential_set"), 0);
    const [save] = await p.calls("config_update");
    assert.deepEqual(save.args.config.services[0], { ...savedService(), max_concurrency: 2 });
    await p.close();
  });

  test("replaced: the typed token is stored first and the save names its reference", async () => {
    const p = await serverPage(configs.server);
    await openToken(p);
    await p.page.locator("#backendCredential").fill("  sk-new  ");
    await start(p);
    assert.deepEqual((await p.calls("backend_credential_set")).map((c) => c.args), [{ value: "sk-new" }]);
    const [save] = await p.calls("config_update");
    assert.equal(save.args.config.services[0].source.credential_ref, NEW_REF);
    const names = (await p.calls()).map((c) => c.name).filter((n) => /^(backend_credential_set|config_update|provider_start)$/.test(n));
    assert.deepEqual(names, ["backend_credential_set", "config_update", "provider_start"]);
    assert.equal(await p.count("backend_credential_delete"), 0);
    await p.close();
  });

  test("removed: the save names no token", async () => {
    const p = await serverPage(configs.server);
    await openToken(p);
    await p.page.locator("#removeBackendCredential").check();
    await p.page.locator("#backendCredential").fill("sk-new");
    assert.equal(await note(p), "Either replace the saved token or remove it.");
    await p.page.locator("#backendCredential").fill("");
    await start(p);
    assert.equal(await p.count("backend_credential_set"), 0);
    const [save] = await p.calls("config_update");
    assert.equal("credential_ref" in save.args.config.services[0].source, false);
    await p.close();
  });

  test("a new address never gets the saved token, and a removal asked for the old one is dropped", async () => {
    const p = await serverPage(configs.server, { backend_models_discover: { result: [serverRow("m/next")] } });
    await openToken(p);
    await p.page.locator("#removeBackendCredential").check();
    await p.page.locator("#baseURL").fill("http://127.0.0.1:1235/v1");
    await p.page.locator("button[data-action=discover]").click();
    await p.page.locator("#discovery-note", { hasText: "1 model found." }).waitFor();
    assert.equal(await p.page.locator("#removeBackendCredential").count(), 0);
    assert.equal(await p.page.locator("#backendCredential").getAttribute("placeholder"), null);
    const [search] = await p.calls("backend_models_discover");
    assert.deepEqual(search.args, { baseUrl: "http://127.0.0.1:1235/v1", credentialRef: "", credentialValue: "" });
    await p.page.locator("#acknowledged").check();
    await p.page.locator("#backendCredential").fill("sk-other");
    assert.equal(await note(p), "Free to use");
    await start(p);
    const [save] = await p.calls("config_update");
    assert.equal(save.args.config.services[0].source.base_url, "http://127.0.0.1:1235/v1");
    assert.equal(save.args.config.services[0].source.credential_ref, NEW_REF);
    await p.close();
  });

  test("a refused save removes the token it just stored", async () => {
    const p = await serverPage(configs.server, {
      config_update: { error: "provider_running: stop the provider before changing its configuration" },
    });
    await openToken(p);
    await p.page.locator("#backendCredential").fill("sk-new");
    await start(p);
    assert.deepEqual((await p.calls("backend_credential_delete")).map((c) => c.args), [{ credentialRef: NEW_REF }]);
    assert.equal((await p.page.locator(".notice.error p").textContent()).trim(), "stop the provider before changing its configuration");
    assert.equal(await p.count("provider_start"), 0);
    await p.close();
  });

  test("a switch of tab forgets a typed token", async () => {
    const p = await serverPage(configs.server);
    await openToken(p);
    await p.page.locator("#backendCredential").fill("sk-new");
    await p.page.locator("button[data-source=inside]").click();
    await p.page.locator("button[data-source=server]").click();
    await openToken(p);
    assert.equal(await p.page.locator("#backendCredential").inputValue(), "");
    await p.close();
  });
});

test("keyboard only: choose the own server, find its models, confirm and start", async () => {
  const p = await openPage(env, {
    answers: { ...answersFor({ config: configs.none }), ...startedAnswers, backend_models_discover: { result: [serverRow("org/model-a")] } },
  });
  await p.page.locator("#setup").waitFor();
  const focused = () => p.page.evaluate(() => document.activeElement?.id);
  await p.page.locator("#source-server").focus();
  await p.page.keyboard.press("Enter");
  await p.page.locator(".server-form").waitFor();
  assert.equal(await focused(), "source-server");
  await p.page.keyboard.press("Tab");
  assert.equal(await focused(), "baseURL");
  await p.page.keyboard.press("Tab");
  assert.equal(await focused(), "find-models");
  await p.page.keyboard.press("Enter");
  await p.page.locator("#discovery-note", { hasText: "1 model found." }).waitFor();
  assert.equal(await focused(), "find-models");
  await p.page.keyboard.press("Tab");
  assert.equal(await focused(), "backendModel");
  await p.page.keyboard.press("Tab");
  assert.equal(await focused(), "acknowledged");
  await p.page.keyboard.press("Space");
  assert.equal(await p.page.locator("#acknowledged").isChecked(), true);
  assert.equal(await focused(), "acknowledged");
  for (let i = 0; i < 12 && (await p.page.evaluate(() => document.activeElement?.dataset.action)) !== "start"; i++) {
    await p.page.keyboard.press("Tab");
  }
  await p.page.keyboard.press("Enter");
  await p.page.locator("[data-card=starting]").waitFor();
  const [save] = await p.calls("config_update");
  assert.deepEqual(save.args.config.services[0].source, { type: "connected_endpoint", base_url: "http://127.0.0.1:1234/v1", backend_model: "org/model-a" });
  assert.equal(save.args.config.services[0].personal_slug, "model_a");
  await p.close();
});
