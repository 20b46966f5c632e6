// Failure texts as the person reads them: a command fails with one text, often "code: message";
// the page shows the message alone.

export function cleanMessage(failure) {
  let text;
  if (typeof failure === "string") text = failure;
  else if (failure instanceof Error) text = failure.message;
  else if (failure && typeof failure.message === "string") text = failure.message;
  else text = String(failure ?? "");
  return text.replace(/^Error:\s*/, "").replace(/^[a-z_]+:\s+/, "");
}
