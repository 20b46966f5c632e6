// The setup form's draft: its defaults, how it is built from the saved
// settings and the model rows, the terms the form is drawn from, and the
// checks that must hold before sharing can start. Pure functions only.

import { validSlug } from "./slug.js";

export const DEFAULT_BASE_URL = "http://127.0.0.1:1234/v1";
export const DEFAULT_CONTEXT_SIZE = 8192;
export const MIN_CONTEXT_SIZE = 1024;
// The agent refuses to share a larger context.
export const MAX_CONTEXT_SIZE = 1_000_000;
export const MAX_CONCURRENCY = 64;

export const MESSAGES = Object.freeze({
  address: "Enter the address of a server on this computer, such as http://127.0.0.1:1234/v1.",
  serverModel: "Choose the model your server offers.",
  acknowledge: "Confirm that you know your server can read the requests.",
  tokenBoth: "Either replace the saved token or remove it.",
  model: "Choose a model.",
  memory: "This model needs more memory than this computer has.",
  everyone: "Only a model from Tovrel's list can be shared with everyone.",
  slug: "The address after my/ uses lowercase letters, digits and underscores, and starts with a letter.",
  contextSize: "Context size is a whole number from 1,024 to 1,000,000.",
  concurrency: "Requests at once is a whole number from 1 to 64.",
});

export function defaultDraft() {
  return {
    source: "inside",
    modelKey: "",
    everyone: false,
    slug: "",
    contextSize: DEFAULT_CONTEXT_SIZE,
    maxConcurrency: 1,
    baseURL: DEFAULT_BASE_URL,
    backendModel: "",
    backendCredential: "",
    removeBackendCredential: false,
    acknowledged: false,
  };
}

function text(value) {
  return typeof value === "string" ? value : "";
}

function trimmed(value) {
  return text(value).trim();
}

// The one service of the saved settings the page uses, or null.
export function savedService(config) {
  const services = config && Array.isArray(config.services) ? config.services : [];
  const first = services[0];
  return first && typeof first === "object" ? first : null;
}

function rowsOf(models) {
  return Array.isArray(models) ? models : [];
}

function rowByKey(models, key) {
  return rowsOf(models).find((row) => row && row.key === key) || null;
}

function firstPick(models) {
  const rows = rowsOf(models);
  return (
    rows.find((row) => row.recommended) ||
    rows.find((row) => row.listed && row.fit !== "no") ||
    rows.find((row) => !row.listed) ||
    null
  );
}

function positiveOr(value, fallback) {
  return typeof value === "number" && value > 0 ? value : fallback;
}

export function draftFromConfig(config, models) {
  const draft = defaultDraft();
  const service = savedService(config);
  if (!service) {
    const pick = firstPick(models);
    if (pick) {
      draft.modelKey = text(pick.key);
      draft.slug = text(pick.personal_slug);
    }
    return draft;
  }
  draft.contextSize = positiveOr(service.context_size, DEFAULT_CONTEXT_SIZE);
  draft.maxConcurrency = positiveOr(service.max_concurrency, 1);
  const source = service.source && typeof service.source === "object" ? service.source : {};
  if (source.type === "connected_endpoint") {
    draft.source = "server";
    draft.baseURL = text(source.base_url) || DEFAULT_BASE_URL;
    draft.backendModel = text(source.backend_model);
    draft.slug = text(service.personal_slug);
    draft.acknowledged = service.unshielded_acknowledged === true;
    return draft;
  }
  draft.modelKey = text(source.model_key);
  draft.everyone = service.share_mode === "network_free";
  draft.slug = text(service.personal_slug) || text(rowByKey(models, draft.modelKey)?.personal_slug);
  return draft;
}

// The model row the draft has chosen, or null.
export function chosenRow(draft, models) {
  return rowByKey(models, draft.modelKey);
}

export function choiceListed(draft, models) {
  return draft.source === "inside" && !!chosenRow(draft, models)?.listed;
}

