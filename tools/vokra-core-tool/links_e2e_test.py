#!/usr/bin/python3
"""The application's address parser against Node's URL parser, through a committed corpus that
Node wrote (app/links/testdata/url_corpus.mjs): same members, or both refuse. Then the link
check and the navigation filter on tables of texts."""
import concurrent.futures
import json
import os
import subprocess
import sys

TOOL = os.path.join(os.environ.get("VOKRA_BIN", "build/bin"), "vokra-core-tool")
CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                      "../../app/links/testdata/url_corpus.json")
failures = []


def run(command, text, *args):
    r = subprocess.run([TOOL, command, *args], input=text.encode(), capture_output=True)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def run_table(command, table):
    """Runs `command` on each text of table (text -> wanted answer), three at a time."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        answers = pool.map(lambda text: run(command, text), table)
        for (text, want), got in zip(table.items(), answers):
            check("%s %r" % (command, text[:40]), got, want)


def check(name, got, want):
    if got != want:
        failures.append("%s:\n  got  %r\n  want %r" % (name, got, want))


def url_parse_agrees_with_node():
    with open(CORPUS, encoding="utf-8") as f:
        cases = json.load(f)
    assert len(cases) >= 300, len(cases)

    code, out, err = run("url-parse", json.dumps([c["input"] for c in cases]), "--each")
    assert code == 0, err
    for case, got in zip(cases, json.loads(out)):
        check("url-parse %r" % case["input"], got, case["url"])
    # One address at a time: the members on one line, or exit 1.
    check("url-parse one", run("url-parse", cases[0]["input"]),
          (0, json.dumps(cases[0]["url"], separators=(",", ":")) + "\n", ""))
    check("url-parse refuses", run("url-parse", "example.com")[0], 1)


def link_check():
    long_path = "https://example.com/"
    exactly = long_path + "a" * (8192 - len(long_path))
    passes = {
        "  HTTPS://Example.COM  ": "https://example.com/",
        "mailto:a@b.c,d@e.f": "mailto:a@b.c,d@e.f",
        "mailto:?subject=a&body=b": "mailto:?subject=a&body=b",
        "tel:+1(555)-12.3": "tel:+1(555)-12.3",
        "\u3000https://h.example/x\u00a0": "https://h.example/x",
        exactly: exactly,
    }
    table = {text: (0, want + "\n", "") for text, want in passes.items()}
    refused = ["https://u@h.example", "https://u:p@h.example", "https://h.example/a\tb",
               "https://h.example/a\u0085b", "mailto:@b.c", "mailto:a b@c.d", "mailto:ab.c",
               "mailto:", "mailto:?", "mailto:@x",
               "tel:12345", "tel:+1 555 123", "tel:+1555abc", "file:///x", "vokra://join#a",
               "vokra-ui://localhost/index.html", "data:text/plain,x", "ftp://h.example/",
               "javascript:alert(1)", "", "   ", exactly + "a", "https:", "no address"]
    table.update({text: (1, "", "url\n") for text in refused})
    run_table("link-check", table)


def nav_allowed():
    table = {"vokra-ui://localhost/x": "allow", "VOKRA-UI://localhost/": "allow",
             "about:blank": "allow", "about:srcdoc": "refuse", "about:blank#top": "allow",
             "http://localhost/": "refuse", "https://127.0.0.1/": "refuse",
             "https://example.test/": "refuse", "file:///etc/passwd": "refuse",
             "vokra://join#a": "refuse", "not an address": "refuse"}
    run_table("nav-allowed", {text: (0, want + "\n", "") for text, want in table.items()})


url_parse_agrees_with_node()
link_check()
nav_allowed()
if failures:
    print("\n".join(failures))
    print("%d failures" % len(failures))
    sys.exit(1)
print("ok")
