// The shell seam: presence, failures as one text, and no shell at all.
import { afterEach, test } from "node:test";
import assert from "node:assert/strict";
import * as bridge from "../../src/bridge.js";

afterEach(() => {
  delete globalThis.window;
});

test("without a shell every call fails with a text and listen does nothing", async () => {
  globalThis.window = {};
  assert.equal(bridge.present(), false);
  await assert.rejects(bridge.invoke("state_get"), (e) => typeof e === "string");
  await assert.rejects(bridge.version(), (e) => typeof e === "string");
  await assert.rejects(bridge.openUrl("https://tovrel.com/app"), (e) => typeof e === "string");
  assert.equal(typeof (await bridge.listen("app-update-stage", () => {})), "function");
  globalThis.window = { tovrelShell: null };
  assert.equal(bridge.present(), false);
});

test("a shell's failures reach the page as one text; results pass unchanged", async () => {
  const seen = [];
  globalThis.window = {
    tovrelShell: {
      invoke: async (name, args) => {
        seen.push([name, args]);
        if (name === "pair") throw "invalid_request: pairing code is invalid";
        if (name === "state_get") throw new Error("operation_failed: boom");
        return { revision: 3 };
      },
      version: async () => "0.11.14",
      listen: async () => () => {},
      openUrl: async () => {
        throw new Error("scheme not allowed");
      },
    },
  };
  assert.equal(bridge.present(), true);
  assert.deepEqual(await bridge.invoke("config_get"), { revision: 3 });
  assert.deepEqual(seen, [["config_get", {}]]);
  await assert.rejects(bridge.invoke("pair", { code: "x" }), (e) => e === "invalid_request: pairing code is invalid");
  await assert.rejects(bridge.invoke("state_get"), (e) => e === "operation_failed: boom");
  await assert.rejects(bridge.openUrl("file:///etc/passwd"), (e) => e === "scheme not allowed");
  assert.equal(await bridge.version(), "0.11.14");
});
