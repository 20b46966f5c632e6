// The setup view: the model panel, who may use the model and under which
// address, the advanced settings, and the start row; the start sequence that
// saves the draft (only when it changed) and starts sharing.

import { escapeHtml } from "../escape.js";
import { formatBytes } from "../format.js";
import { actionButton, iconSvg } from "../markup.js";
import { buildConfig, draftUnchanged } from "../settings/config.js";
import {
  audienceReason,
  chosenRow,
  contextSizeMax,
  draftAddress,
  draftFromConfig,
  everyoneApplies,
  keptCredentialRef,
  MAX_CONCURRENCY,
  MIN_CONTEXT_SIZE,
  validateDraft,
} from "../settings/draft.js";
import { attr, changed, fitText, formLocked, radioId, rowsFor, startNote, typed, viewMessage } from "../settings/form.js";
import { nextAddress, slugFromModelId } from "../settings/slug.js";
import { runsOnNote } from "./compute.js";
import { renderServerForm } from "./own_server.js";

const SERVER_NOTE = "For a model that LM Studio, Ollama or llama.cpp already runs on this computer.";

function sizeNote(row) {
  if (row.installed) return `<span class="model-size here">${iconSvg("check")}On this computer</span>`;
  const size = formatBytes(row.size_bytes);
  if (Number(row.downloaded_bytes) > 0) {
    return `<span class="model-size">${escapeHtml(formatBytes(row.downloaded_bytes))} of ${escapeHtml(size)} downloaded</span>`;
  }
  return `<span class="model-size">${escapeHtml(size)} to download</span>`;
}

function modelRow(state, row, locked) {
  const draft = state.draft;
  const chosen = draft.source === "inside" && row.key === draft.modelKey;
  const unusable = row.fit === "no";
  const classes = "model" + (chosen ? " selected" : "") + (unusable ? " unusable" : "");
  const note = row.listed
    ? escapeHtml((row.publisher || "") + " · " + (row.summary || ""))
    : "A model file found on this computer";
  const fit = fitText(row);
  const fitNote = fit ? `<span class="model-note ${row.fit === "no" ? "red" : "amber"}">${escapeHtml(fit)}</span>` : "";
  const tag = row.recommended ? ` <span class="tag green">Best for this computer</span>` : "";
  return (
    `<label class="${classes}" data-key="${escapeHtml(row.key)}">` +
    `<input type="radio" name="model" id="${escapeHtml(radioId("model", row.key))}" value="${escapeHtml(row.key)}"` +
    `${attr("checked", chosen)}${attr("disabled", locked || unusable)}>` +
    `<span class="model-icon${row.fit === "good" ? " green" : ""}">${iconSvg(row.listed ? "model" : "file")}</span>` +
    `<span class="model-text"><span class="model-title"><b>${escapeHtml(row.display_name)}</b>${tag}</span>` +
    `<span class="model-note">${note}</span>${fitNote}</span>` +
    sizeNote(row) +
    `</label>`
  );
}

function modelList(state, locked) {
  const models = state.models || [];
  const listed = models.filter((row) => row.listed);
  const others = models.filter((row) => !row.listed);
  let html = `<div class="models" role="radiogroup" aria-label="Model">`;
  html += listed.map((row) => modelRow(state, row, locked)).join("");
  if (state.loaded && models.length === 0) html += `<p class="empty-row">No models to show. The list could not be read.</p>`;
  html += `</div>`;
  if (others.length > 0) {
    const open = others.some((row) => row.key === state.draft.modelKey);
    html +=
      `<details class="fold" data-fold="others"${attr("open", open)}>` +
      `<summary>Other model files on this computer <span class="tag">${others.length}</span></summary>` +
      `<p class="hint">Not on Tovrel's list: they can be shared with you and your pools, not with everyone.</p>` +
      `<div class="models">${others.map((row) => modelRow(state, row, locked)).join("")}</div>` +
      `</details>`;
  }
  return html;
}

function sourceTab(source, value, icon, label, locked) {
  const active = source === value;
  return (
    `<button type="button" role="tab" id="source-${value}" class="tab${active ? " active" : ""}" data-source="${value}" ` +
    `aria-selected="${active}"${attr("disabled", locked)}>${iconSvg(icon)}<span>${label}</span></button>`
  );
}

