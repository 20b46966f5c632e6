// The keyboard as in a desktop app: Escape leaves Settings and the relink view, the code field
// has the focus whenever the link view comes, and the reload keys do nothing.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { openPage, startBrowser } from "../helpers/page.mjs";
import { answersFor } from "../fixtures/answers.mjs";
import { snapshots } from "../fixtures/snapshots.mjs";

let env;
before(async () => (env = await startBrowser()));
after(() => env.close());

async function open(snapshot) {
  const p = await openPage(env, { answers: answersFor({ snapshot }) });
  await p.page.waitForFunction(() => document.querySelector("#content > :not(.loading)"));
  return p;
}

const focused = (p) => p.page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName);
const heading = (p) => p.page.locator("#content h1, #content h2").first().innerText();

test("the first link view has the focus in its code field, and Escape leaves it alone", async () => {
  const p = await open(snapshots.unlinked);
  assert.equal(await focused(p), "pairing-code");
  await p.page.keyboard.type("AB3D");
  await p.page.keyboard.press("Escape");
  assert.equal(await heading(p), "Share a model from this computer");
  assert.equal(await p.page.inputValue("#pairing-code"), "AB3D");
  await p.close();
});

test("Link this computer again focuses the code; Escape goes back as Cancel does, keeping the code", async () => {
  const p = await open(snapshots.sharing);
  await p.page.click("[data-action=toggle-details]");
  await p.page.click("#details [data-action=relink]");
  assert.equal(await heading(p), "Link this computer again");
  assert.equal(await focused(p), "pairing-code");
  await p.page.keyboard.type("kept");
  await p.page.evaluate(() => window.scrollTo(0, 100));
  await p.page.keyboard.press("Escape");
  await p.page.locator("[data-card=sharing]").waitFor();
  assert.equal(await p.page.evaluate(() => window.scrollY), 0);
  await p.page.click("#details [data-action=relink]");
  assert.equal(await focused(p), "pairing-code");
  assert.equal(await p.page.inputValue("#pairing-code"), "kept");
  await p.close();
});

test("Escape leaves Settings as Back does, and does nothing in the setup view", async () => {
  const p = await open(snapshots.stopped);
  await p.page.click("#settings-slot [data-action=toggle-settings]");
  await p.page.locator(".panel.settings").waitFor();
  await p.page.locator("label.model input[name=compute]").first().focus();
  await p.page.keyboard.press("Escape");
  await p.page.locator("#setup").waitFor();
  assert.equal(await p.page.locator("#settings-slot [aria-pressed=true]").count(), 0);
  await p.page.keyboard.press("Escape");
  assert.equal(await p.page.locator("#setup").count(), 1);
  assert.equal(await p.page.locator(".panel.settings").count(), 0);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test("F5 and Ctrl+R do nothing; other keys and Ctrl shortcuts still reach the page", async () => {
  const p = await open(snapshots.unlinked);
  await p.page.evaluate(() => {
    window.__kept = true;
    window.__keys = [];
    window.addEventListener("keydown", (e) => window.__keys.push([e.key, e.defaultPrevented]));
  });
  for (const key of ["F5", "Control+r", "Control+Shift+R", "Shift+F5", "Control+F5"]) await p.page.keyboard.press(key);
  await p.page.keyboard.type("r");
  await p.page.keyboard.press("Control+a");
  await p.settle();
  const keys = await p.page.evaluate(() => window.__keys.filter(([key]) => !["Control", "Shift"].includes(key)));
  assert.deepEqual(keys, [
    ["F5", true],
    ["r", true],
    ["R", true],
    ["F5", true],
    ["F5", true],
    ["r", false],
    ["a", false],
  ]);
  assert.equal(await p.page.evaluate(() => window.__kept), true, "the page was not reloaded");
  assert.equal(await p.page.inputValue("#pairing-code"), "r");
  await p.close();
});
