#!/usr/bin/python3
"""The relay client against test-relay: addresses and lists, a hello answered by a welcome over
ws and wss (a test CA of our own, through SSL_CERT_FILE), every connect failure with its exact
text and limit, the reader's handling of bad frames and closes, the writer's end on an oversized
message, WebSocket messages cut into single bytes or merged, and a host meeting a viewer."""
import hashlib
import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time

BIN = os.environ.get("VOKRA_BIN", "build/bin")
TOOL = os.path.join(BIN, "vokra-core-tool")
RELAY = os.path.join(BIN, "test-relay")
failures = []
TMP = tempfile.mkdtemp(prefix="relay-e2e-")


def check(name, got, want):
    if got != want:
        failures.append("%s:\n  got  %r\n  want %r" % (name, got, want))


def tool(*args):
    r = subprocess.run([TOOL] + list(args), capture_output=True, text=True)
    return r.returncode, r.stdout, r.stderr


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, capture_output=True)


def pub_key(pk8):
    der = subprocess.run(["openssl", "pkey", "-inform", "DER", "-in", pk8, "-pubout", "-outform", "DER"],
                         check=True, capture_output=True).stdout
    return der[-32:]


class Lines:
    """The lines of a pipe, read by a thread."""

    def __init__(self, pipe):
        self.q = queue.Queue()
        self.all = []
        threading.Thread(target=self._read, args=(pipe,), daemon=True).start()

    def _read(self, pipe):
        for line in pipe:
            self.q.put(line.rstrip("\n"))
        self.q.put(None)

    def next(self, timeout=15):
        try:
            line = self.q.get(timeout=timeout)
        except queue.Empty:
            return None
        if line is not None:
            self.all.append(line)
        return line

    def drain(self):
        while True:
            try:
                line = self.q.get_nowait()
            except queue.Empty:
                return self.all
            if line is None:
                self.q.put(None)
                return self.all
            self.all.append(line)

    def until(self, pred, timeout=15):
        end = time.time() + timeout
        while time.time() < end:
            line = self.next(max(0.01, end - time.time()))
            if line is None:
                return None
            if pred(line):
                return line
        return None


class Relay:
    def __init__(self, *args, env=None):
        self.p = subprocess.Popen([RELAY, "--key", RELAY_KEY] + list(args), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, env=env)
        self.out = Lines(self.p.stdout)
        first = json.loads(self.out.next())
        self.port, self.pin = first["port"], first["pin"]
        self.events = []

    def url(self, scheme="ws", host="127.0.0.1", pin=None):
        return "%s://%s:%d/marvoth/v1@%s" % (scheme, host, self.port, pin or self.pin)

    def cmd(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()

    def wait(self, pred, timeout=15):
        line = self.out.until(lambda l: pred(json.loads(l)), timeout)
        return json.loads(line) if line else None

    def log(self):
        time.sleep(0.2)
        return [json.loads(l) for l in self.out.drain()[1:]]

    def stop(self):
        self.p.kill()
        self.p.wait()


class Session:
    def __init__(self, *args, env=None):
        e = dict(os.environ, **(env or {}))
        self.p = subprocess.Popen([TOOL, "relay-session", "--identity", DEV_KEY] + list(args),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True, env=e)
        self.out = Lines(self.p.stdout)
        self.err = Lines(self.p.stderr)

    def cmd(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()

    def end(self, timeout=20):
        try:
            self.p.stdin.close()
        except BrokenPipeError:
            pass
        try:
            self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        time.sleep(0.1)
        return self.p.returncode


def session_failure(relay_url, *extra, env=None):
    """Runs a session that must fail: (exit code, stderr, seconds)."""
    start = time.time()
    r = subprocess.run([TOOL, "relay-session", "--identity", DEV_KEY, "--relay", relay_url] + list(extra),
                       stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       env=dict(os.environ, **(env or {})), timeout=30)
    return r.returncode, r.stderr.strip(), time.time() - start


# ---- keys and a test CA
DEV_KEY = os.path.join(TMP, "dev.pk8")
RELAY_KEY = os.path.join(TMP, "relay.pk8")
HOST_KEY = os.path.join(TMP, "host.pk8")
for k in (DEV_KEY, RELAY_KEY, HOST_KEY):
    openssl("genpkey", "-algorithm", "ed25519", "-outform", "DER", "-out", k)
CA_KEY, CA, WEB_KEY, WEB_CSR, WEB_CERT = (os.path.join(TMP, n) for n in
                                          ("ca.key", "ca.pem", "web.key", "web.csr", "web.pem"))
openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", CA_KEY,
        "-out", CA, "-subj", "/CN=Vokra test CA", "-days", "2")
openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", WEB_KEY,
        "-out", WEB_CSR, "-subj", "/CN=localhost")