export function everyoneApplies(draft, models) {
  return draft.source === "inside" && !!draft.everyone && choiceListed(draft, models);
}

// The address apps use for the model the draft would share.
export function draftAddress(draft, models) {
  if (everyoneApplies(draft, models)) return text(draft.modelKey);
  return "my/" + (text(draft.slug) || "…");
}

// Why "Everyone on Tovrel" cannot be chosen, or "" when it can.
export function audienceReason(draft, models) {
  if (draft.source === "server") {
    return "A server you run yourself is shared with you and your pools only: whoever controls the server can read the requests.";
  }
  if (choiceListed(draft, models)) return "";
  return "Only models from Tovrel's list can be shared with everyone.";
}

// The largest context size the form offers for a row.
export function contextSizeMax(row) {
  const max = row && typeof row.max_context_size === "number" ? row.max_context_size : 0;
  return max > 0 ? max : MAX_CONTEXT_SIZE;
}

const LOOPBACK_IPV4 = /^127\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}$/;

// Whether a typed address names an OpenAI-compatible server on this
// computer: http, a loopback host, an explicit port other than 80, no
// credentials, query or fragment, and the path /v1 (one trailing "/" allowed).
export function validServerAddress(address) {
  let url;
  try {
    url = new URL(trimmed(address));
  } catch {
    return false;
  }
  const host = url.hostname;
  const hostOk = host === "localhost" || host === "[::1]" || LOOPBACK_IPV4.test(host);
  const path = url.pathname.endsWith("/") ? url.pathname.slice(0, -1) : url.pathname;
  return (
    url.protocol === "http:" &&
    hostOk &&
    url.port !== "" &&
    url.username === "" &&
    url.password === "" &&
    url.search === "" &&
    url.hash === "" &&
    path === "/v1"
  );
}

function wholeIn(value, min, max) {
  return Number.isInteger(value) && value >= min && value <= max;
}

// The first reason the draft cannot be shared as it is, or "" when it can.
// `models` are the rows to choose from (empty for the person's own server).
export function validateDraft(draft, models) {
  const rows = rowsOf(models);
  if (draft.source === "server") {
    if (!validServerAddress(draft.baseURL)) return MESSAGES.address;
    if (trimmed(draft.backendModel) === "") return MESSAGES.serverModel;
    if (!draft.acknowledged) return MESSAGES.acknowledge;
    if (draft.removeBackendCredential && trimmed(draft.backendCredential) !== "") return MESSAGES.tokenBoth;
  } else {
    const row = chosenRow(draft, rows);
    if (text(draft.modelKey) === "" || (rows.length > 0 && !row)) return MESSAGES.model;
    if (row && row.fit === "no") return MESSAGES.memory;
    if (draft.everyone && row && !row.listed) return MESSAGES.everyone;
  }
  const slugChecked = !(draft.source === "inside" && draft.everyone);
  if (slugChecked && !validSlug(trimmed(draft.slug))) return MESSAGES.slug;
  if (!wholeIn(draft.contextSize, MIN_CONTEXT_SIZE, MAX_CONTEXT_SIZE)) return MESSAGES.contextSize;
  if (!wholeIn(draft.maxConcurrency, 1, MAX_CONCURRENCY)) return MESSAGES.concurrency;
  return "";
}

// Whether the saved settings hold a token for the address in the draft.
export function tokenSavedFor(config, draft) {
  const source = savedService(config)?.source;
  return !!source && text(source.credential_ref) !== "" && text(source.base_url) === trimmed(draft.baseURL);
}

// The saved token reference the draft keeps, else "".
export function keptCredentialRef(config, draft) {
  const source = savedService(config)?.source;
  if (draft.removeBackendCredential || !source || source.type !== "connected_endpoint") return "";
  return tokenSavedFor(config, draft) ? text(source.credential_ref) : "";
}
