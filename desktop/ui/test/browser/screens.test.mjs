// Each main state in light, dark and the narrow window: nothing wider than the window, and a
// screenshot kept as an artefact.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { openPage, startBrowser, viewports } from "../helpers/page.mjs";
import { answersFor } from "../fixtures/answers.mjs";
import { snapshots } from "../fixtures/snapshots.mjs";

let env;
before(async () => (env = await startBrowser()));
after(() => env.close());

const states = {
  link: { answers: answersFor({ snapshot: snapshots.unlinked }), ready: "#pair-form" },
  setup: { answers: answersFor({ snapshot: snapshots.stopped }), ready: "#setup" },
  starting: { answers: answersFor({ snapshot: snapshots.downloading }), ready: "[data-card=starting]" },
  sharing: { answers: answersFor({ snapshot: snapshots.sharingBusy }), ready: "[data-card=sharing]" },
  problem: { answers: answersFor({ snapshot: snapshots.failed }), ready: ".panel.problem" },
  unavailable: { answers: { state_get: { error: "The internal Agent exited. Close and reopen Tovrel." } }, ready: "[data-action=refresh]" },
};

const looks = [
  ["light", "wide"],
  ["dark", "wide"],
  ["light", "narrow"],
  ["dark", "narrow"],
];

describe("screens", () => {
  for (const [name, { answers, ready }] of Object.entries(states)) {
    test(name, async () => {
      for (const [colorScheme, size] of looks) {
        const p = await openPage(env, { answers, colorScheme, viewport: viewports[size], reducedMotion: "reduce" });
        await p.page.locator(ready).waitFor();
        const overflow = await p.page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 0, `${name} ${colorScheme} ${size} is ${overflow}px wider than the window`);
        await p.screenshot(`${name}-${colorScheme}-${size}`);
        await p.close();
      }
    });
  }
});
