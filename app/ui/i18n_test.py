#!/usr/bin/env python3
"""The English table as the front-end and the back end embed it: keys in byte order, one-line
texts without double quotes, only %n$s and %n$d placeholders, the back end's own keys with their
texts; and every translate call and error row of src/ naming a key of the table with its exact
English text as the fallback."""
import json
import os
import re
import sys

UI = os.path.dirname(os.path.abspath(__file__))
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


with open(os.path.join(UI, "i18n", "en.json"), encoding="utf-8") as f:
    raw = f.read()
pairs = json.loads(raw, object_pairs_hook=lambda kv: kv)
keys = [k for k, _ in pairs]
table = dict(pairs)
check(len(keys) == len(table), "repeated keys")
check(keys == sorted(keys, key=lambda k: k.encode()), "keys not in byte order")
for k, v in pairs:
    check(re.fullmatch(r"[a-z0-9]+(_[a-z0-9]+)*", k) is not None, "key %r" % k)
    check('"' not in v and "\n" not in v and "\r" not in v, "text of %s" % k)
    check(re.search(r"%(?!\d\$[sd])", v) is None, "placeholder in %s: %r" % (k, v))

# The keys the back end looks up for its own texts.
BACKEND = {
    "attach": "Attach file or image",
    "call_ended_plain": "Call ended",
    "call_live_plain": "Call in progress",
    "call_missed_plain": "Missed call",
    "file_save": "Save to Downloads",
    "notif_call": "%1$s started a call",
    "notif_call_body": "Open the conversation to join",
    "notif_ring": "%1$s is calling you",
    "notif_ring_body": "Incoming call on Vokra",
    "notif_screen": "%1$s is sharing their screen",
    "notif_screen_body": "Open the conversation to watch it",
    "picker_filter_images": "Images",
    "picker_other_folder": "Another folder…",
    "picker_title_avatar": "Choose your photo",
    "screen_bar_sharing": "Sharing your screen",
    "screen_ended_plain": "Screen sharing ended",
    "tray_open": "Open Vokra",
    "tray_quit": "Quit",
    "tray_unread": "%1$d unread",
}
for k, v in BACKEND.items():
    check(table.get(k) == v, "back-end key %s: %r" % (k, table.get(k)))

call = re.compile(r'translate\(\s*"([^"]+)"\s*,\s*"([^"]*)"')
row = re.compile(r'\[\s*"(err_[a-z0-9_]+)"\s*,\s*"([^"]*)"\s*\]')
seen = 0
for root, _, files in os.walk(os.path.join(UI, "src")):
    for name in files:
        if not (name.endswith(".js") or name.endswith(".svelte")) or name.endswith(".test.js"):
            continue
        text = open(os.path.join(root, name), encoding="utf-8").read()
        for m in list(call.finditer(text)) + list(row.finditer(text)):
            seen += 1
            key, fallback = m.group(1), m.group(2)
            check(table.get(key) == fallback, "%s: %s %r, table %r" % (name, key, fallback, table.get(key)))
check(seen > 0, "no translate call found")

print("%d keys, %d calls checked" % (len(keys), seen))
for f in failures:
    print("FAIL", f)
sys.exit(1 if failures else 0)
