import test from "node:test";
import assert from "node:assert/strict";

import { engineTestHeading, newSubmissionId, updateTexts } from "../../src/settings/support.js";

test("newSubmissionId is 32 lower-case hex digits of a version-4 UUID, new each time", () => {
  const a = newSubmissionId();
  const b = newSubmissionId();
  assert.match(a, /^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$/);
  assert.notEqual(a, b);
});

test("updateTexts: the first state that applies", () => {
  const newer = { current_version: "0.11.14", latest_version: "0.12.0", available: true, size_bytes: 48_200_000, supported: true };
  const same = { current_version: "0.11.14", latest_version: "0.11.14", available: false, supported: true };
  const cases = [
    ["checking", "boom", newer, "Checking for updates…", "Checking the latest release for this computer."],
    ["downloading", "", newer, "Downloading and checking the update…", "Sharing stops before installation. Keep this window open until the update finishes."],
    ["installing", "", newer, "Installing the update…", "Approve the Linux authentication dialog. Tovrel restarts after installation; sharing stays stopped."],
    [undefined, "Authentication was cancelled.", newer, "The update could not be completed", "Authentication was cancelled."],
    [undefined, "", newer, "Tovrel 0.12.0 is available",
      "Installed: 0.11.14 · 48 MB. Updating stops sharing and restarts the app. Your settings, models and account link are kept."],
    [undefined, "", { ...newer, size_bytes: undefined }, "Tovrel 0.12.0 is available",
      "Installed: 0.11.14 · —. Updating stops sharing and restarts the app. Your settings, models and account link are kept."],
    [undefined, "", same, "Tovrel is up to date", "Installed: 0.11.14."],
  ];
  for (const [phase, error, update, heading, text] of cases) assert.deepEqual(updateTexts(phase, error, update), [heading, text], `${phase} ${error}`);
});

test("engineTestHeading", () => {
  const cases = [["running", "Testing the engine…"], ["passed", "Engine test passed"], ["cancelled", "Engine test stopped"], ["failed", "Engine test failed"]];
  for (const [phase, heading] of cases) assert.equal(engineTestHeading(phase), heading);
});
