// Cleaning of a channel name typed by the user.

// One leading "#" removed, nothing else.
export const dropHash = (text) => (String(text ?? "").startsWith("#") ? String(text).slice(1) : String(text ?? ""));

// The name a new channel gets: trimmed, one leading "#" removed, trimmed again.
export const cleanChannelName = (text) => dropHash(String(text ?? "").trim()).trim();