ext = os.path.join(TMP, "ext.cnf")
with open(ext, "w") as f:
    f.write("subjectAltName=DNS:localhost\n")
openssl("x509", "-req", "-in", WEB_CSR, "-CA", CA, "-CAkey", CA_KEY, "-CAcreateserial", "-out", WEB_CERT,
        "-days", "2", "-extfile", ext)
DEV_PUB = pub_key(DEV_KEY)
HOST_PUB = pub_key(HOST_KEY)
RELAY_PIN = hashlib.sha256(pub_key(RELAY_KEY)).hexdigest()
NO_CA = {"SSL_CERT_FILE": os.path.join(TMP, "missing.pem"), "SSL_CERT_DIR": os.path.join(TMP, "none")}

# ---- addresses and lists
for text, want in [("wss://[::1]:9000", "secure=1 host=[::1] port=9000 path=/\n"),
                   ("wss://h:", "secure=1 host=h: port=443 path=/\n"),
                   ("http://10.0.0.1/a/b?c", "secure=0 host=10.0.0.1 port=80 path=/a/b?c\n")]:
    check("relay-url " + text, tool("relay-url", text), (0, want, ""))
check("relay-url bad", tool("relay-url", "https://h:99999"), (1, "", "dirección de cita mala: https://h:99999\n"))
D = "d" * 64
HEX = "0123456789abcdef" * 4
check("relay-list", tool("relay-list", "--default-pin", D, "ws://a/p@%s, wss://b/q;;ws://c@%s" % (HEX.upper(), HEX[1:])),
      (0, "custom ws://a/p %s\ncustom wss://b/q %s\ncustom ws://c@%s %s\n" % (HEX, D, HEX[1:], D), ""))

# ---- a viewer's hello over ws
relay = Relay()
check("pin", relay.pin, RELAY_PIN)
s = Session("--role", "viewer", "--relay", relay.url())
check("cands line", s.out.next(), 'cands {"local":[],"srflx":[],"nat":"unknown"}')
check("welcome", s.out.next(), 'answer {"t":"welcome","ip":"127.0.0.1","max_kbps":0}')
s.end()
log = relay.log()
req = next((e for e in log if e["ev"] == "ws_request"), {})
check("target", req.get("target"), "/marvoth/v1")
check("host header", req.get("host"), "127.0.0.1:%d" % relay.port)
check("no user agent", "User-Agent" in req.get("headers", []), False)
inner = next((e for e in log if e["ev"] == "inner"), {})
check("inner", (inner.get("sni"), inner.get("alpn"), inner.get("client_key")),
      ("marvoth-relay", "marvoth-relay/1", DEV_PUB.hex()))
hello = next((e for e in log if e["ev"] == "frame" and e["dir"] == "in"), {})
check("hello text", hello.get("text"),
      '{"t":"hello","role":"viewer","ver":2,"cands":{"local":[],"srflx":[],"nat":"unknown"},"allow":[],"app":"vokra/0.5.3"}')
relay.stop()

# ---- wss through a test CA
relay = Relay("--web-cert", WEB_CERT, "--web-key", WEB_KEY)
s = Session("--relay", relay.url("wss", "localhost"), env={"SSL_CERT_FILE": CA})
s.out.next()
check("wss welcome", s.out.next(), 'answer {"t":"welcome","ip":"127.0.0.1","max_kbps":0}')
s.end()
web = next((e for e in relay.log() if e["ev"] == "web_tls"), {})
check("outer sni and alpn", (web.get("sni"), web.get("alpn")), ("localhost", "http/1.1"))
code, err, _ = session_failure(relay.url("wss", "localhost"), env=NO_CA)
check("untrusted web certificate", (code, err.startswith("TLS de la web: certificate verify failed")), (1, True))
code, err, _ = session_failure(relay.url("wss", "127.0.0.1"), env={"SSL_CERT_FILE": CA})
check("name mismatch", (code, err.startswith("TLS de la web: ")), (1, True))
relay.stop()

