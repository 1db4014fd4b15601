#!/usr/bin/env python3
"""store-migrate, skew and now-ms from the outside, with stores built by the sqlite3 shell.

The old stores are written here with plain SQL, so the migration is checked against the
tables an earlier version left, not against our own schema. With --lock it runs the slow
case instead: another process holding a write lock for 3 s and for 12 s.
"""
import os
import subprocess
import sys
import tempfile
import time

BIN = os.environ.get("VOKRA_BIN", "build/bin")
TOOL = os.path.join(BIN, "vokra-core-tool")

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def tool(*args, env=None):
    e = dict(os.environ)
    e.update(env or {})
    return subprocess.run([TOOL, *args], capture_output=True, env=e)


def sql(db, text):
    r = subprocess.run(["sqlite3", db, text], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"sqlite3 {text!r}: {r.stderr}")
    return r.stdout.rstrip("\n")


SCHEMA = """index events_proc
index events_state
index messages_channel
index messages_imp
index messages_ord
index messages_page
index messages_thread
table channels
table delivered
table events
table keys
table messages
table meta
table msg_fts
table msg_fts_config
table msg_fts_data
table msg_fts_docsize
table msg_fts_idx
table reads
table shared"""

MESSAGE_COLUMNS = ("rid,id,channel,person,author,ts,n,seq,thread,text,files,mentions,edited,"
                   "deleted,reactions,replies,last_reply,mine,reply_to,imp,imp_id,ord,screen,call")

OLD_MESSAGES = (
    "CREATE TABLE messages(rid INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, "
    "channel TEXT NOT NULL, person TEXT NOT NULL, author TEXT NOT NULL, ts INTEGER NOT NULL, "
    "n INTEGER, seq INTEGER NOT NULL, thread TEXT, text TEXT NOT NULL, "
    "files TEXT NOT NULL DEFAULT '[]', mentions TEXT NOT NULL DEFAULT '[]', edited INTEGER, "
    "deleted INTEGER NOT NULL DEFAULT 0, reactions TEXT NOT NULL DEFAULT '{}', "
    "replies INTEGER NOT NULL DEFAULT 0, last_reply INTEGER, mine INTEGER NOT NULL DEFAULT 0@EXTRA@);"
    "CREATE TABLE channels(id TEXT PRIMARY KEY, json TEXT NOT NULL, "
    "last_read INTEGER NOT NULL DEFAULT 0, muted INTEGER NOT NULL DEFAULT 0);"
    "INSERT INTO messages(id, channel, person, author, ts, n, seq, text) "
    "VALUES('a', 'c', 'p', 'd', 1, 7, 1, 'x'), ('b', 'c', 'p', 'd', 2, NULL, 2, 'y');"
    "INSERT INTO channels(id, json) VALUES('c', '{}');")


def old_store(tmp, name, extra_columns, wal=False):
    db = os.path.join(tmp, name)
    extra = "".join(f", {c} TEXT" for c in extra_columns)
    # Earlier versions opened their stores in WAL mode; a store the shell made has a rollback
    # journal until its first open.
    sql(db, ("PRAGMA journal_mode=WAL;" if wal else "") + OLD_MESSAGES.replace("@EXTRA@", extra))
    return db


def test_new_store(tmp):
    db = os.path.join(tmp, "new", "vokra.db")
    os.mkdir(os.path.dirname(db))
    r = tool("store-migrate", db)
    check(r.returncode == 0, f"store-migrate of a new store: {r.stderr!r}")
    check(sql(db, "SELECT type||' '||name FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%' "
                  "ORDER BY type, name") == SCHEMA, "schema of a new store")
    check(sql(db, "PRAGMA journal_mode") == "wal", "journal mode")
    check(sql(db, "SELECT group_concat(name, ',') FROM pragma_table_info('messages')")
          == MESSAGE_COLUMNS, "messages columns")
    check(sql(db, "SELECT group_concat(name, ',') FROM pragma_table_info('channels')")
          == "id,json,last_read,muted,hidden", "channels columns")

    # A second open changes neither the schema nor any row.
    sql(db, "INSERT INTO messages(id, channel, person, author, ts, n, seq, text, ord) "
            "VALUES('m', 'c', 'p', 'd', 1, 3, 1, 't', 5)")
    before = (sql(db, "PRAGMA schema_version"), sql(db, "SELECT * FROM messages"))
    r = tool("store-migrate", db)
    check(r.returncode == 0, "second store-migrate")
    after = (sql(db, "PRAGMA schema_version"), sql(db, "SELECT * FROM messages"))
    check(before == after, f"second open changed the store: {before} -> {after}")


