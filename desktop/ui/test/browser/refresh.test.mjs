// The refresh cycle: single flight, poll pace, hidden windows, failures and their notices, the
// action runner, and redraws that leave the person's place alone.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { artifactsDir, openPage, startBrowser, viewports } from "../helpers/page.mjs";
import { answersFor } from "../fixtures/answers.mjs";
import { configs } from "../fixtures/configs.mjs";
import { models } from "../fixtures/models.mjs";
import { snapshot, snapshots } from "../fixtures/snapshots.mjs";

let env;
before(async () => (env = await startBrowser()));
after(() => env.close());

const agentGone = "operation_failed: The internal Agent exited. Close and reopen Tovrel.";

async function open(options) {
  const p = await openPage(env, options);
  await p.page.locator("#status-badge .status:not(.muted), #status-badge .status").first().waitFor();
  await p.page.waitForFunction(() => !document.querySelector("#content .loading"));
  return p;
}

const text = (p, selector) => p.page.locator(selector).innerText();
// Each notice as its title and, on a second line, its text.
const notices = (p) =>
  p.page.evaluate(() =>
    [...document.querySelectorAll("#notice .notice")].map((n) =>
      [n.querySelector("b").textContent, n.querySelector("p")?.textContent].filter(Boolean).join("\n"),
    ),
  );

