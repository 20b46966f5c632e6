// The form for the person's own server: its address, finding the models it
// offers, choosing one, the acknowledgement, and its saved token (kept,
// replaced or removed). A typed token lives only in the draft.

import { escapeHtml } from "../escape.js";
import { actionButton } from "../markup.js";
import { DEFAULT_BASE_URL, keptCredentialRef, tokenSavedFor } from "../settings/draft.js";
import { attr, changed, keepingFocus, typed } from "../settings/form.js";
import { slugFromModelId } from "../settings/slug.js";

const DEFAULT_HINT = "Start LM Studio, Ollama or llama.cpp with its local server on, load a model, then click Find models.";
const CHANGED_HINT = "Click Find models to see what this server offers.";

function modelOptions(state) {
  const chosen = state.draft.backendModel || "";
  const rows = Array.isArray(state.serverModels) ? state.serverModels : [];
  let html = `<option value="">Choose a model</option>`;
  if (chosen !== "" && !rows.some((row) => row.key === chosen)) {
    html += `<option value="${escapeHtml(chosen)}" selected>${escapeHtml(chosen)}</option>`;
  }
  for (const row of rows) {
    html += `<option value="${escapeHtml(row.key)}"${attr("selected", row.key === chosen)}>${escapeHtml(row.display_name)}</option>`;
  }
  return html;
}

export function renderServerForm(state, locked) {
  const draft = state.draft;
  const saved = tokenSavedFor(state.config, draft);
  const placeholder = saved ? ` placeholder="A token is saved · type a new one to replace it"` : "";
  const findLabel = state.busy === "discover" ? "Looking…" : "Find models";
  const remove = saved
    ? `<label class="check"><input type="checkbox" id="removeBackendCredential" name="removeBackendCredential"` +
      `${attr("checked", draft.removeBackendCredential)}${attr("disabled", locked)}><span>Remove the saved token</span></label>`
    : "";
  return (
    `<div class="server-form">` +
    `<label for="baseURL">Server address</label><div class="field-row">` +
    `<input id="baseURL" name="baseURL" type="url" value="${escapeHtml(draft.baseURL)}" placeholder="${DEFAULT_BASE_URL}" ` +
    `spellcheck="false" autocomplete="off"${attr("disabled", locked)}>` +
    actionButton(findLabel, "discover", "refresh", "secondary", locked, `id="find-models"`) +
    `</div>` +
    `<p class="hint" id="discovery-note">${escapeHtml(state.discovery || DEFAULT_HINT)}</p>` +
    `<label for="backendModel">Model</label>` +
    `<select id="backendModel" name="backendModel"${attr("disabled", locked)}>${modelOptions(state)}</select>` +
    `<label class="check"><input type="checkbox" id="acknowledged" name="acknowledged"` +
    `${attr("checked", draft.acknowledged)}${attr("disabled", locked)}>` +
    `<span>I know that this server, and whoever controls it, can read the requests it answers.</span></label>` +
    `<details class="fold" data-fold="token"><summary>Server token</summary>` +
    `<label for="backendCredential">Token <span class="optional">only if your server asks for one</span></label>` +
    `<input id="backendCredential" name="backendCredential" type="password" value="${escapeHtml(draft.backendCredential)}" ` +
    `autocomplete="off"${placeholder}${attr("disabled", locked)}>` +
    remove +
    `<p class="hint">Kept on this computer only and never sent to Tovrel.</p>` +
    `</details></div>`
  );
}

// Takes a model id of the server as the draft's choice; "" clears it.
export function chooseServerModel(ctx, id) {
  const { state, marks } = ctx;
  state.draft.backendModel = id;
  if (!marks.slugEdited) state.draft.slug = slugFromModelId(id);
  marks.draftEdited = true;
}

export async function findModels(ctx) {
  const { state } = ctx;
  const draft = state.draft;
  const found = await ctx.invoke("backend_models_discover", {
    baseUrl: (draft.baseURL || "").trim(),
    credentialRef: keptCredentialRef(state.config, draft),
    credentialValue: (draft.backendCredential || "").trim(),
  });
  const rows = Array.isArray(found) ? found : [];
  state.serverModels = rows;
  state.discovery = `${rows.length} model${rows.length === 1 ? "" : "s"} found.`;
  if (rows.length === 1 || (rows.length > 0 && !rows.some((row) => row.key === draft.backendModel))) {
    chooseServerModel(ctx, rows[0].key);
  }
}

export const actions = {
  discover: (ctx) =>
    keepingFocus(() => ctx.runAction("discover", "No server answered at this address", () => findModels(ctx))),
};

// A new address forgets what the old one offered, the choice, the
// acknowledgement and a removal asked for the old address's token.
function addressTyped(ctx, el) {
  const { state } = ctx;
  Object.assign(state.draft, { baseURL: el.value, backendModel: "", acknowledged: false, removeBackendCredential: false });
  state.serverModels = [];
  state.discovery = "";
  const list = document.getElementById("backendModel");
  if (list) list.innerHTML = `<option value="">Choose a model</option>`;
  for (const id of ["acknowledged", "removeBackendCredential"]) {
    const box = document.getElementById(id);
    if (box) box.checked = false;
  }
  const note = document.getElementById("discovery-note");
  if (note) note.textContent = CHANGED_HINT;
  typed(ctx);
}

export const inputs = {
  baseURL: { input: addressTyped },
  backendCredential: {
    input(ctx, el) {
      ctx.state.draft.backendCredential = el.value;
      typed(ctx);
    },
  },
  backendModel: {
    change(ctx, el) {
      chooseServerModel(ctx, el.value);
      changed(ctx);
    },
  },
  acknowledged: {
    change(ctx, el) {
      ctx.state.draft.acknowledged = el.checked;
      changed(ctx);
    },
  },
  removeBackendCredential: {
    change(ctx, el) {
      ctx.state.draft.removeBackendCredential = el.checked;
      changed(ctx);
    },
  },
};
