#!/usr/bin/python3
"""`probe` against a real test-anchor: the JSON line and the anchor's close reason, the
answers of a silent and of a closing anchor, and a port where nothing answers.

With --netns (run inside scripts/netns-test): lo also carries 100.64.0.1/32, and /etc/hosts and
/etc/resolv.conf are replaced in the namespace's own mounts, so the default port, host names,
the overlay route, a name with only an IPv6 address and a name server that never answers can be
tried without touching any real network."""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

BIN = os.environ.get("VOKRA_BIN", "build/bin")
TOOL = os.path.join(BIN, "vokra-core-tool")
ANCHOR = os.path.join(BIN, "test-anchor")
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


class Anchor:
    """test-anchor as a child; its JSON log lines are collected as they come."""

    def __init__(self, *args):
        self.state = tempfile.mkdtemp(prefix="vokra-probe-")
        self.p = subprocess.Popen([ANCHOR, "--state", self.state, *args], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        self.lines = []
        self.cv = threading.Condition()
        ready = self.p.stdout.readline()
        self.ready = json.loads(ready)
        self.port = self.ready["port"]
        self.short_id = self.ready["short_id"]
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            with self.cv:
                self.lines.append(json.loads(line))
                self.cv.notify_all()

    def wait_for(self, pred, timeout=10):
        end = time.monotonic() + timeout
        with self.cv:
            while True:
                for e in self.lines:
                    if pred(e):
                        return e
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.cv.wait(left)

    def stop(self):
        self.p.stdin.close()
        self.p.wait(timeout=10)
        shutil.rmtree(self.state, ignore_errors=True)


def probe(host):
    return subprocess.run([TOOL, "probe", host], capture_output=True, text=True, timeout=60)


def grouped(short_id):
    return "-".join(short_id[i:i + 4] for i in range(0, 16, 4))


def closed_probe(anchor):
    return anchor.wait_for(lambda e: e.get("ev") == "close" and e.get("reason") == "probe")


def loopback():
    a = Anchor()
    r = probe(f"127.0.0.1:{a.port}")
    check(r.returncode == 0, f"probe exit {r.returncode}: {r.stderr}")
    lines = r.stdout.splitlines()
    check(len(lines) == 1, f"one line: {r.stdout!r}")
    m = re.fullmatch(r'\{"addr":"127\.0\.0\.1:(\d+)","ip":"127\.0\.0\.1","route":"lan",'
                     r'"handshake_ms":(\d+),"anchor_id":"([0-9A-Z-]+)","answer":"need_pair"\}',
                     lines[0] if lines else "")
    check(m is not None, f"probe line: {r.stdout!r}")
    if m:
        check(int(m.group(1)) == a.port, "addr port")
        check(m.group(3) == grouped(a.short_id), f"anchor_id {m.group(3)} vs {a.short_id}")
    hello = a.wait_for(lambda e: e.get("ev") == "recv" and e.get("op") == "hello")
    check(hello is not None and json.loads(hello["raw"]) ==
          {"op": "hello", "proto": 1, "app": "probe", "cursor": 0, "caps": []}, f"hello {hello}")
    check(closed_probe(a) is not None, "the anchor logs close \"probe\"")
    a.stop()

    for fault, answer in (("silent-after-hello", "sin respuesta al saludo"),
                          ("close-after-hello", "cerrado")):
        a = Anchor("--fault", fault)
        r = probe(f"127.0.0.1:{a.port}")
        check(r.returncode == 0, f"{fault}: exit {r.returncode}: {r.stderr}")
        got = json.loads(r.stdout) if r.returncode == 0 else {}
        check(got.get("answer") == answer, f"{fault}: answer {got.get('answer')!r}")
        check(list(got) == ["addr", "ip", "route", "handshake_ms", "anchor_id", "answer"],
              f"{fault}: members {list(got)}")
        a.stop()

    # A socket that takes the datagrams and never answers.
    quiet = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    quiet.bind(("127.0.0.1", 0))
    start = time.monotonic()
    r = probe(f"127.0.0.1:{quiet.getsockname()[1]}")
    took = time.monotonic() - start
    quiet.close()
    check(r.returncode == 1, f"silent port: exit {r.returncode}")
    check(r.stdout == "", f"silent port: stdout {r.stdout!r}")
    check(r.stderr == "sin respuesta en 8 s (puerto cerrado, router sin reenviar o CG-NAT)\n",
          f"silent port: stderr {r.stderr!r}")
    check(took >= 7.5, f"silent port: gave up after {took:.1f} s")

    r = probe("127.0.0.1:notaport")
    check(r.returncode == 1 and r.stderr == "dirección no válida\n", f"bad port: {r.stderr!r}")


def in_namespace():
    subprocess.run(["ip", "addr", "add", "100.64.0.1/32", "dev", "lo"], check=True)
    hosts = tempfile.NamedTemporaryFile("w", suffix=".hosts", delete=False)
    hosts.write("127.0.0.1 localhost\n100.64.0.1 anchor.test\n::1 v6only.test\n")
    hosts.close()
    subprocess.run(["mount", "--bind", hosts.name, "/etc/hosts"], check=True)

    # The default port is free here, whatever runs on the machine.
    a = Anchor("--bind", "0.0.0.0", "--port", "47810")
    for host, addr, ip, route in (("100.64.0.1", "100.64.0.1:47810", "100.64.0.1", "tailscale"),
                                  (f"100.64.0.1:{a.port}", "100.64.0.1:47810", "100.64.0.1",
                                   "tailscale"),
                                  ("anchor.test", "anchor.test:47810", "100.64.0.1", "tailscale"),
                                  ("localhost", "localhost:47810", "127.0.0.1", "lan")):
        r = probe(host)
        check(r.returncode == 0, f"{host}: exit {r.returncode}: {r.stderr}")
        got = json.loads(r.stdout) if r.returncode == 0 else {}
        check((got.get("addr"), got.get("ip"), got.get("route"), got.get("answer")) ==
              (addr, ip, route, "need_pair"), f"{host}: {got}")
        check(got.get("anchor_id") == grouped(a.short_id), f"{host}: anchor_id")
    a.stop()

    r = probe("v6only.test")
    check(r.returncode == 1 and r.stderr == "el nombre no tiene dirección IPv4\n",
          f"v6only: exit {r.returncode} {r.stderr!r}")

    # A name server in the namespace that takes queries and never answers.
    dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    dns.bind(("127.0.0.1", 53))
    resolv = tempfile.NamedTemporaryFile("w", suffix=".resolv", delete=False)
    resolv.write("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n")
    resolv.close()
    subprocess.run(["mount", "--bind", resolv.name, "/etc/resolv.conf"], check=True)
    start = time.monotonic()
    r = probe("slow.test")
    took = time.monotonic() - start
    check(r.returncode == 1 and r.stderr == "el nombre no resuelve a tiempo\n",
          f"slow name: exit {r.returncode} {r.stderr!r}")
    check(4.5 <= took < 20, f"slow name: gave up after {took:.1f} s")
    dns.close()
    for f in (hosts.name, resolv.name):
        os.unlink(f)


def main():
    if "--netns" in sys.argv:
        in_namespace()
    else:
        loopback()
    if failures:
        print(f"{len(failures)} failure(s)", file=sys.stderr)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