describe("failures", () => {
  test("the first failed refresh shows one notice; later failures add none until a success", async () => {
    const p = await open({ answers: { ...answersFor(), state_get: { error: agentGone } } });
    assert.equal(await text(p, "#status-badge"), "Not responding");
    await p.page.locator("[data-action=refresh]").waitFor();
    assert.deepEqual(await notices(p), ["The app is not responding\nThe internal Agent exited. Close and reopen Tovrel."]);
    await p.page.click("[data-action=dismiss]");
    await p.tick(3000);
    assert.equal(await p.count("state_get"), 2);
    assert.deepEqual(await notices(p), []);
    await p.set("state_get", { result: snapshots.stopped });
    await p.tick(3000);
    assert.equal(await text(p, "#status-badge"), "Not sharing");
    await p.set("state_get", { error: agentGone });
    await p.tick(3000);
    assert.equal((await notices(p)).length, 1);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test("Try again is disabled while it runs and ends with its own notice", async () => {
    const p = await open({ answers: { ...answersFor(), state_get: { error: agentGone } } });
    await p.hold("state_get");
    await p.page.click("[data-action=refresh]");
    assert.equal(await p.page.locator("[data-action=refresh]").isDisabled(), true);
    assert.deepEqual(await notices(p), []);
    await p.unhold("state_get");
    await p.release("state_get");
    await p.page.locator("#notice .notice.error").waitFor();
    assert.deepEqual(await notices(p), ["Still not responding\nThe internal Agent exited. Close and reopen Tovrel."]);
    assert.equal(await p.page.locator("[data-action=refresh]").isDisabled(), false);
    await p.close();
  });

  test("outside the app the page shows the unavailable view and the preview version", async () => {
    const p = await open({ shell: false });
    await p.page.locator("[data-action=refresh]").waitFor();
    await p.page.click("[data-action=toggle-details]");
    assert.match(await text(p, "#details"), /preview/);
    await p.close();
  });

  test("a failed model list keeps the old rows and says so while connected", async () => {
    const p = await open({ answers: answersFor({ rows: [] }) });
    await p.set("models_list", { error: "operation_failed: scan models: permission denied" });
    await p.tick(3000);
    assert.deepEqual(await notices(p), ["The models on this computer could not be listed\nscan models: permission denied"]);
    await p.close();
  });

  test("model rows that are not objects are left out; a list that is not one shows no rows", async () => {
    const cases = [
      [[null, models[0], 7, "row", [], true, models[3]], [models[0].key, models[3].key]],
      [{ rows: models }, []],
      [null, []],
    ];
    for (const [rows, keys] of cases) {
      const p = await open({ answers: answersFor({ rows }) });
      await p.page.locator("#setup").waitFor();
      assert.notEqual(await text(p, "#status-badge"), "Starting…", JSON.stringify(rows));
      const shown = await p.page.$$eval("#setup input[name=model]", (els) => els.map((el) => el.value));
      assert.deepEqual(shown, keys, JSON.stringify(rows));
      await p.tick(3000);
      assert.deepEqual(p.errors, []);
      await p.close();
    }
  });
});

describe("single flight and pace", () => {
  test("a poll, the window becoming visible and an action share one refresh", async () => {
    const p = await open({ answers: answersFor({ snapshot: snapshots.sharing }) });
    const before = [await p.count("state_get"), await p.count("config_get")];
    await p.hold("state_get");
    await p.tick(3000);
    await p.page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
    await p.page.click("[data-action=stop]");
    await p.settle();
    assert.deepEqual([await p.count("state_get"), await p.count("config_get")], [before[0] + 1, before[1] + 1]);
    assert.equal(await p.count("provider_stop"), 0, "the action waits for the refresh in flight");
    await p.unhold("state_get");
    await p.release("state_get");
    await p.page.waitForFunction(() => window.__shell.calls.some((c) => c.name === "provider_stop"));
    await p.close();
  });

  test("the poll delay follows the status, actions and requests in flight", async () => {
    const cases = [
      ["stopped", snapshots.stopped, 3000],
      ["starting", snapshots.downloading, 1000],
      ["connecting", snapshots.connecting, 1000],
      ["checking", snapshots.checking, 1000],
      ["stopping", snapshots.stopping, 1000],
      ["sharing", snapshots.sharing, 3000],
      ["requests in flight", snapshots.sharingBusy, 1000],
    ];
    for (const [name, snap, delay] of cases) {
      const p = await open({ answers: answersFor({ snapshot: snap }) });
      const n = await p.count("state_get");
      await p.tick(delay - 1);
      assert.equal(await p.count("state_get"), n, `${name}: not before ${delay} ms`);
      await p.tick(1);
      assert.equal(await p.count("state_get"), n + 1, `${name}: at ${delay} ms`);
      await p.close();
    }
  });

  test("the pace is 1 s while an action runs and 3 s while disconnected", async () => {
    const p = await open({ answers: answersFor({ snapshot: snapshots.sharing }), hold: ["provider_stop"] });
    await p.page.click("[data-action=stop]");
    await p.page.waitForFunction(() => window.__shell.pendingCount("provider_stop") === 1);
    assert.equal(await text(p, "[data-action=stop]"), "Stopping…");
    // The timer armed before the action keeps its 3 s; from the next refresh on the pace is 1 s.
    let n = await p.count("state_get");
    await p.tick(3000);
    assert.equal(await p.count("state_get"), n + 1);
    await p.tick(1000);
    assert.equal(await p.count("state_get"), n + 2);
    await p.set("state_get", { error: agentGone });
    await p.set("provider_stop", { result: snapshots.stopped });
    await p.release("provider_stop");
    await p.page.locator("[data-action=refresh]").waitFor();
    n = await p.count("state_get");
    await p.tick(2999);
    assert.equal(await p.count("state_get"), n);
    await p.tick(1);
    assert.equal(await p.count("state_get"), n + 1);
    await p.close();
  });

  test("a hidden window skips its polls and refreshes at once when shown again", async () => {
    const p = await open({ answers: answersFor() });
    await p.page.evaluate(() => {
      window.__hidden = true;
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (window.__hidden ? "hidden" : "visible") });
    });
    const n = await p.count("state_get");
    await p.tick(9000);
    assert.equal(await p.count("state_get"), n);
    await p.page.evaluate(() => {
      window.__hidden = false;
      document.dispatchEvent(new Event("visibilitychange"));
    });
    await p.settle();
    assert.equal(await p.count("state_get"), n + 1);
    await p.close();
  });

  test("models are asked while the list is empty and when sharing has just become idle", async () => {
    const p = await open({ answers: answersFor({ snapshot: snapshots.sharing, rows: [] }) });
    const n = await p.count("models_list");
    await p.tick(3000);
    assert.equal(await p.count("models_list"), n + 1);
    await p.set("models_list", { result: [{ key: "a", display_name: "A", listed: true, fit: "good" }] });
    await p.tick(3000);
    await p.tick(3000);
    assert.equal(await p.count("models_list"), n + 2, "rows arrived: no more asks while sharing");
    await p.set("state_get", { result: snapshots.stopped });
    await p.tick(3000);
    assert.equal(await p.count("models_list"), n + 3, "sharing became idle");
    await p.tick(3000);
    assert.equal(await p.count("models_list"), n + 3);
    await p.close();
  });

  test("a snapshot that is not linked closes the settings view", async () => {
    const p = await open({ answers: answersFor() });
    await p.page.click("[data-action=toggle-settings]");
    await p.page.locator("#content .settings").waitFor();
    await p.set("state_get", { result: snapshots.unlinked });
    await p.tick(3000);
    await p.page.locator("#pair-form").waitFor();
    await p.set("state_get", { result: snapshots.stopped });
    await p.tick(3000);
    await p.page.locator("#setup").waitFor();
    await p.close();
  });
});

