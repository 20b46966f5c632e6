// Byte counts as short texts: decimal units for downloads, units of 1,024 for memory.

// Rounds halves upward (Math.round does so for the positive values used here).
function roundTo(value, decimals) {
  const scale = 10 ** decimals;
  return Math.round(value * scale) / scale;
}

export function formatBytes(count = 0, binary = false) {
  const n = Number(count) || 0;
  if (!(n > 0)) return "—";
  if (binary) {
    const g = n / 2 ** 30;
    if (g >= 1) return `${Math.round(g)} GB`;
    return `${Math.round(n / 2 ** 20)} MB`;
  }
  if (n >= 1e9) return `${roundTo(n / 1e9, 1).toFixed(1)} GB`;
  if (n >= 1e6) return `${Math.round(n / 1e6)} MB`;
  return `${Math.max(1, Math.round(n / 1e3))} kB`;
}
