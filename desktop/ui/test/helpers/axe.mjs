// Runs axe-core's checks of names, labels and roles on the page as it is now.
import { createRequire } from "node:module";

const axePath = createRequire(import.meta.url).resolve("axe-core/axe.min.js");

// axe waits on timers of its own, so the page's clock runs from here on.
// `skip` names rules left out.
export async function axeViolations(page, { rules, skip = [] } = {}) {
  await page.clock.resume();
  if (!(await page.evaluate(() => Boolean(window.axe)))) await page.addScriptTag({ path: axePath });
  return page.evaluate(async ([only, skip]) => {
    const options = only
      ? { runOnly: { type: "rule", values: only } }
      : { runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"] } };
    options.rules = Object.fromEntries(skip.map((id) => [id, { enabled: false }]));
    const result = await window.axe.run(document, options);
    return result.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(" ")).slice(0, 4), help: v.help }));
  }, [rules ?? null, skip]);
}
