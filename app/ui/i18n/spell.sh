#!/usr/bin/env bash
# Spell check of the translation tables with hunspell: for every table present, the texts without
# placeholders, product names, glossary terms, numbers and addresses go through
# `hunspell -d <the glossary's "spell"> -l`; every word it does not know must be in
# spell/<code>.txt (one word a line, # for comments).
#
#   spell.sh            all tables
#   spell.sh it pt-PT   only these
#
# A language whose dictionary is not installed is skipped with a message (exit 77 when nothing
# failed); under CI=true a missing dictionary fails.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
command -v node >/dev/null || { echo "spell.sh: node is missing" >&2; exit 1; }
if ! command -v hunspell >/dev/null; then
  echo "spell.sh: hunspell is not installed (scripts/install-deps)"
  [[ "${CI:-}" == true ]] && exit 1
  exit 77
fi

# Prints "<code> <dictionary>" for each table to check, the dictionary "-" when it has none.
languages() {
  node --input-type=module - "$here" "$@" <<'EOF'
import { existsSync, readFileSync } from "node:fs";
const [dir, ...only] = process.argv.slice(2);
const glossary = JSON.parse(readFileSync(`${dir}/glossary.json`, "utf8"));
const source = readFileSync(`${dir}/../src/i18n.svelte.js`, "utf8");
const codes = [...source.matchAll(/^\s*\["([A-Za-z-]+)", "[^"]*", "[^"]*"\],$/gm)].map((m) => m[1]);
for (const code of codes) {
  if (code === "en" || (only.length && !only.includes(code)) || !existsSync(`${dir}/${code}.json`)) continue;
  console.log(code, glossary[code]?.spell ?? "-");
}
EOF
}

# The words of one table left for the dictionary, one text a line.
words() {
  node --input-type=module - "$here" "$1" <<'EOF'
import { readFileSync } from "node:fs";
import { pathToFileURL } from "node:url";
const [dir, code] = process.argv.slice(2);
const { PRODUCT_NAMES } = await import(pathToFileURL(`${dir}/check.mjs`).href);
const glossary = JSON.parse(readFileSync(`${dir}/glossary.json`, "utf8"));
const table = JSON.parse(readFileSync(`${dir}/${code}.json`, "utf8"));
const lower = (s) => s.toLocaleLowerCase(code);
// A glossary term takes its whole word with it, elided article included (dell’àncora).
const terms = Object.values(glossary[code]?.terms ?? {}).flatMap((t) => [t.text, ...t.stems]);
const parts = [...new Set(terms.flatMap((s) => s.split(/[+ ]/)).map((s) => lower(s.replace(/^\*/, ""))))];
const names = PRODUCT_NAMES.map(lower);
// Placeholders, numbers, addresses, hosts and shortcuts are no words; an elided article
// (dell’, l’, qu’) is checked with the word it leans on.
const word = (token) => lower(token.replace(/^[^\p{L}\p{M}]+|[^\p{L}\p{M}]+$/gu, "")).replace(/^\p{L}{1,6}['’](?=\p{L})/u, "");
const keep = (token) => {
  if (/[%\d@#+:/_]|\p{L}\.\p{L}|^\p{L}\.$/u.test(token)) return false;
  const t = word(token);
  if (!t || names.some((n) => t.includes(n))) return false;
  return !parts.some((p) => (p.length < 3 ? t === p : t.includes(p)));
};
for (const text of Object.values(table)) {
  console.log(text.split(/\s+/).filter(keep).map((token) => token.replace(/^[^\p{L}]*\p{L}{1,6}['’](?=\p{L})/u, "")).join(" ").replaceAll("’", "'"));
}
EOF
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
missing=()
while read -r code dict; do
  if [[ "$dict" == "-" ]]; then
    echo "$code: no dictionary in the glossary; not spell-checked"
    continue
  fi
  if [[ ! -f "/usr/share/hunspell/$dict.dic" ]]; then
    echo "$code: dictionary $dict is not installed (scripts/install-deps)"
    missing+=("$code")
    continue
  fi
  allow="$here/spell/$code.txt"
  # Some dictionaries (Debian's hi_IN) do not count vowel signs and other combining marks as
  # word characters, so hunspell would check the pieces between them. A private copy of the
  # dictionary names the table's marks in WORDCHARS.
  dictpath="$dict"
  marks=$(node -e 'const t=require(process.argv[1]);console.log([...new Set(Object.values(t).join("").match(/\p{M}/gu)??[])].join(""))' "$here/$code.json")
  if [[ -n "$marks" ]]; then
    dictpath="$scratch/$dict"
    cp "/usr/share/hunspell/$dict.dic" "$dictpath.dic"
    if grep -q '^WORDCHARS' "/usr/share/hunspell/$dict.aff"; then
      sed "s/^WORDCHARS[[:space:]]*\(.*\)$/WORDCHARS \1$marks/" "/usr/share/hunspell/$dict.aff" > "$dictpath.aff"
    else
      { cat "/usr/share/hunspell/$dict.aff"; printf 'WORDCHARS %s\n' "$marks"; } > "$dictpath.aff"
    fi
  fi
  # The allow list holds each word once, whatever its case at the start of a sentence.
  unknown=$(words "$code" | hunspell -d "$dictpath" -i utf-8 -l | sed '/^$/d' | sort -u)
  allowed=$( { [[ -f "$allow" ]] && sed -e 's/#.*//' -e 's/[[:space:]]*$//' -e '/^$/d' "$allow"; true; } | sort -u)
  extra=$(printf '%s\n' "$unknown" | sed '/^$/d' | grep -vixF -f <(printf '%s\n' "$allowed" | sed '/^$/d'; echo '#') || true)
  if [[ -n "$extra" ]]; then
    echo "FAIL $code ($dict): words not in the dictionary nor in spell/$code.txt:"
    printf '  %s\n' $extra
    failed=1
  else
    echo "$code ($dict): ok"
  fi
done < <(languages "$@")

if (( failed )); then exit 1; fi
if (( ${#missing[@]} )); then
  [[ "${CI:-}" == true ]] && exit 1
  exit 77
fi
exit 0
