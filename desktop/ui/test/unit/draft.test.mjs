import test from "node:test";
import assert from "node:assert/strict";

import {
  MESSAGES,
  defaultDraft,
  draftFromConfig,
  draftAddress,
  everyoneApplies,
  keptCredentialRef,
  validServerAddress,
  validateDraft,
} from "../../src/settings/draft.js";

const listed = (key, extra = {}) => ({ key, display_name: key, listed: true, fit: "good", personal_slug: key.replace(/-/g, "_"), ...extra });
const local = (key, extra = {}) => ({ key, display_name: key, listed: false, installed: true, personal_slug: "local_file", ...extra });

const managedConfig = (service) => ({ schema_version: 2, revision: 4, services: [{ id: "primary-llm", kind: "llm", enabled: true, ...service }] });

test("draftFromConfig picks a model when nothing is saved", () => {
  const cases = [
    { name: "recommended row first", rows: [listed("a"), listed("b", { recommended: true, personal_slug: "bee" })], key: "b", slug: "bee" },
    { name: "first listed row that fits", rows: [listed("a", { fit: "no" }), listed("b", { fit: "slow" })], key: "b", slug: "b" },
    { name: "only unlisted rows", rows: [listed("a", { fit: "no" }), local("/m/x.gguf"), local("/m/y.gguf")], key: "/m/x.gguf", slug: "local_file" },
    { name: "no rows", rows: [], key: "", slug: "" },
  ];
  for (const c of cases) {
    const draft = draftFromConfig(null, c.rows);
    assert.equal(draft.modelKey, c.key, c.name);
    assert.equal(draft.slug, c.slug, c.name);
    assert.equal(draft.source, "inside", c.name);
  }
});

test("draftFromConfig reads a saved managed service", () => {
  const rows = [listed("qwen-7b", { personal_slug: "qwen_7b" })];
  const config = managedConfig({ source: { type: "managed_model", model_key: "qwen-7b" }, share_mode: "network_free", context_size: 0, max_concurrency: 3 });
  const draft = draftFromConfig(config, rows);
  assert.deepEqual(
    { source: draft.source, modelKey: draft.modelKey, everyone: draft.everyone, slug: draft.slug, contextSize: draft.contextSize, maxConcurrency: draft.maxConcurrency },
    { source: "inside", modelKey: "qwen-7b", everyone: true, slug: "qwen_7b", contextSize: 8192, maxConcurrency: 3 },
  );
  const own = draftFromConfig(managedConfig({ source: { type: "managed_model", model_key: "qwen-7b" }, personal_slug: "mine", context_size: 4096 }), rows);
  assert.equal(own.slug, "mine");
  assert.equal(own.contextSize, 4096);
  assert.equal(own.maxConcurrency, 1);
});

test("draftFromConfig reads a saved server and never its token", () => {
  const config = managedConfig({
    source: { type: "connected_endpoint", base_url: "", backend_model: "org/llama", credential_ref: "backend_credential_ab" },
    personal_slug: "llama",
    unshielded_acknowledged: true,
  });
  const draft = draftFromConfig(config, [listed("a", { recommended: true })]);
  assert.equal(draft.source, "server");
  assert.equal(draft.baseURL, "http://127.0.0.1:1234/v1");
  assert.equal(draft.backendModel, "org/llama");
  assert.equal(draft.slug, "llama");
  assert.equal(draft.acknowledged, true);
  assert.equal(draft.modelKey, "");
  assert.equal(draft.backendCredential, "");
  assert.equal(draft.removeBackendCredential, false);
});

test("validServerAddress accepts loopback servers with a port and the /v1 path only", () => {
  const cases = [
    ["http://127.0.0.1:1234/v1", true],
    [" http://localhost:11434/v1/ ", true],
    ["http://LOCALHOST:8080/v1", true],
    ["http://[::1]:8080/v1", true],
    ["http://127.255.255.255:1/v1", true],
    ["http://127.1:8080/v1", true], // the parser writes it as 127.0.0.1
    ["http://127.0.0.1/v1", false],
    ["http://127.0.0.1:80/v1", false],
    ["https://127.0.0.1:1234/v1", false],
    ["http://127.0.0.1:1234", false],
    ["http://127.0.0.1:1234/v1//", false],
    ["http://127.0.0.1:1234/v2", false],
    ["http://128.0.0.1:1234/v1", false],
    ["http://192.168.1.2:1234/v1", false],
    ["http://[::2]:1234/v1", false],
    ["http://user:pw@127.0.0.1:1234/v1", false],
    ["http://127.0.0.1:1234/v1?x=1", false],
    ["http://127.0.0.1:1234/v1#top", false],
    ["http://localhost.example:1234/v1", false],
    ["not a url", false],
    ["", false],
  ];
  for (const [address, ok] of cases) assert.equal(validServerAddress(address), ok, address);
});

