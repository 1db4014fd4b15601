#!/usr/bin/env python3
"""The back-end's embedded texts against the front-end's tables: `vokra-core-tool translate`
gives, for every key of every table present in app/ui/i18n, exactly the table's text (so no key
falls back to English), and the language code is matched exactly (an unknown or differently
written code gets English)."""
import json
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
I18N = os.path.join(ROOT, "app", "ui", "i18n")
TOOL = os.path.join(os.environ.get("VOKRA_BIN", os.path.join(ROOT, "build", "bin")), "vokra-core-tool")
failures = []


def translate(lang, *keys):
    run = subprocess.run([TOOL, "translate", lang, *keys], capture_output=True, text=True, check=False)
    if run.returncode != 0:
        return None
    return run.stdout.split("\n")[:-1]


def load(code):
    with open(os.path.join(I18N, code + ".json"), encoding="utf-8") as f:
        return json.load(f)


# Exact texts the back end shows itself; German's once its table is there.
en = load("en")
cases = [("es-ES", "tray_quit", "Salir"), ("pt", "tray_quit", "Quit"), ("EN", "tray_quit", "Quit"),
         ("xx", "tray_unread", "%1$d unread")]
if os.path.exists(os.path.join(I18N, "de.json")):
    cases.append(("de", "call_missed_plain", "Verpasster Anruf"))
for lang, key, want in cases:
    got = translate(lang, key)
    if got != [want]:
        failures.append("translate %s %s: %r, want %r" % (lang, key, got, want))

if translate("en", "no_such_key") is not None:
    failures.append("translate en no_such_key: a text for a key no table has")

# Every key of every present table, in one run per language.
with open(os.path.join(ROOT, "app", "ui", "src", "i18n.svelte.js"), encoding="utf-8") as f:
    codes = re.findall(r'^\s*\["([A-Za-z-]+)", "[^"]*", "[^"]*"\],$', f.read(), re.M)
present = [c for c in codes if os.path.exists(os.path.join(I18N, c + ".json"))]
keys = list(en)
for code in present:
    table = load(code)
    got = translate(code, *keys)
    if got is None or len(got) != len(keys):
        failures.append("%s: translate gave %s lines for %d keys" % (code, None if got is None else len(got), len(keys)))
        continue
    for key, text in zip(keys, got):
        if text != table.get(key):
            failures.append("%s %s: back end %r, table %r" % (code, key, text, table.get(key)))

print("%d tables, %d keys each: %s" % (len(present), len(keys), " ".join(present)))
for f in failures[:50]:
    print("FAIL", f)
sys.exit(1 if failures else 0)
