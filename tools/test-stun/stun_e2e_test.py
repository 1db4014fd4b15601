#!/usr/bin/python3
"""STUN probes and gathering against test-stun (its own encoder) and coturn's turnserver: the
mapped address of each answer kind, the retransmission times of an unanswered probe, the NAT
type from several servers, and which servers are resolved and probed at all."""
import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time

BIN = os.environ.get("VOKRA_BIN", "build/bin")
TOOL = os.path.join(BIN, "vokra-core-tool")
STUN = os.path.join(BIN, "test-stun")
failures = []


def check(name, got, want):
    if got != want:
        failures.append("%s:\n  got  %r\n  want %r" % (name, got, want))


def free_udp_port(host="127.0.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((host, 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Server:
    def __init__(self, mode, host="127.0.0.1"):
        self.p = subprocess.Popen([STUN, "--listen", "%s:0" % host, "--mode", mode], stdout=subprocess.PIPE, text=True)
        self.port = json.loads(self.p.stdout.readline())["port"]
        self.addr = "%s:%d" % (host, self.port)
        self.log = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            self.log.append(json.loads(line))

    def stop(self):
        self.p.kill()
        self.p.wait()


def tool(*args):
    r = subprocess.run([TOOL] + list(args), capture_output=True, text=True, timeout=30)
    return r.stdout, r.returncode


# ---- each answer kind
bind_port = free_udp_port()
me = "127.0.0.1:%d" % bind_port
servers = {m: Server(m) for m in ("reflect", "mapped-only", "mapped-then-xor", "error", "truncated", "family2-short")}
out, rc = tool("stun-probe", "--bind", me, *[s.addr for s in servers.values()])
want = {"reflect": me, "mapped-only": me, "mapped-then-xor": me, "error": "error STUN sin respuesta",
        "truncated": "error STUN sin respuesta", "family2-short": "error STUN sin respuesta"}
check("probe lines", out, "".join("%s %s\n" % (s.addr, want[m]) for m, s in servers.items()))
for s in servers.values():
    s.stop()

# ---- an unanswered probe: four requests, 0/250/750/1500 ms apart
silent = Server("silent")
out, rc = tool("stun-probe", silent.addr)
check("silent", out, "%s error STUN sin respuesta\n" % silent.addr)
times = [e["t_ms"] for e in silent.log]
check("four requests", len(times), 4)
if len(times) == 4:
    offsets = [t - times[0] for t in times]
    check("retransmissions", all(abs(a - b) <= 40 for a, b in zip(offsets, [0, 250, 750, 1500])), True)

# ---- gathering and the NAT type
a = Server("fixed=203.0.113.5:40000", "127.0.0.1")
b = Server("fixed=203.0.113.5:40000", "127.0.0.2")
out, _ = tool("gather", a.addr, b.addr)
check("cone", out, '{"local":[],"srflx":["203.0.113.5:40000"],"nat":"cone"}\n')
c = Server("fixed=203.0.113.5:40001", "127.0.0.2")
out, _ = tool("gather", a.addr, c.addr)
got = json.loads(out)
check("symmetric", (sorted(got["srflx"]), got["nat"]), (["203.0.113.5:40000", "203.0.113.5:40001"], "symmetric"))
# On an IP of its own: of two servers on one IP only the one resolved first is probed.
quiet = Server("silent", "127.0.0.4")
out, _ = tool("gather", a.addr, quiet.addr)
check("one silent", out, '{"local":[],"srflx":["203.0.113.5:40000"],"nat":"unknown"}\n')
before = len(a.log)
out, _ = tool("gather", "--force-relay", a.addr)
check("force relay", out, '{"local":[],"srflx":[],"nat":""}\n')
time.sleep(0.2)
check("no traffic when forced", len(a.log), before)
out, _ = tool("gather")
check("empty list", out, '{"local":[],"srflx":[],"nat":"unknown"}\n')

# The first four texts only, one address per IP, IPv4 only.
d = Server("reflect", "127.0.0.3")
before = {s: len(s.log) for s in (a, b, c, d)}
out, _ = tool("gather", "bad", "nohost:x", "[::1]:%d" % a.port, "also-bad", d.addr)
check("fifth never contacted", len(d.log), before[d])
check("ipv6 not probed", len(a.log), before[a])
check("nothing answered", out, '{"local":[],"srflx":[],"nat":"unknown"}\n')
e = Server("fixed=203.0.113.9:9", "127.0.0.1")
before = {s: len(s.log) for s in (a, e)}
out, _ = tool("gather", a.addr, "localhost:%d" % e.port)
time.sleep(0.2)
check("same IP probed once", sorted([len(a.log) - before[a], len(e.log) - before[e]]), [0, 1])
check("one answer", json.loads(out)["nat"], "unknown")
e.stop()
for s in (a, b, c, d, silent, quiet):
    s.stop()

# ---- coturn
turn = shutil.which("turnserver") or ("/usr/bin/turnserver" if os.path.exists("/usr/bin/turnserver") else None)
if turn:
    sport = free_udp_port()
    t = subprocess.Popen([turn, "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls", "-L", "127.0.0.1",
                          "-p", str(sport), "--log-file=stdout", "--simple-log"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        got = ""
        for _ in range(20):
            bport = free_udp_port()
            out, _ = tool("stun-probe", "--bind", "127.0.0.1:%d" % bport, "127.0.0.1:%d" % sport)
            got = out
            if "error" not in out:
                break
            time.sleep(0.25)
        check("coturn", got, "127.0.0.1:%d 127.0.0.1:%d\n" % (sport, bport))
    finally:
        t.kill()
        t.wait()
elif os.environ.get("CI") == "true":
    failures.append("turnserver is missing (scripts/install-deps installs coturn)")
else:
    print("coturn not installed: its check is skipped")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("stun e2e: all passed")
