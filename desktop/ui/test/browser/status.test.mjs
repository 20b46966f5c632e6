// The badge and the view chosen for each snapshot, and the live card's parts.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { openPage, startBrowser } from "../helpers/page.mjs";
import { answersFor } from "../fixtures/answers.mjs";
import { configs } from "../fixtures/configs.mjs";
import { snapshots } from "../fixtures/snapshots.mjs";

let env;
before(async () => (env = await startBrowser()));
after(() => env.close());

async function badge(p) {
  return (await p.page.locator("#status-badge .status").textContent()).trim();
}

describe("status badge and view", () => {
  const cases = [
    ["unlinked", "Not linked", "#pair-form"],
    ["stopped", "Not sharing", "#setup"],
    ["locating", "Starting", "[data-card=starting]"],
    ["downloading", "Starting", "[data-card=starting]"],
    ["connecting", "Connecting", "[data-card=starting]"],
    ["checking", "Checking", "[data-card=starting]"],
    ["sharing", "Sharing", "[data-card=sharing]"],
    ["stopping", "Stopping", "[data-card=starting]"],
    ["failed", "Needs attention", ".panel.problem + #setup"],
    ["updateRequired", "Update needed", ".panel.problem [data-action=check-update]"],
  ];
  for (const [name, label, selector] of cases) {
    test(name, async () => {
      const p = await openPage(env, { answers: answersFor({ snapshot: snapshots[name] }) });
      await p.page.locator(selector).waitFor();
      assert.equal(await badge(p), label);
      assert.deepEqual(p.errors, []);
      await p.close();
    });
  }
});