def keepalive():
    """An idle connection: the writer's keep-alives reach the relay 20 s and 40 s after the
    inner handshake, and nothing else is sent."""
    relay = Relay()
    s = Session("--relay", relay.url())
    s.out.next()
    check("keep-alive welcome", s.out.next(), 'answer {"t":"welcome","ip":"127.0.0.1","max_kbps":0}')
    time.sleep(41)
    log = relay.log()
    inner = [e["t_ms"] for e in log if e["ev"] == "inner"][0]
    ticks = [(e["t_ms"] - inner) / 1000.0 for e in log
             if e["ev"] == "frame" and e["dir"] == "in" and e["kind"] == 3]
    check("two keep-alives", len(ticks), 2)
    for want, got in zip((20.0, 40.0), ticks):
        check("keep-alive at %d s (%.3f)" % (want, got), abs(got - want) <= 0.3, True)
    s.end()
    relay.stop()


if "--keepalive" in sys.argv:
    keepalive()
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    sys.exit(0)


# ---- connect failures, the slow ones side by side
relay = Relay()
code, err, _ = session_failure(relay.url(pin="0" * 64))
check("wrong pin", (code, err),
      (1, "el relevo no tiene la llave esperada (o no es Marvoth): el relevo no tiene la llave esperada"))
relay.stop()
slow = {}
relays = {f: Relay("--fault", f) for f in ("ecdsa-inner", "http-403", "silent-tls", "no-accept", "silent")}


def run_fault(f):
    slow[f] = session_failure(relays[f].url())


threads = [threading.Thread(target=run_fault, args=(f,)) for f in relays]
for t in threads:
    t.start()
for t in threads:
    t.join()
check("ecdsa", slow["ecdsa-inner"][:2],
      (1, "el relevo no tiene la llave esperada (o no es Marvoth): el certificado no es Ed25519"))
check("403", slow["http-403"][:2],
      (1, "conectar: WebSocket de la cita: The WebSocket handshake was declined by the remote peer"))
for f, text in [("silent-tls", "conectar: el relevo no termina el saludo"),
                ("no-accept", "conectar: 127.0.0.1:%d no contesta" % relays["no-accept"].port),
                ("silent", "conectar: la cita no contesta")]:
    check(f, slow[f][:2], (1, text))
# The limits, from the relay's side where it sees them: the WebSocket request (silent-tls) or
# the hello (silent) until the device hangs up; from the outside for the TCP step.
for f, start in [("silent-tls", lambda e: e["ev"] == "ws_request"),
                 ("silent", lambda e: e["ev"] == "frame" and e["dir"] == "in")]:
    log = relays[f].log()
    t0 = next((e["t_ms"] for e in log if start(e)), None)
    t1 = next((e["t_ms"] for e in log if e["ev"] == "closed"), None)
    check(f + " limit", t0 is not None and t1 is not None and 7800 <= t1 - t0 <= 9000, True)
check("no-accept limit", 6 <= slow["no-accept"][2] < 12, True)
for r in relays.values():
    r.stop()

# ---- the reader and the writer on a live connection
DEBUG = {"VOKRA_LOG": "zelmar_net=debug"}
relay = Relay()
s = Session("--relay", relay.url(), env=DEBUG)
s.out.next()
s.out.next()
relay.cmd('send 1 {"t":"bye"}')
relay.cmd('send 1 {"t":"error","req":7,"code":"x"}')
check("next after bad", s.out.next(), 'event {"t":"error","req":7,"code":"x"}')
check("logged", s.err.until(lambda l: 'cita: mensaje desconocido (' in l, 5) is not None, True)
s.cmd("allow a b")
s.cmd("update")
check("two sends", (s.out.next(), s.out.next()), ("sent", "sent"))
got = [relay.wait(lambda e: e.get("dir") == "in" and e.get("kind") == 1 and "hello" not in e["text"])["text"]
       for _ in range(2)]
check("in order", got, ['{"t":"allow","allow":["a","b"]}', '{"t":"update","cands":{"local":[],"srflx":[],"nat":"unknown"}}'])
s.cmd("big 65537")
check("queued", s.out.next(), "sent")
time.sleep(0.5)
s.cmd("allow c")
check("after the writer ended", s.out.next(), "send error cita cerrada")
check("nothing oversized sent", any(e.get("len", 0) > 65536 for e in relay.log()), False)
s.end()

for name, raw, text in [("kind 9", "0900000000", "cita: trama desconocida 9"),
                        ("too big", "0100010001", "cita: trama demasiado grande (65537)")]:
    s = Session("--relay", relay.url(), env=DEBUG)
    s.out.next()
    s.out.next()
    accepted = [e["s"] for e in relay.log() if e["ev"] == "accept"][-1]
    relay.cmd("raw %d %s" % (accepted, raw))
    check(name, s.err.until(lambda l: text in l, 5) is not None, True)
    s.end()