test("validateDraft gives the first rule that fails", () => {
  const rows = [listed("good"), listed("heavy", { fit: "no" }), local("/m/x.gguf")];
  const inside = (extra) => ({ ...defaultDraft(), modelKey: "good", slug: "good", ...extra });
  const server = (extra) => ({ ...defaultDraft(), source: "server", backendModel: "m", acknowledged: true, slug: "m", ...extra });
  const cases = [
    ["inside, all fine", inside({}), rows, ""],
    ["no model", inside({ modelKey: "" }), rows, MESSAGES.model],
    ["model not among rows", inside({ modelKey: "gone" }), rows, MESSAGES.model],
    ["unknown model while the list is empty", inside({ modelKey: "gone", everyone: true }), [], ""],
    ["too heavy", inside({ modelKey: "heavy" }), rows, MESSAGES.memory],
    ["everyone with a local file", inside({ modelKey: "/m/x.gguf", everyone: true }), rows, MESSAGES.everyone],
    ["everyone skips the slug", inside({ everyone: true, slug: "Bad Slug" }), rows, ""],
    ["slug with a capital", inside({ slug: "Good" }), rows, MESSAGES.slug],
    ["slug starting with a digit", inside({ slug: "1abc" }), rows, MESSAGES.slug],
    ["slug of 65 characters", inside({ slug: "a".repeat(65) }), rows, MESSAGES.slug],
    ["slug with spaces around", inside({ slug: "  good  " }), rows, ""],
    ["context size 0 (empty field)", inside({ contextSize: 0 }), rows, MESSAGES.contextSize],
    ["context size below 1024", inside({ contextSize: 1023 }), rows, MESSAGES.contextSize],
    ["context size at the agent's limit", inside({ contextSize: 1_000_000 }), rows, ""],
    ["context size above the agent's limit", inside({ contextSize: 1_000_001 }), rows, MESSAGES.contextSize],
    ["context size not whole", inside({ contextSize: 2048.5 }), rows, MESSAGES.contextSize],
    ["concurrency 0", inside({ maxConcurrency: 0 }), rows, MESSAGES.concurrency],
    ["concurrency 65", inside({ maxConcurrency: 65 }), rows, MESSAGES.concurrency],
    ["server, all fine", server({}), [], ""],
    ["server address outside", server({ baseURL: "http://10.0.0.1:1234/v1" }), [], MESSAGES.address],
    ["server without model", server({ backendModel: "  " }), [], MESSAGES.serverModel],
    ["server not acknowledged", server({ acknowledged: false }), [], MESSAGES.acknowledge],
    ["server token typed and removal asked", server({ backendCredential: "t", removeBackendCredential: true }), [], MESSAGES.tokenBoth],
    ["server checks the slug even with everyone", server({ everyone: true, slug: "" }), [], MESSAGES.slug],
  ];
  for (const [name, draft, models, message] of cases) assert.equal(validateDraft(draft, models), message, name);
});

test("the address follows the audience", () => {
  const rows = [listed("qwen-7b"), local("/m/x.gguf")];
  const cases = [
    [{ modelKey: "qwen-7b", everyone: true, slug: "x" }, true, "qwen-7b"],
    [{ modelKey: "qwen-7b", everyone: false, slug: "x" }, false, "my/x"],
    [{ modelKey: "/m/x.gguf", everyone: true, slug: "" }, false, "my/…"],
    [{ source: "server", modelKey: "qwen-7b", everyone: true, slug: "srv" }, false, "my/srv"],
  ];
  for (const [fields, applies, address] of cases) {
    const draft = { ...defaultDraft(), ...fields };
    assert.equal(everyoneApplies(draft, rows), applies, JSON.stringify(fields));
    assert.equal(draftAddress(draft, rows), address, JSON.stringify(fields));
  }
});

test("keptCredentialRef keeps the saved token only for its own address", () => {
  const config = managedConfig({
    source: { type: "connected_endpoint", base_url: "http://127.0.0.1:1234/v1", backend_model: "m", credential_ref: "backend_credential_ab" },
  });
  const draft = (extra) => ({ ...defaultDraft(), source: "server", ...extra });
  assert.equal(keptCredentialRef(config, draft({ baseURL: " http://127.0.0.1:1234/v1 " })), "backend_credential_ab");
  assert.equal(keptCredentialRef(config, draft({ baseURL: "http://127.0.0.1:1235/v1" })), "");
  assert.equal(keptCredentialRef(config, draft({ removeBackendCredential: true })), "");
  assert.equal(keptCredentialRef(managedConfig({ source: { type: "managed_model", model_key: "a" } }), draft({})), "");
  assert.equal(keptCredentialRef(null, draft({})), "");
});
