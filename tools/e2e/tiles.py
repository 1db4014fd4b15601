#!/usr/bin/python3
"""Follows a media helper's tile socket and prints one line per message it sends:
a binary message as {"tile":N,"w":W,"h":H,"len":L}, a text message as it came.

  tiles.py URL [--seconds S] [--dump DIR]
      URL is ws://HOST:PORT/PATH; stops after S seconds (default 5). With --dump each binary
      tile's picture (packed I420, W x H) is also written to DIR/<tile>-<n>.yuv, n counting
      that tile's pictures from 1, and its line gains "file" with that path.

A binary tile message is 01, the tile number, width and height (u16 each, big-endian), then
the picture; len is the length of the whole message.
"""
import base64
import json
import os
import socket
import struct
import sys
import time
import urllib.parse


def die(msg):
    print("tiles.py: " + msg, file=sys.stderr)
    sys.exit(2)


def read_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise EOFError
        out += chunk
    return out


def handshake(sock, host, port, path):
    key = base64.b64encode(os.urandom(16)).decode()
    req = (f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
    sock.sendall(req.encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1)
        if not chunk:
            die("connection closed during the handshake")
        head += chunk
    status = head.split(b"\r\n", 1)[0]
    if b" 101 " not in status + b" ":
        die("handshake refused: " + status.decode(errors="replace"))


def frames(sock):
    """(opcode, payload) of each whole message; control frames are answered or end it."""
    message, opcode = b"", None
    while True:
        b0, b1 = read_exact(sock, 2)
        op, fin = b0 & 0x0F, b0 & 0x80
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", read_exact(sock, 2))[0]
        elif n == 127:
            n = struct.unpack(">Q", read_exact(sock, 8))[0]
        mask = read_exact(sock, 4) if b1 & 0x80 else None
        data = read_exact(sock, n)
        if mask:
            data = bytes(c ^ mask[i % 4] for i, c in enumerate(data))
        if op == 8:
            return
        if op == 9:  # ping: a masked pong with the same data
            m = os.urandom(4)
            sock.sendall(bytes([0x8A, 0x80 | len(data)]) + m + bytes(c ^ m[i % 4] for i, c in enumerate(data)))
            continue
        if op == 10:
            continue
        if op != 0:
            opcode, message = op, b""
        message += data
        if fin:
            yield opcode, message
            message = b""


def option(args, name):
    """The value after `name`, both taken out of args; None when absent."""
    if name not in args:
        return None
    i = args.index(name)
    if i + 1 >= len(args):
        die(name + " needs a value")
    value = args[i + 1]
    del args[i:i + 2]
    return value


def main():
    args = sys.argv[1:]
    dump = option(args, "--dump")
    if dump is not None:
        os.makedirs(dump, exist_ok=True)
    counts = {}
    seconds = 5.0
    if "--seconds" in args:
        i = args.index("--seconds")
        try:
            seconds = float(args[i + 1])
        except (IndexError, ValueError):
            die("--seconds needs a number")
        del args[i:i + 2]
    if len(args) != 1:
        die("usage: tiles.py URL [--seconds S] [--dump DIR]")
    url = urllib.parse.urlparse(args[0])
    if url.scheme != "ws" or not url.hostname or not url.port:
        die("not a ws://HOST:PORT/PATH address: " + args[0])
    end = time.monotonic() + seconds
    sock = socket.create_connection((url.hostname, url.port), timeout=seconds)
    handshake(sock, url.hostname, url.port, url.path or "/")
    try:
        for op, payload in frames(sock):
            if op == 2 and len(payload) >= 7:
                _, tile, w, h = struct.unpack(">BHHH", payload[:7])
                line = {"tile": tile, "w": w, "h": h, "len": len(payload)}
                if dump is not None:
                    counts[tile] = counts.get(tile, 0) + 1
                    line["file"] = os.path.join(dump, "%d-%d.yuv" % (tile, counts[tile]))
                    with open(line["file"], "wb") as f:
                        f.write(payload[7:])
                print(json.dumps(line), flush=True)
            elif op == 1:
                print(payload.decode(errors="replace"), flush=True)
            left = end - time.monotonic()
            if left <= 0:
                break
            sock.settimeout(left)
    except (EOFError, socket.timeout, TimeoutError):
        pass


if __name__ == "__main__":
    main()
