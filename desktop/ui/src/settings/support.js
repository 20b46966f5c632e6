// Texts and identifiers of the support tools: the update panel's heading
// and text for each state, the engine test's heading, and the identifier of
// an error report.

import { formatBytes } from "../format.js";

// The licences of the software inside the app, on the service's web site.
export const LICENSES_URL = "https://tovrel.com/licenses";

// A fresh report identifier: a random version-4 UUID without its hyphens.
export function newSubmissionId() {
  const bytes = globalThis.crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// The update panel's heading and text for the update state of the page.
export function updateTexts(phase, error, update) {
  if (phase === "checking") return ["Checking for updates…", "Checking the latest release for this computer."];
  if (phase === "downloading") {
    return ["Downloading and checking the update…", "Sharing stops before installation. Keep this window open until the update finishes."];
  }
  if (phase === "installing") {
    return ["Installing the update…", "Approve the Linux authentication dialog. Tovrel restarts after installation; sharing stays stopped."];
  }
  if (error) return ["The update could not be completed", error];
  const current = update?.current_version ?? "";
  if (update?.available) {
    return [
      "Tovrel " + (update.latest_version ?? "") + " is available",
      "Installed: " + current + " · " + formatBytes(update.size_bytes || 0) +
        ". Updating stops sharing and restarts the app. Your settings, models and account link are kept.",
    ];
  }
  return ["Tovrel is up to date", "Installed: " + current + "."];
}

export function engineTestHeading(phase) {
  if (phase === "running") return "Testing the engine…";
  if (phase === "passed") return "Engine test passed";
  if (phase === "cancelled") return "Engine test stopped";
  return "Engine test failed";
}
