"""Shared helpers of the mDNS end-to-end tests: the built programs, an announcer, lan-browse,
and a private avahi-daemon. Everything here runs inside the namespace of scripts/netns-run."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

BIN = os.environ.get("VOKRA_BIN", "build/bin")
TOOL = os.path.join(BIN, "vokra-core-tool")
ANNOUNCER = os.path.join(BIN, "test-mdns")

FULL_TXT = ["--txt", "id=ABCD0123EFGH4567", "--txt", "role=anchor", "--txt", "n=Acme",
            "--txt", "priv"]
FULL_ADDRS = ["--addr", "127.0.0.1", "--addr", "127.0.0.1", "--addr", "::1", "--addr", "fe80::1"]


def announcer(*args, instance="a1", port=47810):
    return subprocess.Popen([ANNOUNCER, "announce", "--instance", instance, "--port", str(port),
                             *args])


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=10)


def browse(*args):
    """Starts lan-browse; returns the process (stdout piped, text)."""
    return subprocess.Popen([TOOL, "lan-browse", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def browse_lines(*args):
    """Runs lan-browse to its end; returns (exit code, stdout lines, stderr)."""
    p = subprocess.run([TOOL, "lan-browse", *args], capture_output=True, text=True, timeout=120)
    return p.returncode, p.stdout.splitlines(), p.stderr


AVAHI_CONF = """[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=no
[publish]
publish-workstation=no
publish-hinfo=no
publish-aaaa-on-ipv4=no
"""

AVAHI_SERVICE = """<?xml version="1.0" standalone='no'?>
<!DOCTYPE service-group SYSTEM "avahi-service.dtd">
<service-group>
  <name>anchor-avahi</name>
  <service>
    <type>_vokra._udp</type>
    <port>47810</port>
    <txt-record>id=ABCD0123EFGH4567</txt-record>
    <txt-record>role=anchor</txt-record>
    <txt-record>priv</txt-record>
  </service>
</service-group>
"""


class Avahi:
    """avahi-daemon with a static service, its folders bind-mounted over the system's ones
    (the namespace's mounts are private to it)."""

    def __init__(self, service=True):
        self.dir = tempfile.mkdtemp(prefix="avahi-")
        services = os.path.join(self.dir, "services")
        run = os.path.join(self.dir, "run")
        os.mkdir(services)
        os.mkdir(run)
        if service:
            with open(os.path.join(services, "vokra.service"), "w") as f:
                f.write(AVAHI_SERVICE)
        conf = os.path.join(self.dir, "avahi.conf")
        with open(conf, "w") as f:
            f.write(AVAHI_CONF)
        os.makedirs("/run/avahi-daemon", exist_ok=True)
        for src, dst in ((services, "/etc/avahi/services"), (run, "/run/avahi-daemon")):
            subprocess.run(["mount", "--bind", src, dst], check=True)
        self.log = open(os.path.join(self.dir, "log"), "w+")
        self.proc = subprocess.Popen(["avahi-daemon", "-f", conf, "--no-drop-root", "--no-chroot",
                                      "--no-rlimits"], stdout=self.log, stderr=self.log)
        self._wait_ready()

    def _wait_ready(self):
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            self.log.seek(0)
            text = self.log.read()
            if "successfully established" in text or ("Server startup complete" in text and
                                                       "vokra.service" not in text):
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        self.log.seek(0)
        raise RuntimeError("avahi-daemon did not come up:\n" + self.log.read())

    def close(self):
        stop(self.proc)
        self.log.close()
        for dst in ("/etc/avahi/services", "/run/avahi-daemon"):
            subprocess.run(["umount", dst], check=False)
        shutil.rmtree(self.dir, ignore_errors=True)


def parse(lines):
    return [json.loads(line) for line in lines]
