// The setup form's parts, the settings view and the support panels in light,
// dark and the narrow window: nothing wider than the window, and a
// screenshot of each kept as an artefact.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { openPage, startBrowser, viewports } from "../helpers/page.mjs";
import { answersFor } from "../fixtures/answers.mjs";
import { configs } from "../fixtures/configs.mjs";
import { hosts } from "../fixtures/hosts.mjs";
import { snapshot, snapshots } from "../fixtures/snapshots.mjs";
import { serverRow, withShortContext } from "../fixtures/settings/rows.mjs";

let env;
before(async () => (env = await startBrowser()));
after(() => env.close());

const click = (selector) => async (p) => {
  await p.page.locator(selector).first().click();
  await p.tick(50);
};

const failedTest = snapshot({
  engine_test: { phase: "failed", message: "the engine could not load the test model", at: "t1", engine: "cuda", device: "NVIDIA GeForce RTX 4070" },
});

const states = {
  "setup-advanced": {
    answers: answersFor({ rows: withShortContext }),
    ready: "#setup",
    steps: [click("details[data-fold=advanced] summary"), click("details[data-fold=others] summary")],
  },
  "own-server": {
    answers: answersFor({
      config: configs.server,
      backend_models_discover: { result: [serverRow("lmstudio-community/qwen2.5-7b-instruct"), serverRow("<img src=x onerror=alert(1)>")] },
    }),
    ready: ".server-form",
    steps: [click("button[data-action=discover]"), click("details[data-fold=token] summary")],
  },
  "compute-settings": {
    answers: answersFor({ snapshot: snapshot({ host: hosts.driverMissing }), config: { ...configs.managed, compute: "amd" } }),
    ready: "#setup",
    steps: [click("#settings-slot [data-action=toggle-settings]")],
  },
  "compute-settings-sharing": {
    answers: answersFor({ snapshot: snapshots.sharing, config: { ...configs.managed, compute: "nvidia" } }),
    ready: "[data-card=sharing]",
    steps: [click("#settings-slot [data-action=toggle-settings]")],
  },
  support: {
    answers: answersFor({
      snapshot: failedTest,
      diagnostics_get: { result: "== System ==\nLinux 6.1.0-18-amd64\n== Graphics ==\nNVIDIA GeForce RTX 4070 (driver 535.183.01)\n" },
      diagnostics_send: { result: { id: "rep_01HQZ5A1B2C3" } },
      app_update_check: { result: { supported: true, current_version: "0.11.14", latest_version: "0.12.0", available: true, size_bytes: 48_200_000 } },
    }),
    ready: "#setup",
    steps: [
      click(".footer [data-action=toggle-details]"),
      click("#details [data-action=diagnostics]"),
      click("#details [data-action=send-report]"),
    ],
  },
};

// Controls and groups without a name a screen reader could read out.
function unnamed() {
  const named = (el) =>
    (el.getAttribute("aria-label") || "").trim() !== "" ||
    (el.id && document.querySelector(`label[for="${CSS.escape(el.id)}"]`)) ||
    el.closest("label") ||
    (el.tagName === "BUTTON" && el.textContent.trim() !== "");
  const controls = [...document.querySelectorAll("#app input, #app select, #app textarea, #app button, #app [role=radiogroup], #app [role=tablist]")];
  return controls.filter((el) => !named(el)).map((el) => el.outerHTML.slice(0, 80));
}

const looks = [
  ["light", "wide"],
  ["dark", "wide"],
  ["light", "narrow"],
  ["dark", "narrow"],
];

describe("settings and support screens", () => {
  for (const [name, { answers, ready, steps }] of Object.entries(states)) {
    test(name, async () => {
      for (const [colorScheme, size] of looks) {
        const p = await openPage(env, { answers, colorScheme, viewport: viewports[size], reducedMotion: "reduce" });
        await p.page.locator(ready).waitFor();
        for (const step of steps) await step(p);
        if (colorScheme === "light" && size === "wide") assert.deepEqual(await p.page.evaluate(unnamed), [], name);
        const overflow = await p.page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 0, `${name} ${colorScheme} ${size} is ${overflow}px wider than the window`);
        await p.screenshot(`${name}-${colorScheme}-${size}`);
        await p.close();
      }
    });
  }
});
