#!/usr/bin/env python3
"""The spaces registry from the outside: spaces-list, spaces-adopt and spaces-leave over a
data folder ($VOKRA_DATA) laid out here by hand, with stores built by the sqlite3 shell.

With --kill it runs the killed-save case instead: a child adopting and leaving spaces in a loop
is killed at random moments, and spaces.json must read every time.
"""
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BIN = os.environ.get("VOKRA_BIN", "build/bin")
TOOL = os.path.join(BIN, "vokra-core-tool")
EMPTY = b'{\n  "v": 1,\n  "spaces": []\n}'

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def tool(data, *args, stdin=b"", log=None):
    env = dict(os.environ, VOKRA_DATA=data)
    env.pop("VOKRA_LOG", None)
    if log:
        env["VOKRA_LOG"] = log
    return subprocess.run([TOOL, *args], input=stdin, capture_output=True, env=env)


def sql(db, text):
    subprocess.run(["sqlite3", db, text], check=True, capture_output=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


SPACE_ROW = ("CREATE TABLE meta(k TEXT PRIMARY KEY, v TEXT NOT NULL);"
             "INSERT INTO meta VALUES('space', '{\"id\":\"S0\",\"name\":\"n\",\"space_key\":\"k\","
             "\"anchor_key\":\"a\",\"created\":1}');")


def test_first_start_adopt_leave(root):
    data = os.path.join(root, "first")
    r = tool(data, "spaces-list")
    check(r.returncode == 0 and r.stdout == b"", f"first spaces-list: {r!r}")
    check(oct(os.stat(data).st_mode & 0o777) == "0o700", "data folder mode")
    check(read(os.path.join(data, "spaces.json")) == EMPTY, "empty spaces.json")
    check(os.stat(os.path.join(data, "spaces.json")).st_mode & 0o777 == 0o600, "file mode")

    r = tool(data, "spaces-adopt", "S1")
    folder = r.stdout.decode().strip()
    check(r.returncode == 0 and re.fullmatch(r"spaces/[0-9a-f]{16}", folder), f"adopt: {r!r}")
    r = tool(data, "spaces-list")
    m = re.fullmatch(rf"S1\t{folder}\t(\d+)\n", r.stdout.decode())
    check(m is not None and abs(int(m.group(1)) - time.time() * 1000) < 60000,
          f"list after adopt: {r.stdout!r}")
    r = tool(data, "spaces-adopt", "S1")
    check(r.returncode == 1 and r.stderr == b"already_member\n", f"second adopt: {r!r}")
    r = tool(data, "spaces-leave", "S1")
    check(r.returncode == 0, f"leave: {r!r}")
    check(not os.path.exists(os.path.join(data, folder)), "left folder still there")
    check(read(os.path.join(data, "spaces.json")) == EMPTY, "spaces.json after leave")
    r = tool(data, "spaces-leave", "S1")
    check(r.returncode == 1 and r.stderr == b"no_space\n", f"second leave: {r!r}")


def test_cleanup(root):
    data = os.path.join(root, "clean")
    spaces = os.path.join(data, "spaces")
    names = {k: f"{i:016x}" for i, k in enumerate(
        ["left", "space", "nodb", "nospace", "garbage", "link", "file"])}
    p = {k: os.path.join(spaces, v) for k, v in names.items()}
    write(os.path.join(p["left"], "left"), b"")
    write(os.path.join(p["left"], "vokra.db"), b"")
    os.makedirs(p["space"])
    sql(os.path.join(p["space"], "vokra.db"), SPACE_ROW)
    os.makedirs(os.path.join(p["nodb"], "files"))
    os.makedirs(p["nospace"])
    sql(os.path.join(p["nospace"], "vokra.db"),
        "CREATE TABLE meta(k TEXT PRIMARY KEY, v TEXT NOT NULL);")
    write(os.path.join(p["garbage"], "vokra.db"), b"garbage")
    outside = os.path.join(root, "outside")
    write(os.path.join(outside, "left"), b"")
    os.symlink(outside, p["link"])
    write(p["file"], b"plain")
    write(os.path.join(data, "spaces.json"), EMPTY)

    r = tool(data, "spaces-list", log="warn")
    check(r.returncode == 0 and r.stdout == b"", f"list over the fixture: {r!r}")
    left = set(os.listdir(spaces))
    check(left == {names["space"], names["garbage"], names["link"], names["file"]},
          f"kept after clean-up: {sorted(left)}")
    warnings = [l for l in r.stderr.decode().splitlines() if "warn" in l]
    check(len(warnings) == 1 and names["garbage"] in warnings[0],
          f"one warning naming the garbage store: {warnings}")
    check(os.path.islink(p["link"]) and os.path.exists(os.path.join(outside, "left")),
          "link or its target touched")


def test_legacy_core(root):
    data = os.path.join(root, "legacy")
    os.makedirs(os.path.join(data, "core"))
    sql(os.path.join(data, "core", "vokra.db"), SPACE_ROW)
    before = time.time() * 1000
    r = tool(data, "spaces-list")
    m = re.fullmatch(r"S0\tcore\t(\d+)\n", r.stdout.decode())
    check(r.returncode == 0 and m and before - 1000 <= int(m.group(1)) <= time.time() * 1000 + 1000,
          f"legacy core: {r!r}")
    check(b'"dir": "core"' in read(os.path.join(data, "spaces.json")), "core listed in file")
    check(os.path.isdir(os.path.join(data, "core")), "core kept")

    data = os.path.join(root, "legacy-pending")
    os.makedirs(os.path.join(data, "core"))
    sql(os.path.join(data, "core", "vokra.db"), "CREATE TABLE t(x);")
    r = tool(data, "spaces-list")
    check(r.returncode == 0 and r.stdout == b"pending\tcore\n", f"legacy pending: {r!r}")
    check(read(os.path.join(data, "spaces.json")) == EMPTY, "legacy pending file")

    # Once spaces.json exists, an unlisted "core" that holds "left" is deleted.
    data = os.path.join(root, "legacy-left")
    write(os.path.join(data, "spaces.json"), EMPTY)
    write(os.path.join(data, "core", "left"), b"")
    write(os.path.join(data, "core", "vokra.db"), b"")
    r = tool(data, "spaces-list")
    check(r.returncode == 0 and not os.path.exists(os.path.join(data, "core")),
          f"left core: {r!r}")


def test_file_reading(root):
    cases = [
        (b'{"v":1,"spaces":[]} x', 1, b"", b"spaces.json: trailing characters at line 1 column 21\n"),
        (b'{"v":1,"v":1,"spaces":[]}', 1, b"",
         b"spaces.json: duplicate field `v` at line 1 column 10\n"),
        (b'{"v":7,"spaces":[],"extra":[1,{"a":null}]} \n\t\r', 0, b"", b""),
    ]
    for i, (content, code, out, err) in enumerate(cases):
        data = os.path.join(root, f"file{i}")
        write(os.path.join(data, "spaces.json"), content)
        r = tool(data, "spaces-list")
        check((r.returncode, r.stdout, r.stderr) == (code, out, err), f"{content!r}: {r!r}")

    # An entry without "added" reads 0 and is written back with 0.
    data = os.path.join(root, "noadded")
    write(os.path.join(data, "spaces.json"),
          b'{"v":1,"spaces":[{"id":"A","dir":"spaces/00000000000000aa"}]}')
    r = tool(data, "spaces-list")
    check(r.stdout == b"A\tspaces/00000000000000aa\t0\n", f"no added: {r!r}")
    tool(data, "spaces-adopt", "B")
    check(b'"id": "A",\n      "dir": "spaces/00000000000000aa",\n      "added": 0\n'
          in read(os.path.join(data, "spaces.json")), "added 0 written back")

    # A folder that would lie outside the data folder is refused and never touched.
    for dir_ in ["../victim", "/tmp/victim", "spaces/../../victim", "spaces/0123"]:
        data = os.path.join(root, "escape", "data")
        victim = os.path.join(root, "escape", "victim")
        write(os.path.join(victim, "keep"), b"x")
        write(os.path.join(data, "spaces.json"),
              b'{"v":1,"spaces":[{"id":"X","dir":"' + dir_.encode() + b'"}]}')
        r = tool(data, "spaces-list")
        check(r.returncode == 1 and r.stderr == "empresa X: carpeta no válida\n".encode(),
              f"dir {dir_}: {r!r}")
        check(sorted(os.listdir(victim)) == ["keep"], f"victim touched by {dir_}")
        shutil.rmtree(os.path.join(root, "escape"))

    checks = [
        (b'{"spaces":[]}', b"missing field `v` at line 1 column 13\n"),
        (b'{"v":1,"spaces":null}', b"invalid type: null, expected a sequence at line 1 column 20\n"),
        (b'{"v":1,"spaces":[{"id":"a","dir":"core","added":1.5}]}',
         b"invalid type: floating point `1.5`, expected i64 at line 1 column 51\n"),
        (b'{"v":1,"spaces":[{"dir":"core"}]}', b"missing field `id` at line 1 column 31\n"),
        (b'{"v":1,"spaces":[[]]}',
         b"invalid length 0, expected struct SpaceEntry with 3 elements at line 1 column 19\n"),
        (b'{"v":-1,"spaces":[]}',
         b"invalid value: integer `-1`, expected u32 at line 1 column 7\n"),
        (b'3', b"invalid type: integer `3`, expected struct SpacesFile at line 1 column 1\n"),
    ]
    for content, err in checks:
        r = tool(root, "json-check", "SpacesFile", "--form", "bytes", stdin=content)
        check((r.returncode, r.stderr) == (1, err), f"json-check {content!r}: {r!r}")
    r = tool(root, "json-check", "SpacesFile", stdin=b'[2,[["a","core"]]]')
    check(r.stdout == b'{"v":2,"spaces":[{"id":"a","dir":"core","added":0}]}\n',
          f"array form: {r!r}")


def test_killed_saves(root):
    data = os.path.join(root, "killed")
    tool(data, "spaces-list")
    loop = (f'while true; do "{TOOL}" spaces-adopt "S$RANDOM" >/dev/null 2>&1; '
            f'"{TOOL}" spaces-leave "S$RANDOM" >/dev/null 2>&1; done')
    rng = random.Random(7)
    for i in range(50):
        child = subprocess.Popen(["bash", "-c", loop], env=dict(os.environ, VOKRA_DATA=data),
                                 start_new_session=True)
        time.sleep(rng.uniform(0.01, 0.15))
        os.killpg(child.pid, signal.SIGKILL)
        child.wait()
        with open(os.path.join(data, "spaces.json"), "rb") as f:
            r = subprocess.run([TOOL, "json-check", "SpacesFile", "--form", "bytes"], stdin=f,
                               capture_output=True)
        check(r.returncode == 0, f"round {i}: spaces.json does not read: {r.stderr!r}")


def main():
    root = tempfile.mkdtemp()
    try:
        if "--kill" in sys.argv:
            test_killed_saves(root)
        else:
            test_first_start_adopt_leave(root)
            test_cleanup(root)
            test_legacy_core(root)
            test_file_reading(root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if failures:
        print(f"{len(failures)} failure(s)", file=sys.stderr)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
