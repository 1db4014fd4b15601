// The counter and AI mark of a conversation row.

// The counter text of a row, "" for none: a muted channel shows none, a direct conversation its
// unread count even when muted, a channel with mentions "@".
export function counterText(c) {
  const unread = c?.unread ?? 0;
  if (unread <= 0) return "";
  if (c.kind === "dm") return String(unread);
  if (c.muted) return "";
  return (c.mentions ?? 0) > 0 ? "@" : String(unread);
}

// What the AI reads of a channel row: null, {mode: "all", dim} or {mode: "mentions"}.
export function aiMark(c, aiMember) {
  if (c?.ai_mode === "all") return { mode: "all", dim: aiMember !== true };
  if (c?.ai_mode === "mentions") return { mode: "mentions" };
  return null;
}
