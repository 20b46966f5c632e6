import test from "node:test";
import assert from "node:assert/strict";

import { defaultDraft } from "../../src/settings/draft.js";
import { fitText, formLocked, startNote } from "../../src/settings/form.js";

const GiB = 2 ** 30;

test("fitText", () => {
  const cases = [
    [{ listed: false, fit: "no" }, ""],
    [{ listed: true, fit: "good" }, ""],
    [{ listed: true, fit: "no" }, "Needs more memory than this computer has"],
    [{ listed: true, fit: "slow", memory_bytes: 20 * GiB }, "Runs slowly here: it wants about 20 GB of graphics memory"],
    [{ listed: true, fit: "slow", memory_bytes: 0.5 * GiB }, "Runs slowly here: it wants about 512 MB of graphics memory"],
  ];
  for (const [row, text] of cases) assert.equal(fitText(row), text, JSON.stringify(row));
});

test("startNote tells what a start downloads", () => {
  const rows = [
    { key: "part", listed: true, installed: false, size_bytes: 16.5e9, downloaded_bytes: 4.2e9 },
    { key: "none", listed: true, installed: false, size_bytes: 2.5e9 },
    { key: "here", listed: true, installed: true, size_bytes: 5e9 },
    { key: "file", listed: false, installed: true, size_bytes: 8e9 },
  ];
  const cases = [
    [{ modelKey: "part" }, "Free to use · downloads 12.3 GB"],
    [{ modelKey: "none" }, "Free to use · downloads 2.5 GB"],
    [{ modelKey: "here" }, "Free to use"],
    [{ modelKey: "file" }, "Free to use"],
    [{ modelKey: "none", source: "server" }, "Free to use"],
  ];
  for (const [fields, note] of cases) assert.equal(startNote({ ...defaultDraft(), ...fields }, rows), note, JSON.stringify(fields));
});

test("formLocked", () => {
  const ready = { busy: "", connected: true, snapshot: { engine_test: { phase: "passed" } } };
  assert.equal(formLocked(ready), false);
  assert.equal(formLocked({ ...ready, busy: "discover" }), true);
  assert.equal(formLocked({ ...ready, connected: false }), true);
  assert.equal(formLocked({ ...ready, snapshot: { engine_test: { phase: "running" } } }), true);
});
