// The settings records the page saves: the one service built from the draft,
// the test whether saving it would change anything, and a record with a new
// compute choice. Every record carries the saved revision plus one.

import { savedService, validateDraft } from "./draft.js";
import { validSlug } from "./slug.js";

function trimmed(value) {
  return typeof value === "string" ? value.trim() : "";
}

function nextRevision(config) {
  return (Number(config?.revision) || 0) + 1;
}

// The service record for a draft. Throws the validation message (a plain
// text, as command failures are) when the draft cannot be shared.
export function buildService(config, draft, credentialRef, models) {
  const message = validateDraft(draft, models);
  if (message) throw message;
  const saved = savedService(config);
  const server = draft.source === "server";
  let source;
  if (server) {
    source = { type: "connected_endpoint", base_url: trimmed(draft.baseURL), backend_model: trimmed(draft.backendModel) };
    if (credentialRef) source.credential_ref = credentialRef;
  } else {
    source = { type: "managed_model", model_key: draft.modelKey };
  }
  const slug = trimmed(draft.slug);
  const service = {
    id: (saved && typeof saved.id === "string" && saved.id) || "primary-llm",
    kind: "llm",
    enabled: true,
    source,
    personal_slug: validSlug(slug) ? slug : "",
    share_mode: !server && draft.everyone ? "network_free" : "owner_only",
  };
  if (server) service.unshielded_acknowledged = !!draft.acknowledged;
  service.context_size = draft.contextSize;
  service.max_concurrency = draft.maxConcurrency;
  return service;
}

// The whole settings record to save for a draft; throws like buildService.
export function buildConfig(config, draft, credentialRef, models) {
  const service = buildService(config, draft, credentialRef, models);
  return { ...config, revision: nextRevision(config), services: [service] };
}

function isEmptyValue(value) {
  return value === undefined || value === null || value === "" || value === 0 || value === false;
}

function isRecord(value) {
  return !!value && typeof value === "object" && !Array.isArray(value);
}

// Equal as saved records: a field left out equals its empty value (also a
// left-out record equals an empty one), key order plays no part.
function sameRecord(a, b) {
  if (isRecord(a) || isRecord(b)) {
    if ((!isRecord(a) && !isEmptyValue(a)) || (!isRecord(b) && !isEmptyValue(b))) return false;
    const x = isRecord(a) ? a : {};
    const y = isRecord(b) ? b : {};
    const keys = new Set([...Object.keys(x), ...Object.keys(y)]);
    return [...keys].every((key) => sameRecord(x[key], y[key]));
  }
  if (isEmptyValue(a) && isEmptyValue(b)) return true;
  return JSON.stringify(a) === JSON.stringify(b);
}

// True when saving the draft would change nothing: a saved service exists, the
// draft builds, the built service equals the saved one, and no token is typed
// or asked to be removed.
export function draftUnchanged(config, draft, credentialRef, models) {
  const saved = savedService(config);
  if (!saved) return false;
  let service;
  try {
    service = buildService(config, draft, credentialRef, models);
  } catch {
    return false;
  }
  return sameRecord(service, saved) && trimmed(draft.backendCredential) === "" && !draft.removeBackendCredential;
}

// The settings with a new compute choice; the automatic choice ("") leaves
// the field out.
export function configWithCompute(config, value) {
  const record = {};
  for (const [key, field] of Object.entries(config || {})) {
    if (key !== "compute") record[key] = field;
  }
  record.revision = nextRevision(config);
  if (value) record.compute = value;
  return record;
}
