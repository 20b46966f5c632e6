// The page status, error texts, view choice and the texts about the computer and the saved service.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as s from "../../src/status.js";
import { snapshot, snapshots } from "../fixtures/snapshots.mjs";
import { configs } from "../fixtures/configs.mjs";
import { models } from "../fixtures/models.mjs";
import { hosts } from "../fixtures/hosts.mjs";

test("statusOf: code, label, tone and detail for each state", () => {
  const name = "Qwen3 8B";
  const cases = [
    [null, true, "unavailable", "Not responding", "red", ""],
    [snapshots.sharing, false, "unavailable", "Not responding", "red", ""],
    [snapshots.updateRequired, true, "update", "Update needed", "red", ""],
    [snapshot({ node: { paired: false }, agent: { phase: "failed" } }), true, "unlinked", "Not linked", "muted", ""],
    [snapshot({ agent: { phase: "failed", desired_running: true }, runtime: { phase: "downloading" } }), true, "error", "Needs attention", "red", ""],
    [snapshot({ agent: { phase: "running", desired_running: true }, node: { admission: "rejected" } }), true, "error", "Needs attention", "red", ""],
    [snapshots.stopping, true, "stopping", "Stopping", "amber", "Sharing is being stopped."],
    [snapshots.stopped, true, "stopped", "Not sharing", "muted", "Choose a model and start sharing."],
    [snapshots.downloading, true, "starting", "Starting", "amber", "Downloading Qwen3 8B… 1.3 GB of 5.0 GB"],
    [snapshots.downloadingNoTotal, true, "starting", "Starting", "amber", "Downloading Qwen3 8B…"],
    [snapshots.verifying, true, "starting", "Starting", "amber", "Checking the model file…"],
    [snapshots.preparingEngine, true, "starting", "Starting", "amber", "Preparing the engine for this computer…"],
    [snapshots.downloadingEngine, true, "starting", "Starting", "amber", "Downloading the engine for this computer… 60 MB of 240 MB"],
    [snapshots.loading, true, "starting", "Starting", "amber", "Loading Qwen3 8B into memory…"],
    [snapshots.locating, true, "starting", "Starting", "amber", "Getting ready…"],
    [snapshot({ agent: { phase: "starting", desired_running: true }, runtime: { phase: "serving" } }), true, "starting", "Starting", "amber", "Getting ready…"],
    [snapshots.connecting, true, "starting", "Connecting", "amber", "The model is ready. Connecting to Tovrel…"],
    [snapshots.checking, true, "starting", "Checking", "amber", "Tovrel is checking that the model answers…"],
    [snapshots.sharing, true, "sharing", "Sharing", "green", ""],
  ];
  for (const [snap, connected, code, label, tone, detail] of cases) {
    const got = s.statusOf(snap, connected, name);
    assert.deepEqual([got.code, got.label, got.tone, got.detail], [code, label, tone, detail], `${code} ${label} ${detail}`);
  }
  const dl = s.statusOf(snapshots.downloadingNoTotal, true, name);
  assert.deepEqual([dl.done, dl.total], [0.3e9, 0]);
});

test("errorTextOf", () => {
  const cases = [
    [null, "Sharing stopped with a problem", "Start again. If it repeats, send us the details below.", ""],
    [{ code: "node_unauthorized", message: "x" }, "This computer is no longer linked", "It was removed from your Tovrel account. Link it again with a new code.", "relink"],
    [{ code: "address_in_use", message: "my/qwen is taken." }, "This address is already taken", "my/qwen is taken. Give this computer an address of its own, or remove the other device in your workspace.", "address"],
    [{ code: "address_in_use" }, "This address is already taken", "Another device of your Tovrel account already uses this address. Give this computer an address of its own, or remove the other device in your workspace.", "address"],
    [{ code: "private_sharing_unsupported" }, "Private sharing is not available yet", /^Tovrel cannot yet keep/, "everyone"],
    [{ code: "model_download_no_space", message: "needs 5 GB" }, "Not enough disk space", "needs 5 GB", ""],
    [{ code: "model_download_no_space" }, "Not enough disk space", "Free some space and start again.", ""],
    [{ code: "gateway_refused" }, "Tovrel did not accept this model", "", ""],
    [{ code: "runtime_start_failed", message: "no compatible backend could start: cuda" }, "The engine could not start on this computer", /^None of the engine builds/, ""],
    [{ code: "runtime_start_failed", message: "No compatible backend could start" }, "Sharing stopped with a problem", "No compatible backend could start", ""],
    [{ code: "toString", message: "odd" }, "Sharing stopped with a problem", "odd", ""],
  ];
  for (const [error, title, detail, action] of cases) {
    const got = s.errorTextOf(error);
    assert.equal(got.title, title);
    if (detail instanceof RegExp) assert.match(got.detail, detail);
    else assert.equal(got.detail, detail);
    assert.equal(got.action, action);
  }
});