function modelPanel(state, locked) {
  const source = state.draft.source;
  return (
    `<section class="panel choice"><div class="panel-head"><h2>Model</h2>` +
    `<div class="tabs" role="tablist" aria-label="Where the model runs">` +
    sourceTab(source, "inside", "shield", "Run inside Tovrel", locked) +
    sourceTab(source, "server", "link", "Use my own server", locked) +
    `</div></div>` +
    `<p class="section-note">${source === "server" ? SERVER_NOTE : runsOnNote(state)}</p>` +
    (source === "server" ? renderServerForm(state, locked) : modelList(state, locked)) +
    `</section>`
  );
}

function segment(value, icon, label, active, locked, reason) {
  const unavailable = value === "everyone" && reason !== "" && !active;
  const classes = [active ? "active" : "", unavailable ? "unavailable" : ""].filter(Boolean).join(" ");
  return (
    `<label${classes ? ` class="${classes}"` : ""}${unavailable ? ` title="${escapeHtml(reason)}"` : ""}>` +
    `<input type="radio" name="audience" id="audience-${value}" value="${value}"${attr("checked", active)}` +
    `${attr("disabled", locked || unavailable)}>${iconSvg(icon)}<span>${label}</span></label>`
  );
}

function audiencePanel(state, locked) {
  const { draft, models } = state;
  const everyone = everyoneApplies(draft, models);
  const reason = audienceReason(draft, models);
  const explain = everyone
    ? "Anyone with a Tovrel key can send requests to this model, and this computer answers them. Tovrel runs the model itself and does not show you their requests."
    : "Only your own API keys and the members of your pools can send requests.";
  return (
    `<section class="panel audience"><h2>Who can use it</h2>` +
    `<div class="segments" role="radiogroup" aria-label="Who can use it">` +
    segment("mine", "people", "Me and my pools", !everyone, locked, reason) +
    segment("everyone", "network", "Everyone on Tovrel", everyone, locked, reason) +
    `</div>` +
    `<p class="explain">${escapeHtml(explain + (reason ? " " + reason : ""))}</p>` +
    `<p class="address">Address for apps: <code>${escapeHtml(draftAddress(draft, models))}</code></p>` +
    `</section>`
  );
}

function advancedFold(state, locked) {
  const { draft, models } = state;
  const everyone = everyoneApplies(draft, models);
  const max = contextSizeMax(chosenRow(draft, rowsFor(draft, models)));
  return (
    `<details class="fold advanced" data-fold="advanced"><summary>Advanced settings</summary><div class="columns">` +
    `<div><label for="slug">Address</label><div class="prefixed"><span>my/</span>` +
    `<input id="slug" name="slug" type="text" value="${escapeHtml(draft.slug)}" placeholder="local" maxlength="64" ` +
    `spellcheck="false" autocomplete="off"${attr("disabled", locked || everyone)}></div>` +
    `<p class="hint">${everyone ? "A model for everyone has one public address." : "Lowercase letters, digits and underscores."}</p></div>` +
    `<div><label for="contextSize">Context size <span class="optional">tokens</span></label>` +
    `<input id="contextSize" name="contextSize" type="number" min="${MIN_CONTEXT_SIZE}" max="${max}" step="1024" ` +
    `value="${escapeHtml(draft.contextSize)}"${attr("disabled", locked)}>` +
    `<p class="hint">How much text a request may hold. More takes more memory.</p></div>` +
    `<div><label for="maxConcurrency">Requests at once</label>` +
    `<input id="maxConcurrency" name="maxConcurrency" type="number" min="1" max="${MAX_CONCURRENCY}" step="1" ` +
    `value="${escapeHtml(draft.maxConcurrency)}"${attr("disabled", locked)}>` +
    `<p class="hint">${draft.source === "server" ? "What your server can answer in parallel." : "Each takes its share of the context."}</p></div>` +
    `</div></details>`
  );
}

function startRow(state, locked) {
  const message = viewMessage(state);
  const label = state.busy === "start" ? "Starting…" : "Start sharing";
  const note = message || startNote(state.draft, state.models);
  return (
    `<div class="start-row">` +
    actionButton(label, "start", "play", "primary large", locked || message !== "") +
    `<p class="start-note${message ? " amber" : ""}">${escapeHtml(note)}</p></div>`
  );
}

// The inside of the block `setup`.
export function renderSetup(state) {
  const locked = formLocked(state);
  return modelPanel(state, locked) + audiencePanel(state, locked) + advancedFold(state, locked) + startRow(state, locked);
}

