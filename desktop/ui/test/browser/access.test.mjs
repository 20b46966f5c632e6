// Names, labels, roles and contrast of each main state in light and dark, keyboard focus rings,
// and outside texts that stay text.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { openPage, startBrowser } from "../helpers/page.mjs";
import { axeViolations } from "../helpers/axe.mjs";
import { answersFor } from "../fixtures/answers.mjs";
import { configs } from "../fixtures/configs.mjs";
import { hosts } from "../fixtures/hosts.mjs";
import { models } from "../fixtures/models.mjs";
import { snapshot, snapshots } from "../fixtures/snapshots.mjs";

let env;
before(async () => (env = await startBrowser()));
after(() => env.close());

async function open(options) {
  const p = await openPage(env, options);
  await p.page.waitForFunction(() => !document.querySelector("#content .loading"));
  return p;
}

const states = {
  link: answersFor({ snapshot: snapshots.unlinked }),
  setup: answersFor({ snapshot: snapshots.stopped }),
  starting: answersFor({ snapshot: snapshots.downloading }),
  sharing: answersFor({ snapshot: snapshots.sharingBusy }),
  problem: answersFor({ snapshot: snapshots.addressInUse }),
  unavailable: { state_get: { error: "operation_failed: agent gone" } },
};

describe("axe checks", () => {
  for (const [name, answers] of Object.entries(states)) {
    test(name, async () => {
      for (const colorScheme of ["light", "dark"]) {
        const p = await open({ answers, colorScheme, reducedMotion: "reduce" });
        await p.page.click("[data-action=toggle-details]");
        // The views' headings start at level 2 below the top bar.
        const violations = await axeViolations(p.page, { skip: ["page-has-heading-one"] });
        assert.deepEqual(violations, [], `${name} ${colorScheme}`);
        await p.close();
      }
    });
  }
});

test("contrast of the support panels, the notices and the settings view in light and dark", async () => {
  const newer = { supported: true, current_version: "0.11.14", latest_version: "0.12.0", available: true, size_bytes: 48e6 };
  const tested = { phase: "passed", at: "t1", message: "Generated 16 tokens.", engine: "cuda", device: "NVIDIA GeForce GTX 1660" };
  const answers = answersFor({
    snapshot: snapshot({ host: hosts.driverMissing, engine_test: tested }),
    diagnostics_get: { result: "== System ==\nLinux 6.1\n" },
    diagnostics_send: { result: { id: "rep_5a1b2c" } },
    app_update_check: { result: newer },
    provider_start: { error: "operation_failed: the engine did not start" },
  });
  for (const colorScheme of ["light", "dark"]) {
    const p = await open({ answers, colorScheme, reducedMotion: "reduce" });
    const contrast = async (what) =>
      assert.deepEqual(await axeViolations(p.page, { rules: ["color-contrast"] }), [], `${what}, ${colorScheme}`);
    await p.page.locator("#app-update:not([hidden]) [data-action=install-update]").waitFor();
    await p.page.click("[data-action=toggle-details]");
    await p.page.click("#details [data-action=send-report]");
    await p.page.locator("#support-report .notice.success").waitFor();
    await p.page.click("#details [data-action=diagnostics]");
    await p.page.locator("#diagnostics-text").waitFor();
    await contrast("update, engine test, report, About and diagnostics panels");
    await p.page.click("#setup [data-action=start]");
    await p.page.locator("#notice .notice.error").waitFor();
    await contrast("an error notice");
    await p.page.click("#settings-slot [data-action=toggle-settings]");
    await p.page.locator(".panel.settings .model.unusable").waitFor();
    await contrast("the settings view with a card that cannot be used");
    await p.close();
  }
});

// axe leaves out the label of a disabled radio button, so the fading is measured here.
test("a model row that cannot be used fades its name and radio button, never the notes that say why", async () => {
  const p = await open({ answers: answersFor({ snapshot: snapshots.stopped }) });
  const opacities = await p.page.$$eval("#setup .model.unusable", (rows) =>
    rows.map((row) => {
      const seen = (el) => {
        let value = 1;
        for (let e = el; e; e = e.parentElement) value *= Number(getComputedStyle(e).opacity);
        return Math.round(value * 100) / 100;
      };
      const notes = [...row.querySelectorAll(".model-note, .model-size")].map(seen);
      return [seen(row.querySelector(".model-title")), seen(row.querySelector("input")), ...notes];
    }),
  );
  assert.deepEqual(opacities, [[0.6, 0.6, 1, 1, 1]]);
  await p.close();
});

test("keyboard focus shows a blue ring on buttons and fields", async () => {
  const p = await open({ answers: answersFor({ snapshot: snapshots.unlinked }) });
  await p.page.keyboard.press("Tab");
  const ring = await p.page.evaluate(() => {
    const s = getComputedStyle(document.activeElement);
    return [document.activeElement.tagName, s.outlineStyle, s.outlineWidth, s.outlineOffset];
  });
  assert.deepEqual(ring, ["BUTTON", "solid", "2px", "2px"]);
  await p.close();
});

test("a focused audience choice outlines its segment; a focused model row's button shows its ring", async () => {
  const p = await open({ answers: answersFor({ snapshot: snapshots.stopped }) });
  const reach = async (selector) => {
    for (let i = 0; i < 40; i++) {
      await p.page.keyboard.press("Tab");
      if (await p.page.evaluate((s) => document.activeElement?.matches(s), selector)) return;
    }
    assert.fail(`Tab never reached ${selector}`);
  };
  await reach("input[name=model]");
  assert.equal(await p.page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle), "solid");
  await reach("input[name=audience]");
  const outline = await p.page.evaluate(() => getComputedStyle(document.activeElement.closest("label")).outlineStyle);
  assert.equal(outline, "solid");
  await p.close();
});

test("hostile texts from the agent and the settings stay text", async () => {
  const evil = `<img src=x onerror="window.__pwned=1">`;
  const snap = snapshot({
    agent: { phase: "failed" },
    runtime: { phase: "failed", engine: "cuda", engine_device: evil, engine_note: evil },
    node: { node_id: evil, workspace_url: `javascript:alert(1)` },
    host: { gpu_name: evil, devices: [{ key: "nvidia", name: evil }, { key: "intel", name: evil }] },
    last_error: { code: "gateway_refused", message: evil },
  });
  const rows = models.map((r) => ({ ...r, display_name: evil, summary: evil, publisher: evil }));
  const config = structuredClone(configs.managed);
  config.services[0].personal_slug = `a"><img src=x onerror="window.__pwned=2">`;
  const p = await open({ answers: answersFor({ snapshot: snap, rows, config }) });
  await p.page.click("[data-action=toggle-details]");
  await p.page.click("summary:has-text('Details')");
  await p.set("state_get", { result: { ...snap, agent: { phase: "running", desired_running: true }, runtime: { ...snap.runtime, phase: "serving" } } });
  await p.tick(3000);
  assert.equal(await p.page.locator("#app img:not(.symbol)").count(), 0);
  assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
  assert.match(await p.page.innerText("#app"), /<img src=x onerror=/);
  await p.page.click(".topbar [data-action=workspace]");
  await p.settle();
  assert.deepEqual(await p.opened(), ["https://tovrel.com/app"]);
  await p.close();
});

test("the page stores nothing", async () => {
  const p = await open({ answers: answersFor({ snapshot: snapshots.sharing }) });
  await p.tick(3000);
  const stored = await p.page.evaluate(() => [localStorage.length, sessionStorage.length, document.cookie]);
  assert.deepEqual(stored, [0, 0, ""]);
  await p.close();
});
