// Measures a full redraw of the setup view with 200 model rows in chromium
// (the model radio's change handler redraws the view synchronously, layout
// included), as the page is and with every row laid out. Prints the median,
// the fastest and the slowest of the runs (on a busy machine the fastest is
// the steadiest figure); the aim is a redraw inside one 16 ms frame.
//   node test/browser/setup_redraw.bench.mjs
import { startBrowser } from "../helpers/page.mjs";
import { installShell } from "../helpers/shell.mjs";
import { answersFor } from "../fixtures/answers.mjs";
import { rows } from "../fixtures/models.mjs";

const ROWS = 200;
const RUNS = 40;

const many = Array.from({ length: ROWS }, (_, i) => {
  const base = i % 3 === 0 ? rows.local : rows.slow;
  return { ...base, key: `${base.key}-${i}`, display_name: `${base.display_name} ${i}`, recommended: false };
});

const env = await startBrowser();
const context = await env.browser.newContext({ viewport: { width: 940, height: 780 } });
const page = await context.newPage();
await page.addInitScript(installShell, { answers: answersFor({ config: { schema_version: 2, revision: 1, services: [] }, rows: many }) });
await page.goto(env.url + "/index.html");
await page.locator(`#setup input[name=model]`).nth(ROWS - 1).waitFor({ state: "attached" });
async function measure() {
  // One untimed pass first, so that each figure is of a warm page.
  await runs(RUNS);
  const times = await runs(RUNS);
  const ms = (t) => `${t.toFixed(2)} ms`;
  return `median ${ms(times[times.length >> 1])}, fastest ${ms(times[0])}, slowest ${ms(times.at(-1))} over ${RUNS} runs`;
}
function runs(count) {
  return page.evaluate(
    ({ runs }) => {
      const out = [];
      for (let i = 0; i < runs; i++) {
        const radios = document.querySelectorAll("#setup input[name=model]:not([disabled])");
        const radio = radios[i % radios.length];
        const t0 = performance.now();
        radio.checked = true;
        radio.dispatchEvent(new Event("change", { bubbles: true }));
        void document.body.offsetHeight;
        out.push(performance.now() - t0);
      }
      return out.sort((a, b) => a - b);
    },
    { runs: count },
  );
}

const rowsDrawn = await page.locator("#setup label.model").count();
console.log(`setup view redraw, ${rowsDrawn} model rows: ${await measure()}`);
// The same with every row laid out, as without content-visibility on the rows.
await page.addStyleTag({ content: ".models > .model.far { content-visibility: visible; }" });
console.log(`  with every row laid out: ${await measure()}`);
await context.close();
await env.close();
