// Escaping, failure text cleaning and byte formats.
import { test } from "node:test";
import assert from "node:assert/strict";
import { escapeHtml } from "../../src/escape.js";
import { cleanMessage } from "../../src/messages.js";
import { formatBytes } from "../../src/format.js";

test("escapeHtml replaces the five markup characters and nothing else", () => {
  assert.equal(escapeHtml(`<img src=x onerror="alert('1')">&amp;`), "&lt;img src=x onerror=&quot;alert(&#39;1&#39;)&quot;&gt;&amp;amp;");
  assert.equal(escapeHtml("Qwen3 8B · ü"), "Qwen3 8B · ü");
  assert.equal(escapeHtml(undefined), "");
  assert.equal(escapeHtml(42), "42");
});

test("cleanMessage", () => {
  const cases = [
    ["revision_conflict: configuration changed elsewhere; reload it before saving", "configuration changed elsewhere; reload it before saving"],
    ["Error: invalid_request: pairing code must contain 12 letters or digits", "pairing code must contain 12 letters or digits"],
    ["Error:operation_failed: backend models request failed", "backend models request failed"],
    ["The internal Agent exited. Close and reopen Tovrel.", "The internal Agent exited. Close and reopen Tovrel."],
    ["http2_error: stream reset", "http2_error: stream reset"],
    ["Not_paired: pair first", "Not_paired: pair first"],
    ["code:no space after the colon", "code:no space after the colon"],
    ["not_paired:\tpair the device", "pair the device"],
    ["", ""],
  ];
  for (const [input, want] of cases) assert.equal(cleanMessage(input), want, input);
  assert.equal(cleanMessage(new Error("app_update_failed: no index")), "no index");
});

test("formatBytes", () => {
  const cases = [
    [0, false, "—"],
    [-5, false, "—"],
    [undefined, false, "—"],
    [1, false, "1 kB"],
    [499_999, false, "500 kB"],
    [1_000_000, false, "1 MB"],
    [999_999_999, false, "1000 MB"],
    [1_000_000_000, false, "1.0 GB"],
    [1_250_000_000, false, "1.3 GB"],
    [1_500_000_000, false, "1.5 GB"],
    [536_870_912, true, "512 MB"],
    [1_073_741_823, true, "1024 MB"],
    [1_073_741_824, true, "1 GB"],
    [8_589_934_592, true, "8 GB"],
    [0, true, "—"],
  ];
  for (const [count, binary, want] of cases) assert.equal(formatBytes(count, binary), want, `${count} ${binary}`);
});