describe("notices", () => {
  test("a success notice goes after 5 s and leaves its place empty; an error notice stays", async () => {
    const p = await open({ answers: answersFor({ snapshot: snapshots.unlinked, pair: { result: snapshots.stopped } }) });
    await p.set("state_get", { result: snapshots.stopped });
    await p.page.fill("#pairing-code", "AB3D-EF45-GH67");
    await p.page.press("#pairing-code", "Enter");
    await p.page.locator("#notice .notice.success").waitFor();
    const top = () => p.page.$eval("#content", (el) => el.getBoundingClientRect().top);
    const before = await top();
    await p.tick(4999);
    assert.deepEqual(await notices(p), ["This computer is linked\nChoose a model and start sharing."]);
    await p.tick(1);
    assert.equal((await notices(p)).length, 0);
    assert.equal(await top(), before, "what was under the notice stays where it was");
    await p.set("openUrl", { error: "the desktop has no browser" });
    await p.page.click(".topbar [data-action=workspace]");
    await p.page.locator("#notice .notice.error").waitFor();
    await p.tick(10000);
    assert.deepEqual(await notices(p), [
      "The browser could not be opened\nthe desktop has no browser Open https://tovrel.com/app yourself.",
    ]);
    assert.equal(await p.page.locator("#notice [role=alert]").count(), 1);
    const shown = await top();
    await p.page.click("#notice [data-action=dismiss]");
    assert.equal((await notices(p)).length, 0);
    assert.equal(await top(), shown, "a dismissed notice leaves its place too");
    await p.page.click("#settings-slot [data-action=toggle-settings]");
    assert.ok((await top()) < before, "the next view starts at the top without the empty place");
    await p.close();
  });

  test("Copied shows beside the button that copied, moves nothing, and goes after 5 s", async () => {
    const p = await open({ answers: answersFor({ snapshot: snapshots.sharing }), viewport: { width: 520, height: 560 } });
    await p.page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
    await p.page.locator("#live [data-action=copy]").scrollIntoViewIfNeeded();
    const layout = () => p.page.$eval("#content", (el) => [el.getBoundingClientRect().top, document.body.scrollHeight]);
    const before = await layout();
    await p.page.click("#live [data-action=copy]");
    await p.page.locator(".beside-note .notice.success").waitFor();
    assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), "my/qwen3_8b");
    const [button, note] = await p.page.evaluate(() =>
      ["#live [data-action=copy]", ".beside-note .notice"].map((s) => {
        const r = document.querySelector(s).getBoundingClientRect();
        return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
      }),
    );
    assert.equal(await p.page.innerText(".beside-note .notice"), "Copied");
    assert.ok(note.top < button.bottom && note.bottom > button.top, `in the button's row: ${JSON.stringify({ button, note })}`);
    assert.ok(note.left >= button.right || note.right <= button.left, "beside the button, not over it");
    assert.ok(note.top >= 0 && note.bottom <= 560 && note.left >= 0 && note.right <= 520, "inside the window");
    assert.deepEqual(await notices(p), [], "nothing at the top of the page");
    assert.deepEqual(await layout(), before, "the page did not move");
    await p.tick(4999);
    assert.equal(await p.page.locator(".beside-note .notice").isVisible(), true);
    await p.tick(1);
    assert.equal(await p.page.locator(".beside-note .notice").isVisible(), false);
    assert.deepEqual(await layout(), before, "nor did its going");
    await p.close();
  });

  // What a refused copy's note lies over: every text, control and icon on the page outside the
  // note, its button and the block that holds them, whose box meets the note's.
  const covered = (p) =>
    p.page.evaluate(() => {
      const note = document.querySelector(".beside-note .notice");
      const n = note.getBoundingClientRect();
      const meets = (r) => r.width > 0 && r.height > 0 && r.left < n.right && r.right > n.left && r.top < n.bottom && r.bottom > n.top;
      const found = [];
      const walker = document.createTreeWalker(document.getElementById("app"), NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if (!node.textContent.trim() || note.contains(node)) continue;
        const range = document.createRange();
        range.selectNodeContents(node);
        if ([...range.getClientRects()].some(meets)) found.push(node.textContent.trim());
      }
      for (const el of document.querySelectorAll("#app button, #app input, #app textarea, #app svg, #app img")) {
        if (!note.contains(el) && meets(el.getBoundingClientRect())) found.push(el.outerHTML.slice(0, 80));
      }
      return found;
    });
  const refuseCopies = (p) =>
    p.page.evaluate(() => {
      navigator.clipboard.writeText = () => Promise.reject(new DOMException("refused", "NotAllowedError"));
      document.execCommand = () => false;
    });
  const copyButtons = [
    ["the live card's address", snapshots.sharing, "#live [data-action=copy]", "Select the text and copy it with the keyboard."],
    ["a problem's details", snapshots.failed, ".problem [data-action=copy]", "Select the text and copy it with the keyboard."],
    ["the diagnostics", snapshots.sharing, "[data-action=copy-diagnostics]", "The text is selected: press Ctrl+C."],
  ];
  for (const [viewport, colorScheme] of [
    [viewports.wide, "light"],
    [viewports.narrow, "dark"],
  ]) {
    for (const [what, snap, button, hint] of copyButtons) {
      test(`${viewport.width}x${viewport.height}: a refused copy of ${what} says so beside its button, over nothing, until dismissed`, async () => {
        const p = await open({ answers: { ...answersFor({ snapshot: snap }), diagnostics_get: { result: "== System ==\nLinux 6.1\n" } }, viewport, colorScheme });
        await refuseCopies(p);
        if (button.startsWith(".problem")) await p.page.click(".problem summary");
        if (button.includes("diagnostics")) {
          await p.page.click(".footer [data-action=toggle-details]");
          await p.page.click("#details [data-action=diagnostics]");
          await p.page.locator("#diagnostics-text").waitFor();
        }
        await p.page.locator(button).scrollIntoViewIfNeeded();
        await p.page.click(button);
        const note = p.page.locator(".beside-note .notice.error");
        await note.waitFor();
        assert.deepEqual(await note.evaluate((n) => [n.querySelector("b").textContent, n.querySelector("p").textContent]), [
          "Could not copy",
          hint,
        ]);
        const [b, n] = await Promise.all([button, ".beside-note .notice"].map((s) => p.page.locator(s).boundingBox()));
        assert.ok(n.x >= 0 && n.x + n.width <= viewport.width, `inside the window: ${JSON.stringify(n)}`);
        assert.ok(n.y < b.y + b.height + 20 && n.y + n.height > b.y - 20, `at its button: ${JSON.stringify({ b, n })}`);
        await p.page.screenshot({ path: `${artifactsDir}/copy-refused-${what.replaceAll(/\W+/g, "-")}-${viewport.width}-${colorScheme}.png` });
        assert.deepEqual(await covered(p), []);
        // Polls that change the card's figures leave the note where it is, still over nothing.
        await p.set("state_get", { result: snap === snapshots.sharing ? snapshots.sharingBusy : snap });
        await p.tick(3000);
        await p.tick(3000);
        assert.equal(await note.count(), 1);
        assert.deepEqual(await covered(p), []);
        const place = await p.page.locator(".beside-note").boundingBox();
        await p.page.click(".beside-note [data-action=dismiss]");
        assert.equal(await note.isVisible(), false);
        assert.deepEqual(await p.page.locator(".beside-note").boundingBox(), place, "its going moves nothing");
        assert.deepEqual(p.errors, []);
        await p.close();
      });
    }
  }

  test("the workspace and feedback links open through the shell", async () => {
    const snap = snapshot({ node: { workspace_url: "http://127.0.0.1:9/app" } });
    const p = await open({ answers: answersFor({ snapshot: snap }) });
    await p.page.click(".topbar [data-action=workspace]");
    await p.page.click("[data-action=toggle-details]");
    await p.page.click("#details [data-action=feedback]");
    await p.settle();
    assert.deepEqual(await p.opened(), ["http://127.0.0.1:9/app", "http://127.0.0.1:9/feedback"]);
    await p.close();
  });
});

