// HTML escaping: the one way any text from the agent, the settings or the person reaches markup,
// in element content and in quoted attribute values alike.

const replacements = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

export function escapeHtml(value) {
  return String(value ?? "").replace(/[&<>"']/g, (ch) => replacements[ch]);
}