function fail(message) {
  throw message;
}

// The work of the action "start": save the draft when it differs from the
// saved settings (storing a typed token first), then start sharing.
export async function startSharing(ctx) {
  const { state, marks } = ctx;
  if (!state.config || !state.connected) fail("Wait for the app to finish starting.");
  const draft = state.draft;
  const message = validateDraft(draft, rowsFor(draft, state.models));
  if (message) fail(message);
  let ref = keptCredentialRef(state.config, draft);
  let newRef = "";
  if (!draftUnchanged(state.config, draft, ref, state.models)) {
    const token = (draft.backendCredential || "").trim();
    if (draft.source === "server" && token !== "") {
      const stored = await ctx.invoke("backend_credential_set", { value: token });
      ref = newRef = stored?.credential_ref || "";
    }
    const record = buildConfig(state.config, draft, ref, state.models);
    try {
      state.config = await ctx.invoke("config_update", { expectedRevision: state.config.revision, config: record });
    } catch (failure) {
      if (newRef) {
        try {
          await ctx.invoke("backend_credential_delete", { credentialRef: newRef });
        } catch {
          // The refusal of the save is what the person needs to read.
        }
      }
      throw failure;
    }
  }
  marks.draftEdited = false;
  state.draft = draftFromConfig(state.config, state.models);
  state.snapshot = await ctx.invoke("provider_start", {});
}

function chooseSource(ctx, target) {
  const { state, marks } = ctx;
  const draft = state.draft;
  const source = target.dataset.source === "server" ? "server" : "inside";
  draft.source = source;
  draft.backendCredential = "";
  marks.draftEdited = true;
  if (!marks.slugEdited) {
    if (source === "inside") {
      const slug = chosenRow(draft, state.models)?.personal_slug;
      if (slug) draft.slug = slug;
    } else {
      draft.slug = draft.backendModel ? slugFromModelId(draft.backendModel) : "local";
    }
  }
  ctx.redraw(false);
}

function shareEveryone(ctx) {
  if (ctx.state.busy) return;
  ctx.state.draft.everyone = true;
  ctx.marks.draftEdited = true;
  ctx.redraw(false);
  ctx.reveal(document.querySelector(".audience"));
}

function newAddress(ctx) {
  const { state, marks } = ctx;
  if (state.busy) return;
  const draft = state.draft;
  const base =
    draft.source === "server" ? slugFromModelId(draft.backendModel) : chosenRow(draft, state.models)?.personal_slug || "";
  draft.slug = nextAddress(draft.slug, base);
  marks.slugEdited = true;
  marks.draftEdited = true;
  ctx.redraw(false);
  const fold = document.querySelector('details[data-fold="advanced"]');
  if (fold) fold.open = true;
  const field = document.getElementById("slug");
  if (field) {
    field.focus({ preventScroll: true });
    field.select();
    ctx.reveal(field);
  }
}

function numberOf(el) {
  const value = Number(el.value);
  return Number.isFinite(value) ? value : 0;
}

export const actions = {
  start: (ctx) => ctx.runAction("start", "Sharing did not start", () => startSharing(ctx)),
  "share-everyone": shareEveryone,
  "new-address": newAddress,
  source: chooseSource,
};

export const inputs = {
  slug: {
    input(ctx, el) {
      ctx.state.draft.slug = el.value.trim();
      ctx.marks.slugEdited = true;
      typed(ctx);
    },
  },
  contextSize: {
    input(ctx, el) {
      ctx.state.draft.contextSize = numberOf(el);
      typed(ctx);
    },
  },
  maxConcurrency: {
    input(ctx, el) {
      ctx.state.draft.maxConcurrency = numberOf(el);
      typed(ctx);
    },
  },
  model: {
    change(ctx, el) {
      const { state, marks } = ctx;
      const draft = state.draft;
      draft.modelKey = el.value;
      const row = chosenRow(draft, state.models);
      if (!marks.slugEdited) draft.slug = row?.personal_slug || "";
      if (!row || !row.listed) draft.everyone = false;
      const max = Number(row?.max_context_size) || 0;
      if (max > 0 && draft.contextSize > max) draft.contextSize = max;
      changed(ctx);
    },
  },
  audience: {
    change(ctx, el) {
      ctx.state.draft.everyone = el.value === "everyone";
      changed(ctx);
    },
  },
};
