#!/usr/bin/python3
"""quic-serve and quic-dial against each other and against ngtcp2's own GnuTLS peers
(gtlsserver, gtlsclient): keys, exporter (checked from the keylog with python3-cryptography),
transport parameters and close frames as the other side logs them, refusals and timeouts."""
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand

TOOL = os.path.join(os.environ.get("VOKRA_BIN", "build/bin"), "vokra-core-tool")
GTLSSERVER = shutil.which("gtlsserver") or "/usr/sbin/gtlsserver"
GTLSCLIENT = shutil.which("gtlsclient") or "/usr/bin/gtlsclient"
failures = []
tmp = tempfile.mkdtemp(prefix="vokra-quic-")
procs = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def run(*args, **kw):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=30, **kw)


def path(name):
    return os.path.join(tmp, name)


def pk8(name, algo=("ed25519",)):
    run("openssl", "genpkey", "-algorithm", *algo, "-outform", "DER", "-out", path(name))
    return path(name)


def key_hex(der_key):
    pub = subprocess.run(["openssl", "pkey", "-inform", "DER", "-in", der_key, "-pubout",
                          "-outform", "DER"], capture_output=True, timeout=10).stdout
    return pub[-32:].hex()


def pem_pair(name, algo):
    key, crt = path(name + ".key"), path(name + ".crt")
    run("openssl", "genpkey", *algo, "-out", key)
    run("openssl", "req", "-new", "-x509", "-key", key, "-subj", "/CN=x", "-days", "1", "-out", crt)
    return key, crt


def pem_key_hex(key):
    pub = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"],
                         capture_output=True, timeout=10).stdout
    return pub[-32:].hex()


