// Linking the computer with a code from the workspace, and linking it again.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { openPage, startBrowser } from "../helpers/page.mjs";
import { answersFor } from "../fixtures/answers.mjs";
import { snapshots } from "../fixtures/snapshots.mjs";

let env;
before(async () => (env = await startBrowser()));
after(() => env.close());

async function open(snapshot = snapshots.unlinked, options = {}) {
  const p = await openPage(env, { answers: answersFor({ snapshot }), ...options });
  await p.page.waitForFunction(() => !document.querySelector("#content .loading"));
  return p;
}

const notice = (p) =>
  p.page.evaluate(() => {
    const n = document.querySelector("#notice .notice");
    return n ? [n.className, n.querySelector("b").textContent, n.querySelector("p")?.textContent ?? ""] : null;
  });

describe("linking", () => {
  test("an empty field sends nothing", async () => {
    const p = await open();
    await p.page.click("#pair-form button[type=submit]");
    await p.settle();
    assert.equal(await p.count("pair"), 0);
    await p.close();
  });

  test("the code is sent without surrounding spaces, as typed, and shown in capitals", async () => {
    const p = await open();
    await p.set("pair", { error: "invalid_request: pairing code is invalid" });
    await p.page.fill("#pairing-code", "  ab3d-ef45-gh67  ");
    assert.equal(await p.page.$eval("#pairing-code", (el) => getComputedStyle(el).textTransform), "uppercase");
    await p.page.press("#pairing-code", "Enter");
    await p.page.locator("#notice .notice").waitFor();
    assert.deepEqual((await p.calls("pair")).map((c) => c.args), [{ code: "ab3d-ef45-gh67" }]);
    assert.deepEqual(await notice(p), ["notice error", "This computer was not linked", "pairing code is invalid"]);
    assert.equal(await p.page.inputValue("#pairing-code"), "  ab3d-ef45-gh67  ", "the code stays for a correction");
    await p.page.fill("#pairing-code", "   ");
    await p.page.click("#pair-form button[type=submit]");
    await p.settle();
    assert.deepEqual((await p.calls("pair")).at(-1).args, { code: "" });
    await p.close();
  });

  test("while linking the button reads Linking… and a second press does nothing; the field still takes typing", async () => {
    const p = await open(snapshots.unlinked, { hold: ["pair"] });
    await p.page.fill("#pairing-code", "AB3D-EF45-GH67");
    await p.page.click("#pair-form button[type=submit]");
    await p.page.waitForFunction(() => window.__shell.pendingCount("pair") === 1);
    const button = p.page.locator("#pair-form button[type=submit]");
    assert.equal(await button.innerText(), "Linking…");
    assert.equal(await button.isDisabled(), true);
    await p.page.evaluate(() => document.getElementById("pair-form").requestSubmit());
    await p.page.type("#pairing-code", "X");
    await p.settle();
    assert.equal(await p.count("pair"), 1);
    await p.set("state_get", { result: snapshots.stopped });
    await p.release("pair", { result: snapshots.stopped });
    await p.page.locator("#setup").waitFor();
    await p.close();
  });

  test("a successful link shows the setup form at the top with the models and a success notice", async () => {
    const p = await open(snapshots.unlinked, { viewport: { width: 520, height: 560 } });
    await p.page.fill("#pairing-code", "AB3D-EF45-GH67");
    await p.page.evaluate(() => window.scrollTo(0, 150));
    await p.set("pair", { result: snapshots.stopped });
    await p.set("state_get", { result: snapshots.stopped });
    const listed = await p.count("models_list");
    await p.page.click("#pair-form button[type=submit]");
    await p.page.locator("#setup").waitFor();
    assert.deepEqual(await notice(p), ["notice success", "This computer is linked", "Choose a model and start sharing."]);
    assert.ok((await p.count("models_list")) > listed);
    assert.equal(await p.page.evaluate(() => window.scrollY), 0);
    assert.ok((await p.page.locator("input[name=model]").count()) > 0);
    await p.page.click("[data-action=toggle-details]");
    await p.page.click("#details [data-action=relink]");
    assert.equal(await p.page.inputValue("#pairing-code"), "");
    await p.close();
  });
});

describe("linking again", () => {
  test("the relink view has its own texts and a Cancel that goes back, at the top", async () => {
    const p = await open(snapshots.sharing);
    await p.page.click("[data-action=toggle-details]");
    await p.page.click("#details [data-action=relink]");
    assert.equal(await p.page.innerText("#content h1"), "Link this computer again");
    assert.equal(await p.page.innerText(".hero p"), "A new code replaces the link this computer has now.");
    await p.page.fill("#pairing-code", "kept");
    await p.tick(3000);
    assert.equal(await p.page.inputValue("#pairing-code"), "kept", "a poll does not redraw the link view");
    await p.page.click("[data-action=cancel-relink]");
    await p.page.locator("[data-card=sharing]").waitFor();
    assert.equal(await p.page.evaluate(() => window.scrollY), 0);
    await p.page.click("#details [data-action=relink]");
    assert.equal(await p.page.inputValue("#pairing-code"), "kept");
    await p.close();
  });

  test("a link the service dropped shows the first-link texts and no Cancel", async () => {
    const p = await open(snapshots.nodeUnauthorized);
    await p.page.click(".problem [data-action=relink]");
    assert.equal(await p.page.innerText("#content h1"), "Link this computer again");
    await p.set("state_get", { result: snapshots.unlinked });
    await p.tick(3000);
    await p.page.click("[data-action=cancel-relink]");
    assert.equal(await p.page.innerText("#content h1"), "Share a model from this computer");
    assert.equal(await p.page.locator("[data-action=cancel-relink]").count(), 0);
    await p.close();
  });

  test("keyboard only: the code field has the focus, type the code, Enter links", async () => {
    const p = await open();
    await p.set("pair", { result: snapshots.stopped });
    await p.set("state_get", { result: snapshots.stopped });
    assert.equal(await p.page.evaluate(() => document.activeElement?.id), "pairing-code");
    await p.page.keyboard.type("AB3D-EF45-GH67");
    await p.page.keyboard.press("Enter");
    await p.page.locator("#setup").waitFor();
    assert.deepEqual((await p.calls("pair")).map((c) => c.args.code), ["AB3D-EF45-GH67"]);
    await p.close();
  });
});
