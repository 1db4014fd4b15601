#!/usr/bin/python3
"""The media-helper glue through vokra-core-tool: where the helper is found, the one-shot list
run against a stub helper (status, output whole, standard error dropped, end of input at once),
the viewer's pipes against a stub that echoes its input among good, junk and broken lines, the
probe run against the real vokra-screen, and the share token."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

BIN = os.environ.get("VOKRA_BIN", "build/bin")
TOOL = os.path.join(BIN, "vokra-core-tool")
failures = []


def check(name, got, want):
    if got != want:
        failures.append(name)
        print("FAIL %s: got %r, want %r" % (name, got, want))


def run(args, env_extra=None, stdin=b""):
    env = dict(os.environ)
    env.update(env_extra or {})
    return subprocess.run([TOOL, *args], env=env, input=stdin, capture_output=True, timeout=20)


def stub(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)


def helper_path(t):
    nope = os.path.join(t, "nope")
    r = run(["helper-path"], {"VOKRA_SCREEN_BIN": nope})
    check("VOKRA_SCREEN_BIN as given", r.stdout.decode(), nope + "\n")
    r = run(["helper-path"], {"VOKRA_SCREEN_BIN": ""})
    check("VOKRA_SCREEN_BIN empty", r.stdout.decode(), "\n")
    # A copy of the tool in a folder of its own, so that nothing sits beside it.
    alone = os.path.join(t, "alone")
    os.mkdir(alone)
    shutil.copy(TOOL, alone)
    env = {k: v for k, v in os.environ.items() if k != "VOKRA_SCREEN_BIN"}
    copy = os.path.join(alone, "vokra-core-tool")
    r = subprocess.run([copy, "helper-path"], env=env, capture_output=True)
    system = [p for p in ("/usr/libexec/vokra/vokra-screen", "/usr/lib/vokra/vokra-screen",
                          "/usr/bin/vokra-screen") if os.path.exists(p)]
    want = system[0] if system else os.path.join(alone, "vokra-screen")
    check("none present: the one beside the executable", r.stdout.decode(), want + "\n")
    stub(os.path.join(alone, "vokra-screen"), "exit 0\n")
    r = subprocess.run([copy, "helper-path"], env=env, capture_output=True)
    check("an existing one beside wins", r.stdout.decode(),
          os.path.join(alone, "vokra-screen") + "\n")


def helper_list(t):
    marker = os.path.join(t, "eof")
    helper = os.path.join(t, "list-stub")
    # Reads its input first: with /dev/null that ends at once, and the marker says so.
    stub(helper, 'test "$1" = list || exit 9\ncat >/dev/null && echo eof > %s\n'
                 'printf \'[{"id":"s1"}]\'\necho noise >&2\nexit 3\n' % marker)
    r = run(["helper-list"], {"VOKRA_SCREEN_BIN": helper})
    check("list status and output", r.stdout.decode(), '3\n[{"id":"s1"}]')
    check("list stderr dropped", r.stderr.decode(), "")
    check("list saw end of input", os.path.exists(marker), True)
    r = run(["helper-list"], {"VOKRA_SCREEN_BIN": os.path.join(t, "missing")})
    check("missing helper fails", (r.returncode, b"ejecutar" in r.stderr), (1, True))


def helper_view(t):
    helper = os.path.join(t, "view-stub")
    got = os.path.join(t, "got")
    stub(helper, 'test "$1" = view || exit 9\ncat > %s\n'
                 "printf '{\"ev\":\"shown\"}\\r\\njunk\\n{\"ev\":\"report\"}\\n\\377\\n"
                 "{\"ev\":\"x\"}\\n'\n" % got)
    r = run(["helper-view"], {"VOKRA_SCREEN_BIN": helper}, stdin=b'{"cmd":"a"}\n{"cmd":"b"}\n')
    check("view values", r.stdout.decode().splitlines(),
          ['{"ev":"shown"}', '{"ev":"report"}', '{"ev":"closed"}'])
    check("view input reached the helper", open(got).read(), '{"cmd":"a"}\n{"cmd":"b"}\n')
    # A helper that never reads: the writer meets a closed pipe and the tool still ends.
    stub(helper, 'exec 0<&-\nprintf \'{"ev":"shown"}\\n\'\n')
    r = run(["helper-view"], {"VOKRA_SCREEN_BIN": helper}, stdin=(b"x" * 1000 + b"\n") * 300)
    check("view without a reader", (r.returncode, r.stdout.decode().splitlines()),
          (0, ['{"ev":"shown"}', '{"ev":"closed"}']))


def helper_probe():
    real = os.path.join(BIN, "vokra-screen")
    if not os.path.exists(real):
        check("vokra-screen is built", False, True)
        return
    r = run(["helper-probe"], {"VOKRA_SCREEN_BIN": real})
    status, _, out = r.stdout.decode().partition("\n")
    check("probe status", status, "0")
    value = json.loads(out.splitlines()[0]) if out.strip() else None
    check("probe answers an object", isinstance(value, dict), True)


def tokens():
    a = run(["random-token", "8"]).stdout.decode().strip()
    b = run(["random-token", "8"]).stdout.decode().strip()
    check("token form", bool(re.fullmatch(r"[0-9a-f]{16}", a)), True)
    check("tokens differ", a != b, True)
    check("empty token", run(["random-token", "0"]).stdout.decode(), "\n")


with tempfile.TemporaryDirectory() as t:
    helper_path(t)
    helper_list(t)
    helper_view(t)
helper_probe()
tokens()
sys.exit(1 if failures else 0)
