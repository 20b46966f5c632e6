// The link view: a one-time code from the workspace links this computer to the person's account;
// the same view links an already linked computer again.

import { escapeHtml } from "../escape.js";
import { actionButton, iconSvg } from "../markup.js";
import { symbolImage } from "./symbol.js";

export function isRelinking(state) {
  return state.relink === true && state.snapshot?.node?.paired === true;
}

export function renderLink(state) {
  const again = isRelinking(state);
  const linking = state.busy === "pair";
  const submitDisabled = state.busy !== "" || !state.connected;
  return `<section class="hero">
  <div class="hero-art" aria-hidden="true"><span class="node">${iconSvg("computer")}</span><span class="link-line"></span>${symbolImage(46, 38)}</div>
  <h1>${again ? "Link this computer again" : "Share a model from this computer"}</h1>
  <p>${again ? "A new code replaces the link this computer has now." : "Your apps, and the people you choose, use it through Tovrel. Nothing to set up on your network."}</p>
</section>
<section class="panel link-panel">
  <ol class="steps">
    <li><span>1</span><div>
      <b>Get a code</b>
      <p>In your workspace open <b>Devices</b> and click <b>Connect a phone</b>. The same code links this app.</p>
      ${actionButton("Open workspace", "workspace", "external", "secondary")}
    </div></li>
    <li><span>2</span><div>
      <b>Type it here</b>
      <form id="pair-form">
        <input id="pairing-code" name="pairing-code" value="${escapeHtml(state.pairingCode)}" placeholder="XXXX-XXXX-XXXX" autocomplete="off" autocapitalize="characters" spellcheck="false" required maxlength="2048" aria-label="Code from your workspace">
        <button type="submit" class="button primary"${submitDisabled ? " disabled" : ""}>${iconSvg("link")}<span>${linking ? "Linking…" : "Link this computer"}</span></button>
      </form>
      <p class="hint">The code works once and for 10 minutes.</p>
      ${again ? actionButton("Cancel", "cancel-relink", "", "quiet") : ""}
    </div></li>
  </ol>
</section>`;
}

async function pair(ctx) {
  await ctx.runAction("pair", "This computer was not linked", async () => {
    const { state } = ctx;
    state.snapshot = await ctx.invoke("pair", { code: state.pairingCode.trim() });
    state.pairingCode = "";
    state.relink = false;
    await ctx.refreshModels();
    ctx.notify("success", "This computer is linked", "Choose a model and start sharing.");
  });
}

export const forms = { "pair-form": pair };

export const inputs = {
  "pairing-code": {
    whileBusy: true,
    input: (ctx, el) => {
      ctx.state.pairingCode = el.value;
    },
  },
};

export const actions = {
  relink: async (ctx) => {
    ctx.state.relink = true;
    ctx.redraw(true);
    document.getElementById("pairing-code")?.focus({ preventScroll: true });
  },
  "cancel-relink": async (ctx) => {
    ctx.state.relink = false;
    ctx.redraw(true);
  },
};