describe("redraws", () => {
  test("a poll with the same data replaces nothing; the live card changes in place", async () => {
    const p = await open({ answers: answersFor({ snapshot: snapshots.sharing }) });
    await p.page.evaluate(() => {
      window.__card = document.querySelector("[data-card]");
      window.__stats = document.getElementById("live-stats").firstElementChild;
      window.__shifts = 0;
      new PerformanceObserver((list) => (window.__shifts += list.getEntries().length)).observe({ type: "layout-shift" });
    });
    await p.tick(3000);
    await p.tick(3000);
    assert.equal(await p.page.evaluate(() => document.getElementById("live-stats").firstElementChild === window.__stats), true);
    assert.equal(await p.page.evaluate(() => window.__shifts), 0);
    await p.set("state_get", { result: snapshots.sharingBusy });
    await p.tick(3000);
    assert.equal(await p.page.evaluate(() => document.querySelector("[data-card]") === window.__card), true);
    assert.match(await text(p, "#live-stats"), /2 requests in progress[\s\S]*41 answered · 3 failed[\s\S]*78 °C/);
    assert.equal(await p.page.locator("#live-stats .value.amber").count(), 1);
    await p.close();
  });

  test("a starting card updates its detail and bar in place, then becomes the sharing card", async () => {
    const p = await open({ answers: answersFor({ snapshot: snapshots.downloadingNoTotal }) });
    const bar = p.page.locator("[data-progress] .progress");
    assert.equal(await bar.getAttribute("class"), "progress indeterminate");
    assert.equal(await bar.getAttribute("aria-valuenow"), null);
    await p.page.evaluate(() => (window.__card = document.querySelector("[data-card]")));
    await p.set("state_get", { result: snapshots.downloading });
    await p.tick(1000);
    assert.equal(await text(p, "[data-live-detail]"), "Downloading Qwen3 8B… 1.3 GB of 5.0 GB");
    assert.equal(await bar.getAttribute("aria-valuenow"), "25");
    assert.equal(await p.page.evaluate(() => document.querySelector("[data-progress] .progress span").style.width), "25%");
    assert.equal(await p.page.evaluate(() => document.querySelector("[data-card]") === window.__card), true);
    await p.set("state_get", { result: snapshots.sharing });
    await p.tick(1000);
    assert.equal(await p.page.getAttribute("[data-card]", "data-card"), "sharing");
    await p.close();
  });

  test("typing in a field is never disturbed by a poll that brings new data", async () => {
    const p = await open({ answers: answersFor({ snapshot: snapshots.stopped, config: configs.server }) });
    const field = p.page.locator("#baseURL");
    await field.click();
    await field.press("End");
    await field.press("ArrowLeft");
    await field.press("ArrowLeft");
    await field.press("ArrowLeft");
    await p.page.evaluate(() => (window.__field = document.activeElement));
    await p.set("config_get", { result: { ...configs.server, revision: 9 } });
    await p.tick(3000);
    assert.equal(await p.page.evaluate(() => document.activeElement === window.__field), true);
    assert.deepEqual(await p.page.evaluate(() => [document.activeElement.selectionStart, document.activeElement.selectionEnd]), [21, 21]);
    await p.close();
  });

  test("a full redraw keeps the focused radio button, open folds and the scroll position", async () => {
    const p = await open({ answers: answersFor(), viewport: { width: 520, height: 560 } });
    await p.page.click("summary:has-text('Other model files')");
    await p.page.click("summary:has-text('Advanced settings')");
    await p.page.focus("input[name=model][value='gemma3-27b-q4']");
    await p.page.evaluate(() => window.scrollTo(0, 200));
    await p.set("config_get", { result: { ...configs.managed, revision: 9 } });
    await p.tick(3000);
    const after = await p.page.evaluate(() => ({
      focus: [document.activeElement.name, document.activeElement.value],
      folds: [...document.querySelectorAll("details[data-fold]")].map((d) => [d.dataset.fold, d.open]),
      scroll: window.scrollY,
    }));
    assert.deepEqual(after.focus, ["model", "gemma3-27b-q4"]);
    assert.deepEqual(after.folds.sort(), [["advanced", true], ["others", true]]);
    assert.equal(after.scroll, 200);
    await p.close();
  });

  test("with 200 model rows a redraw leaves the row under the pointer where it was", async () => {
    const kinds = [models[1], models[2], models[0], { ...models[1], display_name: "A model with a long name ".repeat(6) }];
    const rows = Array.from({ length: 200 }, (_, i) => ({ ...kinds[i % kinds.length], key: `m-${i}`, recommended: false, listed: true }));
    for (const viewport of [viewports.wide, viewports.narrow]) {
      const p = await open({ answers: answersFor({ rows }), viewport });
      for (const n of [150, 60, 199]) {
        const radio = p.page.locator(`input[name=model][value='m-${n}']`);
        await radio.scrollIntoViewIfNeeded();
        const top = () => radio.evaluate((el) => el.closest("label").getBoundingClientRect().top);
        // The rows just scrolled to are laid out in the browser's next frames.
        let before = await top();
        for (let i = 0; i < 50; i++) {
          await new Promise((r) => setTimeout(r, 50));
          const now = await top();
          if (now === before) break;
          before = now;
        }
        await radio.click();
        assert.equal(await p.page.locator(`label[data-key='m-${n}'].selected`).count(), 1);
        assert.equal(await top(), before, `row ${n} at ${viewport.width}`);
        assert.equal(await p.page.evaluate(() => document.activeElement?.value), `m-${n}`);
      }
      await p.close();
    }
  });

  test("with 200 model rows only rows far from the window skip their drawing, before and after a redraw", async () => {
    const rows = Array.from({ length: 200 }, (_, i) => ({ ...models[i % 3], key: `m-${i}`, recommended: false, listed: true }));
    const p = await open({ answers: answersFor({ rows }), viewport: viewports.wide });
    // Each row's place relative to the window (in window heights: 0 inside it) and whether it
    // may skip its drawing.
    const places = () =>
      p.page.evaluate(() => {
        const h = window.innerHeight;
        return [...document.querySelectorAll(".models > .model")].map((row) => {
          const box = row.getBoundingClientRect();
          const away = box.bottom < 0 ? -box.bottom / h : box.top > h ? (box.top - h) / h : 0;
          return { key: row.dataset.key, away, skips: getComputedStyle(row).contentVisibility === "auto" };
        });
      });
    const check = (list, what) => {
      const shown = list.filter((r) => r.away === 0);
      assert.ok(shown.length > 0, what);
      assert.deepEqual(shown.filter((r) => r.skips).map((r) => r.key), [], `${what}: rows in the window skip nothing`);
      assert.ok(list.filter((r) => r.away > 3).every((r) => r.skips), `${what}: rows far away skip their drawing`);
    };
    check(await places(), "at the top");
    const radio = p.page.locator("input[name=model][value='m-150']");
    await radio.scrollIntoViewIfNeeded();
    await radio.click();
    assert.equal(await p.page.locator("label[data-key='m-150'].selected").count(), 1);
    check(await places(), "after the redraw");
    await p.close();
  });

  test("disabled buttons and a second action while one runs do nothing", async () => {
    const p = await open({ answers: answersFor({ snapshot: snapshots.sharing }), hold: ["provider_stop"] });
    await p.page.click("[data-action=stop]");
    await p.page.waitForFunction(() => window.__shell.pendingCount("provider_stop") === 1);
    await p.page.evaluate(() => document.querySelector("[data-action=stop]").click());
    await p.page.evaluate(() => {
      const b = document.createElement("button");
      b.dataset.action = "refresh";
      document.getElementById("content").append(b);
      b.click();
    });
    await p.settle();
    assert.equal(await p.count("provider_stop"), 1);
    await p.close();
  });
});