test("workspaceUrl takes only a plain http(s) address", () => {
  const cases = [
    ["https://tovrel.com/app", "https://tovrel.com/app"],
    ["HTTPS://Tovrel.COM:443/app", "https://tovrel.com/app"],
    ["http://127.0.0.1:8080/app", "http://127.0.0.1:8080/app"],
    ["https://tovrel.com/app?x=1", s.workspaceDefaultUrl],
    ["https://tovrel.com/app?", s.workspaceDefaultUrl],
    ["https://tovrel.com/app#top", s.workspaceDefaultUrl],
    ["https://user:pw@tovrel.com/app", s.workspaceDefaultUrl],
    ["https://@tovrel.com/app", s.workspaceDefaultUrl],
    ["javascript:alert(1)", s.workspaceDefaultUrl],
    ["ftp://tovrel.com/app", s.workspaceDefaultUrl],
    ["/app", s.workspaceDefaultUrl],
    ["", s.workspaceDefaultUrl],
  ];
  for (const [raw, want] of cases) assert.equal(s.workspaceUrl(snapshot({ node: { workspace_url: raw } })), want, raw);
  assert.equal(s.workspaceUrl(null), s.workspaceDefaultUrl);
  assert.equal(s.feedbackUrl(snapshot({ node: { workspace_url: "http://127.0.0.1:8080/app" } })), "http://127.0.0.1:8080/feedback");
});

test("savedAddress and sharedModelName", () => {
  assert.equal(s.savedAddress(configs.none), "");
  assert.equal(s.savedAddress(configs.managed), "my/qwen3_8b");
  assert.equal(s.savedAddress(configs.everyone), "qwen3-8b-q4");
  assert.equal(s.savedAddress(configs.server), "my/qwen2_5_7b_instruct");
  const noSlug = { services: [{ ...configs.managed.services[0], personal_slug: "" }] };
  assert.equal(s.savedAddress(noSlug), "");
  assert.equal(s.sharedModelName(configs.none, models), "");
  assert.equal(s.sharedModelName(configs.managed, models), "Qwen3 8B");
  assert.equal(s.sharedModelName(configs.managed, []), "the model");
  assert.equal(s.sharedModelName(configs.server, models), "lmstudio-community/qwen2.5-7b-instruct");
  const server = structuredClone(configs.server);
  delete server.services[0].source.backend_model;
  assert.equal(s.sharedModelName(server, models), "your server's model");
});

test("graphicsText, systemText, engineLabel", () => {
  assert.equal(s.graphicsText(undefined), "");
  assert.equal(s.graphicsText(hosts.nvidia), "NVIDIA GeForce RTX 4070 · 12 GB");
  assert.equal(s.graphicsText(hosts.amdVendorOnly), "AMD graphics card · 16 GB");
  assert.equal(s.graphicsText(hosts.cpuOnly), "No graphics card found: models run on the processor · 16 GB memory");
  assert.equal(s.graphicsText({ accelerator: "cpu" }), "No graphics card found: models run on the processor");
  assert.equal(s.graphicsText(hosts.driverMissing), "No graphics card found: models run on the processor · 32 GB memory");
  assert.equal(s.systemText("linux", "amd64"), "Linux · 64-bit Intel / AMD");
  assert.equal(s.systemText("", ""), "This computer");
  assert.equal(s.systemText("freebsd", "arm64"), "freebsd · arm64");
  assert.deepEqual(["cuda", "vulkan", "cpu", "rocm", "sycl", "metal"].map(s.engineLabel), ["CUDA", "Vulkan", "Processor", "ROCm", "SYCL", "metal"]);
});

