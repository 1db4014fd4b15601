// Whether a prompt's answer may be submitted: a typed confirmation must match exactly; an
// empty answer is accepted only when the prompt started empty.
export function promptValid(prompt, input) {
  const t = String(input ?? "").trim();
  if (prompt?.mustType) return t === prompt.mustType;
  return t !== "" || (prompt?.value ?? "") === "";
}