s = Session("--relay", relay.url(), env=DEBUG)
s.out.next()
s.out.next()
sid = [e["s"] for e in relay.log() if e["ev"] == "accept"][-1]
s.cmd("pause")
time.sleep(0.2)
relay.cmd('send %d {"t":"error","req":1,"code":"a"}' % sid)
relay.cmd('send %d {"t":"error","req":2,"code":"b"}' % sid)
time.sleep(0.3)
relay.cmd("close %d" % sid)
time.sleep(0.3)
s.cmd("resume")
check("queued first", (s.out.next(), s.out.next()),
      ('event {"t":"error","req":1,"code":"a"}', 'event {"t":"error","req":2,"code":"b"}'))
check("then closed", s.err.until(lambda l: "conectar: la cita se cerró" in l, 5) is not None, True)
check("close exit", s.end(), 1)
check("no log on close", [l for l in s.err.all if "cita: " in l and "cita se cerró" not in l], [])
relay.stop()

for f in ("ws-1byte", "ws-merge"):
    relay = Relay("--fault", f)
    s = Session("--relay", relay.url())
    s.out.next()
    check(f, s.out.next(), 'answer {"t":"welcome","ip":"127.0.0.1","max_kbps":0}')
    s.end()
    relay.stop()

# ---- a host meets a viewer
relay = Relay("--offline", "1")
hp = subprocess.Popen([TOOL, "relay-session", "--identity", HOST_KEY, "--relay", relay.url(), "--role", "host",
                       "--allow", hashlib.sha256(DEV_PUB).hexdigest()],
                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
hout = Lines(hp.stdout)
hout.next()
check("host welcome", hout.next(), 'answer {"t":"welcome","ip":"127.0.0.1","max_kbps":0}')
first = Session("--relay", relay.url(), "--connect", HOST_PUB.hex())
first.out.next()
first.out.next()
check("offline first time", first.out.next(), 'answer {"t":"error","req":1,"code":"offline"}')
first.end()
viewer = Session("--relay", relay.url(), "--connect", HOST_PUB.hex())
viewer.out.next()
viewer.out.next()
peer = viewer.out.next() or ""
incoming = hout.next() or ""
check("peer", peer.startswith('answer {"t":"peer","req":1,"ip":"127.0.0.1","cands":{"local":[],"srflx":[],"nat":"unknown"},"chan":1,"nonce":'), True)
check("incoming", incoming.startswith('event {"t":"incoming","viewer":"%s","ip":"127.0.0.1"' % DEV_PUB.hex()), True)
order = [e for e in relay.log() if e.get("dir") == "out" and ('"incoming"' in e.get("text", "") or '"peer"' in e.get("text", ""))]
check("incoming before peer", [('"incoming"' in e["text"]) for e in order], [True, False])
viewer.cmd("data 1 0102030405")
check("data reaches the host", hout.next(), "data 1 5")
viewer.end()
stranger = Session("--relay", relay.url(), "--connect", "ab" * 32)
stranger.out.next()
stranger.out.next()
check("unknown host", stranger.out.next(), 'answer {"t":"error","req":1,"code":"offline"}')
stranger.end()
hp.stdin.close()
hp.wait(10)
relay.stop()

relay = Relay()
hp = subprocess.Popen([TOOL, "relay-session", "--identity", HOST_KEY, "--relay", relay.url(), "--role", "host",
                       "--allow", "00" * 32], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
hout = Lines(hp.stdout)
hout.next()
hout.next()
viewer = Session("--relay", relay.url(), "--connect", HOST_PUB.hex())
viewer.out.next()
viewer.out.next()
check("not allowed", viewer.out.next(), 'answer {"t":"error","req":1,"code":"not_allowed"}')
viewer.end()
hp.stdin.close()
hp.wait(10)
relay.stop()


# ---- 64 unread events hold back channel data
relay = Relay()
s = Session("--relay", relay.url())
s.out.next()
s.out.next()
sid = [e["s"] for e in relay.log() if e["ev"] == "accept"][-1]
s.cmd("pause")
time.sleep(0.2)
for i in range(65):
    relay.cmd('send %d {"t":"error","req":%d,"code":"q"}' % (sid, i + 1))
# Channel 1, one byte, behind the 65th message: the reader is stuck on the full queue before it.
relay.cmd("raw %d 02000000090000000000000001aa" % sid)
time.sleep(1.0)
check("data held back", [l for l in s.out.drain() if l.startswith("data ")], [])
s.cmd("resume")
check("data once events are taken", s.out.until(lambda l: l.startswith("data "), 10), "data 1 1")
time.sleep(0.5)
check("every event", len([l for l in s.out.drain() if l.startswith("event ")]), 65)
s.end()
relay.stop()

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("relay e2e: all passed")