test("whereItRuns and the engine summary", () => {
  const cpuEngine = (host) => snapshot({ host, runtime: { engine: "cpu" } });
  assert.equal(s.whereItRuns(cpuEngine(hosts.nvidia), "cpu"), "This computer's processor, as you chose");
  assert.equal(s.whereItRuns(cpuEngine(hosts.nvidia), ""), "This computer's processor: the graphics card could not be used");
  assert.equal(s.whereItRuns(cpuEngine(hosts.cpuOnly), ""), s.graphicsText(hosts.cpuOnly));
  assert.equal(s.whereItRuns(snapshots.sharing, ""), "NVIDIA GeForce RTX 4070");
  assert.equal(s.whereItRuns(snapshots.stopped, ""), "NVIDIA GeForce RTX 4070 · 12 GB");
  assert.equal(s.engineSummary(snapshots.stopped), "");
  assert.equal(s.engineSummary(cpuEngine(hosts.cpuOnly)), "the processor");
  assert.equal(s.engineSummary(snapshots.sharing), "NVIDIA GeForce RTX 4070 · CUDA engine");
  assert.equal(s.engineSummary(snapshot({ runtime: { engine: "vulkan" } })), "Vulkan engine");
});

test("live figures: activity, temperature tone, progress", () => {
  assert.equal(s.activityText({ active_requests: 2 }), "2 requests in progress");
  assert.equal(s.activityText({ active_requests: 1 }), "1 request in progress");
  assert.equal(s.activityText({}), "Waiting for requests");
  assert.equal(s.activityTotal({ requests_served: 0, requests_failed: 0 }), "None answered yet");
  assert.equal(s.activityTotal({ requests_served: 5 }), "5 answered");
  assert.equal(s.activityTotal({ requests_served: 5, requests_failed: 2 }), "5 answered · 2 failed");
  assert.equal(s.activityTotal({ requests_failed: 1 }), "0 answered · 1 failed");
  assert.deepEqual([74, 75, 84, 85, undefined].map(s.sensorTone), ["", "amber", "amber", "red", ""]);
  assert.equal(s.progressPercent(5, 0), null);
  assert.equal(s.progressPercent(undefined, 10), 0);
  assert.equal(s.progressPercent(1, 4), 25);
  assert.equal(s.progressPercent(12, 10), 100);
});

test("viewOf", () => {
  const base = { loaded: true, connected: true, config: configs.managed, models, relink: false, settings: false };
  const cases = [
    [{ loaded: false }, "loading"],
    [{ connected: false, snapshot: snapshots.sharing }, "unavailable"],
    [{ snapshot: snapshots.updateRequired, relink: true }, "update"],
    [{ snapshot: snapshots.unlinked, settings: true }, "link"],
    [{ snapshot: snapshots.sharing, relink: true }, "link"],
    [{ snapshot: snapshots.sharing, settings: true }, "settings"],
    [{ snapshot: snapshots.sharing }, "live"],
    [{ snapshot: snapshots.stopping }, "live"],
    [{ snapshot: snapshot({ agent: { phase: "failed", desired_running: true } }) }, "setup"],
    [{ snapshot: snapshots.stopped }, "setup"],
  ];
  for (const [over, want] of cases) assert.equal(s.viewOf({ ...base, ...over }), want, JSON.stringify(over).slice(0, 80));
  assert.equal(s.sharingOn(null), false);
  assert.equal(s.sharingOn(snapshot({ agent: { phase: "stopped", desired_running: true } })), true);
});
