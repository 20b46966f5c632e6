// The page frame: written into the root once at start-up; each region is redrawn by itself later.

import { actionButton } from "../markup.js";
import { symbolImage } from "./symbol.js";

function topBar() {
  return `<header class="topbar">
  <div class="brand">${symbolImage(34, 28)}<b>Tovrel</b><span class="brand-sub">for this computer</span></div>
  <div class="topbar-right">
    <span id="status-badge"></span>
    <span id="settings-slot"></span>
    ${actionButton("Workspace", "workspace", "external", "quiet", false, 'title="Open your Tovrel workspace in the browser"')}
  </div>
</header>`;
}

export function renderFrame() {
  return `${topBar()}
<div id="notice" aria-live="polite"></div>
<section id="support-report" hidden aria-live="polite" aria-label="Error report"></section>
<section id="app-update" hidden aria-live="polite" aria-label="App update"></section>
<section id="engine-test" hidden aria-live="polite" aria-label="Engine test"></section>
<main id="content" tabindex="-1"></main>
<footer class="footer">
  <span id="foot-note"></span>
  <span class="footer-links">
    <button type="button" class="link" data-action="check-update">Check for updates</button>
    <button type="button" class="link" data-action="toggle-details" aria-expanded="false" aria-controls="details">About this computer</button>
  </span>
</footer>
<section id="details" class="details" hidden aria-label="About this computer"></section>
<section id="diagnostics" class="details" hidden aria-label="Diagnostics"></section>`;
}