def test_old_stores(tmp):
    # {imp}, {imp, imp_id} and {imp_id} are what an interrupted import batch can leave.
    for i, extra in enumerate([[], ["reply_to"], ["imp"], ["imp", "imp_id"], ["imp_id"],
                               ["reply_to", "imp", "imp_id", "ord"]]):
        db = old_store(tmp, f"old{i}.db", extra)
        r = tool("store-migrate", db)
        check(r.returncode == 0, f"old store {extra}: {r.stderr!r}")
        got = sql(db, "SELECT quote(ord), quote(imp), quote(imp_id) FROM messages ORDER BY rid")
        # A store that already has `ord` keeps its values: the backfill runs only when adding it.
        want_ord = "NULL" if "ord" in extra else "1000000000000007"
        check(got == f"{want_ord}|NULL|NULL\nNULL|NULL|NULL", f"old store {extra}: {got!r}")
        check(sql(db, "SELECT hidden FROM channels") == "0", f"hidden of old store {extra}")
        cols = sql(db, "SELECT group_concat(name, ',') FROM pragma_table_info('messages')")
        check(set(cols.split(",")) == set(MESSAGE_COLUMNS.split(",")),
              f"old store {extra} columns: {cols}")
        # Pages of a store made before the page index are read through it from the first open.
        check(sql(db, "SELECT sql FROM sqlite_schema WHERE name='messages_page'")
              == "CREATE INDEX messages_page ON messages(channel, thread, ord, seq)",
              f"page index of old store {extra}")


def test_unusable_paths(tmp):
    r = tool("store-migrate", os.path.join(tmp, "missing", "vokra.db"))
    check(r.returncode == 1 and b"unable to open database file" in r.stderr,
          f"missing folder: {r.returncode} {r.stderr!r}")


def test_skew_and_clock():
    cases = [("-1500", "-1500"), ("+20", "20"), (" 1", "0"), ("12ms", "0"), ("-", "0"),
             ("", "0"), ("9223372036854775808", "0"),
             ("-9223372036854775808", "-9223372036854775808")]
    for value, want in cases:
        r = tool("skew", env={"VOKRA_TEST_SKEW_MS": value})
        check(r.returncode == 0 and r.stdout == (want + "\n").encode(),
              f"skew {value!r}: {r.stdout!r}")
    env = dict(os.environ)
    env.pop("VOKRA_TEST_SKEW_MS", None)
    r = subprocess.run([TOOL, "skew"], capture_output=True, env=env)
    check(r.stdout == b"0\n", "skew without the variable")

    r = tool("now-ms", env={"VOKRA_TEST_SKEW_MS": "86400000"})
    want = int(time.time() * 1000) + 86400000
    check(r.returncode == 0 and abs(int(r.stdout) - want) <= 2000,
          f"now-ms with a day of skew: {r.stdout!r} vs {want}")


def hold_lock(db, seconds):
    """A sqlite3 process that holds BEGIN IMMEDIATE on db for `seconds`."""
    p = subprocess.Popen(["sqlite3", db], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         text=True)
    p.stdin.write("BEGIN IMMEDIATE;\nSELECT 'locked';\n")
    p.stdin.flush()
    assert p.stdout.readline().strip() == "locked"
    return p


def release(p):
    p.stdin.write("COMMIT;\n.quit\n")
    p.stdin.close()
    p.wait()


def test_lock(tmp):
    cases = [(seconds, ok, wal) for wal in (True, False) for seconds, ok in [(3, True), (12, False)]]
    for seconds, ok, wal in cases:
        db = old_store(tmp, f"locked{seconds}{wal}.db", [], wal=wal)
        p = hold_lock(db, seconds)
        start = time.monotonic()
        if ok:
            tool_proc = subprocess.Popen([TOOL, "store-migrate", db], stderr=subprocess.PIPE)
            time.sleep(seconds)
            release(p)
            _, err = tool_proc.communicate()
            elapsed = time.monotonic() - start
            check(tool_proc.returncode == 0, f"migrate after a {seconds} s lock (wal {wal}): {err!r}")
            check(sql(db, "PRAGMA journal_mode") == "wal", "journal mode after the lock")
            check(seconds - 0.5 <= elapsed <= seconds + 5, f"waited {elapsed:.1f} s")
        else:
            r = tool("store-migrate", db)
            elapsed = time.monotonic() - start
            release(p)
            check(r.returncode == 1 and b"database is locked" in r.stderr,
                  f"migrate under a {seconds} s lock (wal {wal}): {r.returncode} {r.stderr!r}")
            # The upper bound only catches a hang: a sanitized tool starting on a loaded machine takes
            # seconds before its 10 s busy wait begins.
            check(9.5 <= elapsed <= 25, f"gave up after {elapsed:.1f} s")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        if "--lock" in sys.argv:
            test_lock(tmp)
        else:
            test_new_store(tmp)
            test_old_stores(tmp)
            test_unusable_paths(tmp)
            test_skew_and_clock()
    if failures:
        print(f"{len(failures)} failure(s)", file=sys.stderr)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