class Server:
    """quic-serve in the background; a thread collects its lines as they come."""

    def __init__(self, *args):
        self.p = subprocess.Popen([TOOL, "quic-serve", *args], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        procs.append(self.p)
        self.out = []
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        line = self.wait_for("ready")
        m = re.match(r"ready (\S+):(\d+) ([0-9a-f]{64})$", line or "")
        assert m, f"no ready line: {line!r}"
        self.port, self.key = int(m.group(2)), m.group(3)

    def _read(self):
        for line in self.p.stdout:
            with self.cv:
                self.out.append(line.rstrip("\n"))
                self.cv.notify_all()

    def wait_for(self, prefix, timeout=10):
        end = time.time() + timeout
        with self.cv:
            while True:
                for line in self.out:
                    if line.startswith(prefix):
                        return line
                left = end - time.time()
                if left <= 0:
                    return None
                self.cv.wait(left)

    def stop(self):
        self.p.terminate()
        self.p.wait(10)


def dial(*args, env=None, timeout=30):
    return subprocess.run([TOOL, "quic-dial", *args], capture_output=True, text=True,
                          timeout=timeout, env=env)


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def hkdf_expand_label(secret, label, context, length, algo):
    full = b"tls13 " + label
    info = struct.pack(">H", length) + bytes([len(full)]) + full + bytes([len(context)]) + context
    return HKDFExpand(algorithm=algo, length=length, info=info).derive(secret)


def exporter(secret, label, context, length=32):
    algo = hashes.SHA256() if len(secret) == 32 else hashes.SHA384()

    def h(data):
        d = hashes.Hash(algo)
        d.update(data)
        return d.finalize()

    derived = hkdf_expand_label(secret, label, h(b""), algo.digest_size, algo)
    return hkdf_expand_label(derived, b"exporter", h(context), length, algo)


a, b = pk8("a.pk8"), pk8("b.pk8")
a_key, b_key = key_hex(a), key_hex(b)

# 1. Ours against ours: keys both ways, the pairing exporter equal to the keylog's.
ctx = os.urandom(64).hex()
srv = Server("--identity", a, "--alpn", "vokra/1", "--bind", "127.0.0.1:0", "--export",
             f"vokra pair:{ctx}")
env = dict(os.environ, SSLKEYLOGFILE=path("keylog"))
r = dial("--identity", b, "--alpn", "vokra/1", "--export", f"vokra pair:{ctx}", "--close",
         "0:probe", f"127.0.0.1:{srv.port}", env=env)
check(r.returncode == 0, f"dial: {r.returncode} {r.stderr}")
check(f"peer-key {a_key}" in r.stdout.splitlines(), f"dialler's peer key: {r.stdout}")
m = re.search(r"^export ([0-9a-f]{64})$", r.stdout, re.M)
check(m is not None, f"dialler's export: {r.stdout}")
check(srv.wait_for("accepted") == f"accepted {b_key} alpn=vokra/1", f"server: {srv.out}")
check(m and srv.wait_for("export") == f"export {m.group(1)}", f"server export: {srv.out}")
check(srv.wait_for("end") == "end closed by peer: 0 (probe)", f"server end: {srv.out}")
secrets = [l.split() for l in open(path("keylog")) if l.startswith("EXPORTER_SECRET")]
check(len(secrets) == 1, "one exporter secret in the keylog")
if secrets and m:
    want = exporter(bytes.fromhex(secrets[0][2]), b"vokra pair", bytes.fromhex(ctx))
    check(want.hex() == m.group(1), "exporter differs from RFC 8446 7.5 over the keylog")

# 4. Wrong key, wrong ALPN, idle timeout, keep-alive.
r = dial("--identity", b, "--alpn", "vokra/1", "--expect", b_key, f"127.0.0.1:{srv.port}")
check(r.returncode == 1 and r.stderr.strip() == "wrong peer", f"expect: {r.returncode} {r.stderr}")
check(srv.wait_for("end closed by peer: 1") == "end closed by peer: 1 (wrong peer)",
      f"wrong peer end: {srv.out}")
r = dial("--identity", b, "--alpn", "vokra-call/1", f"127.0.0.1:{srv.port}")
check(r.returncode == 1 and r.stderr.strip() == "conectar: TLS alert 120",
      f"alpn: {r.returncode} {r.stderr}")

# An Initial of an unknown version draws a version negotiation packet offering QUIC v1.
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.settimeout(5)
dcid, scid = os.urandom(8), os.urandom(8)
pkt = bytes([0xC0]) + struct.pack(">I", 0x1a2a3a4a) + bytes([8]) + dcid + bytes([8]) + scid
sock.sendto(pkt + bytes(1200 - len(pkt)), ("127.0.0.1", srv.port))
try:
    vn, _ = sock.recvfrom(2048)
    check(vn[0] & 0xC0 == 0xC0, f"version negotiation first byte {vn[0]:#x}")
    check(vn[1:5] == b"\0\0\0\0", "version negotiation version field")
    at = 5 + 1 + vn[5]
    at += 1 + vn[at]
    versions = [struct.unpack(">I", vn[i:i + 4])[0] for i in range(at, len(vn), 4)]
    check(1 in versions, f"versions offered: {versions}")
except socket.timeout:
    check(False, "no version negotiation packet")
sock.close()
srv.stop()
srv = Server("--identity", a, "--alpn", "vokra/1", "--idle", "30")
start = time.time()
r = dial("--identity", b, "--alpn", "vokra/1", "--idle", "1", f"127.0.0.1:{srv.port}")
took = time.time() - start
check(r.returncode == 0 and "end timed out" in r.stdout, f"idle: {r.stdout} {r.stderr}")
check(1.0 <= took <= 2.5, f"idle close after {took:.2f} s")
start = time.time()
r = dial("--identity", b, "--alpn", "vokra/1", "--idle", "1", "--keep-alive-ms", "300",
         "--hold-ms", "3000", "--close", "0:probe", f"127.0.0.1:{srv.port}")
took = time.time() - start
check(r.returncode == 0 and "end" not in r.stdout, f"keep-alive: {r.stdout} {r.stderr}")
check(took >= 3.0, f"keep-alive connection ended after {took:.2f} s")
check(srv.wait_for("end closed by peer: 0 (probe)") is not None, f"keep-alive end: {srv.out}")
srv.stop()

# 2. Against gtlsserver: our transport parameters and close frame as it logs them.
www = path("www")
os.makedirs(www, exist_ok=True)
s_key, s_crt = pem_pair("s", ["-algorithm", "ed25519"])
port = free_port()
log = open(path("gtlsserver.log"), "w")
gs = subprocess.Popen([GTLSSERVER, "--verify-client", "-d", www, "127.0.0.1", str(port), s_key,
                       s_crt], stdout=log, stderr=subprocess.STDOUT)
procs.append(gs)
time.sleep(0.5)
r = dial("--identity", b, "--alpn", "h3", "--idle", "1.0009", "--datagram", "100", "--hold-ms",
         "300", "--close", "0:probe", f"127.0.0.1:{port}")
time.sleep(0.3)
gs.terminate()
gs.wait(10)
log.close()
check(f"peer-key {pem_key_hex(s_key)}" in r.stdout, f"gtlsserver key: {r.stdout} {r.stderr}")
check("datagram-error datagrams not supported by peer" in r.stdout, f"datagram: {r.stdout}")
text = open(path("gtlsserver.log"), errors="replace").read()
for param in ["initial_max_stream_data_bidi_local=8388608", "initial_max_data=33554432",
              "initial_max_streams_bidi=256", "initial_max_streams_uni=256",
              "max_idle_timeout=1000", "max_datagram_frame_size=65535", "grease_quic_bit=0"]:
    check(f"cry remote transport_parameters {param}\n" in text, f"gtlsserver saw no {param}")
check(re.search(r"frm rx [0-9]+ 1RTT CONNECTION_CLOSE\(0x1d\) error_code=\(unknown\)\(0x0\) "
                r"frame_type=0 reason_len=5 reason=\[probe\]", text), "gtlsserver close frame")
e_key, e_crt = pem_pair("e", ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"])
port = free_port()
gs = subprocess.Popen([GTLSSERVER, "--verify-client", "-q", "-d", www, "127.0.0.1", str(port),
                       e_key, e_crt], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
procs.append(gs)
time.sleep(0.5)
r = dial("--identity", b, "--alpn", "h3", f"127.0.0.1:{port}")
gs.terminate()
gs.wait(10)
check(r.returncode == 1 and r.stderr.strip() == "conectar: el certificado no es Ed25519",
      f"P-256 server: {r.returncode} {r.stderr}")

# 3. gtlsclient against quic-serve.
c_key, c_crt = pem_pair("c", ["-algorithm", "ed25519"])


def gtlsclient(port, *args):
    r = subprocess.run([GTLSCLIENT, *args, "--sni=zelmar", "127.0.0.1", str(port)],
                       capture_output=True, text=True, timeout=30, errors="replace")
    return r.stdout + r.stderr


srv = Server("--identity", a, "--alpn", "h3", "--limits", "call")
out = gtlsclient(srv.port, f"--key={c_key}", f"--cert={c_crt}")
for want in ["cry remote transport_parameters initial_max_streams_bidi=1\n",
             "cry remote transport_parameters initial_max_streams_uni=0\n",
             "cry remote transport_parameters initial_max_data=65536\n",
             "peer does not allow at least 3 unidirectional streams."]:
    check(want in out, f"gtlsclient against call limits: no {want!r}")
srv.stop()
srv = Server("--identity", a, "--alpn", "h3", "--limits", "open", "--close-after", "200",
             "--close", "0:bye")
out = gtlsclient(srv.port, f"--key={c_key}", f"--cert={c_crt}")
check(srv.wait_for("accepted") == f"accepted {pem_key_hex(c_key)} alpn=h3", f"open: {srv.out}")
check(re.search(r"frm rx [0-9]+ 1RTT CONNECTION_CLOSE\(0x1d\) error_code=\(unknown\)\(0x0\) "
                r"frame_type=0 reason_len=3 reason=\[bye\]", out), "gtlsclient saw no bye")
out = gtlsclient(srv.port)
check(re.search(r"CONNECTION_CLOSE\(0x1c\) error_code=CRYPTO_ERROR\(0x174\)", out),
      "no certificate: no CRYPTO_ERROR(0x174)")
check(srv.wait_for("handshake-failed") is not None, f"no certificate: {srv.out}")
srv.stop()

for p in procs:
    if p.poll() is None:
        p.kill()
shutil.rmtree(tmp, ignore_errors=True)
if failures:
    sys.exit(1)
print("ok")
