import test from "node:test";
import assert from "node:assert/strict";

import { buildConfig, configWithCompute, draftUnchanged } from "../../src/settings/config.js";
import { MESSAGES, defaultDraft, draftFromConfig } from "../../src/settings/draft.js";

const rows = [
  { key: "qwen-7b", listed: true, fit: "good", personal_slug: "qwen_7b" },
  { key: "/m/x.gguf", listed: false, installed: true, personal_slug: "x" },
];
const base = { schema_version: 2, revision: 7, resource_profile: "balanced", compute: "nvidia", services: [] };

test("buildConfig builds the service for each source and keeps the other settings", () => {
  const cases = [
    {
      name: "listed model for everyone, invalid slug saved empty",
      config: base,
      draft: { modelKey: "qwen-7b", everyone: true, slug: "No Good", contextSize: 4096, maxConcurrency: 2 },
      ref: "",
      service: {
        id: "primary-llm", kind: "llm", enabled: true, source: { type: "managed_model", model_key: "qwen-7b" },
        personal_slug: "", share_mode: "network_free", context_size: 4096, max_concurrency: 2,
      },
    },
    {
      name: "local file for me, saved id kept, slug trimmed",
      config: { ...base, services: [{ id: "svc-1", kind: "llm" }] },
      draft: { modelKey: "/m/x.gguf", slug: " mine " },
      ref: "",
      service: {
        id: "svc-1", kind: "llm", enabled: true, source: { type: "managed_model", model_key: "/m/x.gguf" },
        personal_slug: "mine", share_mode: "owner_only", context_size: 8192, max_concurrency: 1,
      },
    },
    {
      name: "own server with a token reference, never shared with everyone",
      config: { ...base, services: [{ id: "" }] },
      draft: { source: "server", baseURL: " http://localhost:8080/v1/ ", backendModel: " org/m ", acknowledged: true, everyone: true, slug: "m" },
      ref: "backend_credential_0123",
      service: {
        id: "primary-llm", kind: "llm", enabled: true,
        source: { type: "connected_endpoint", base_url: "http://localhost:8080/v1/", backend_model: "org/m", credential_ref: "backend_credential_0123" },
        personal_slug: "m", share_mode: "owner_only", unshielded_acknowledged: true, context_size: 8192, max_concurrency: 1,
      },
    },
    {
      name: "own server without a token names no reference",
      config: base,
      draft: { source: "server", backendModel: "m", acknowledged: true, slug: "m" },
      ref: "",
      service: {
        id: "primary-llm", kind: "llm", enabled: true,
        source: { type: "connected_endpoint", base_url: "http://127.0.0.1:1234/v1", backend_model: "m" },
        personal_slug: "m", share_mode: "owner_only", unshielded_acknowledged: true, context_size: 8192, max_concurrency: 1,
      },
    },
  ];
  for (const c of cases) {
    const record = buildConfig(c.config, { ...defaultDraft(), ...c.draft }, c.ref, c.draft.source === "server" ? [] : rows);
    assert.deepEqual(record, { ...c.config, revision: 8, services: [c.service] }, c.name);
    assert.deepEqual(Object.keys(record), Object.keys(base), c.name);
  }
});

test("buildConfig fails with the validation message", () => {
  assert.throws(() => buildConfig(base, { ...defaultDraft(), modelKey: "" }, "", rows), (e) => e === MESSAGES.model);
});

test("draftUnchanged", () => {
  const saved = {
    ...base,
    services: [{
      id: "primary-llm", kind: "llm", enabled: true,
      source: { type: "connected_endpoint", base_url: "http://127.0.0.1:1234/v1", backend_model: "m", credential_ref: "backend_credential_ab" },
      share_mode: "owner_only", unshielded_acknowledged: true, personal_slug: "m", context_size: 8192, max_concurrency: 1,
    }],
  };
  const fromSaved = draftFromConfig(saved, []);
  const cases = [
    ["the saved draft with its kept token", saved, fromSaved, "backend_credential_ab", true],
    ["the token reference dropped", saved, fromSaved, "", false],
    ["a new token typed", saved, { ...fromSaved, backendCredential: "t" }, "backend_credential_ab", false],
    ["only white space typed", saved, { ...fromSaved, backendCredential: "  " }, "backend_credential_ab", true],
    ["removal asked", saved, { ...fromSaved, removeBackendCredential: true }, "", false],
    ["another model", saved, { ...fromSaved, backendModel: "n" }, "backend_credential_ab", false],
    ["a draft that does not build", saved, { ...fromSaved, acknowledged: false }, "backend_credential_ab", false],
    ["nothing saved", base, fromSaved, "backend_credential_ab", false],
  ];
  for (const [name, config, draft, ref, unchanged] of cases) assert.equal(draftUnchanged(config, draft, ref, []), unchanged, name);

  // Fields left out of the saved record equal their empty values.
  const managed = { ...base, services: [{ id: "primary-llm", kind: "llm", enabled: true, source: { model_key: "qwen-7b", type: "managed_model" }, share_mode: "owner_only", context_size: 8192, max_concurrency: 1 }] };
  const draft = { ...draftFromConfig(managed, rows), slug: "" };
  assert.equal(draftUnchanged(managed, { ...draft, slug: "qwen_7b" }, "", rows), false);
  assert.equal(draftUnchanged(managed, { ...draft, everyone: true }, "", rows), false);
  assert.equal(draftUnchanged(managed, { ...draft, everyone: true, slug: "qwen_7b" }, "", rows), false);
  const everyoneSaved = { ...managed, services: [{ ...managed.services[0], share_mode: "network_free" }] };
  assert.equal(draftUnchanged(everyoneSaved, { ...draft, everyone: true }, "", rows), true);
});

test("configWithCompute raises the revision and leaves the automatic choice out", () => {
  const auto = configWithCompute(base, "");
  assert.deepEqual(auto, { schema_version: 2, revision: 8, resource_profile: "balanced", services: [] });
  assert.equal("compute" in auto, false);
  assert.deepEqual(configWithCompute({ ...base, compute: undefined }, "cpu"), { schema_version: 2, revision: 8, resource_profile: "balanced", services: [], compute: "cpu" });
  assert.equal(base.revision, 7);
});
