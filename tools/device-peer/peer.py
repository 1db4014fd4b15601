#!/usr/bin/python3
"""Device `b` of a fixture space, written independently of the C++ encoders.

Usage (DIR holds fixture.json from `vokra-core-tool fixture-space DIR`):
  peer.py DIR msg CHANNEL TEXT... [--bad-tag K] [--blob ID]...   signed msg events (JSON array)
  peer.py DIR update CHANNEL JSON                                 a signed channel.update
  peer.py DIR share CHANNEL EPOCH [--key-len N]                   a signed key.share to device a
  peer.py DIR verify                   checks a's events on stdin, prints each plaintext
  peer.py DIR blob-open KEYHEX SIZE    decrypts a blob file on stdin
  peer.py DIR open-share               per key.share on stdin: channel, TAB, b's key (hex)
  peer.py DIR sign-directory [--seed HEX]  the directory body on stdin, signed by the space key
  peer.py DIR sign-avatars [--seed HEX]    the same for an avatar set
  peer.py DIR sign-endpoints [--seed HEX]  the same for a set of anchor endpoints
    (each prints {"body":<body as given>,"sig":"<hex>"}; --seed signs with another key)
"""
import base64
import json
import os
import sys
import time

import nacl.bindings as sodium
import nacl.signing
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

SEALED_BOX_INFO = b"zelmar sealed box v1"
CHUNK = 1048576


def b64(data):
    return base64.b64encode(data).decode().rstrip("=")


def unb64(text):
    text = text.rstrip("=")
    return base64.b64decode(text + "=" * (-len(text) % 4), validate=True)


def esc(s):
    out = ['"']
    for ch in s:
        code = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif code in (8, 9, 10, 12, 13):
            out.append({8: "\\b", 9: "\\t", 10: "\\n", 12: "\\f", 13: "\\r"}[code])
        elif code < 32:
            out.append("\\u%04x" % code)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def canon(v):
    """Compact JSON, object members in ascending byte order of their keys."""
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return repr(v)
    if isinstance(v, str):
        return esc(v)
    if isinstance(v, list):
        return "[" + ",".join(canon(x) for x in v) + "]"
    items = sorted(v.items(), key=lambda kv: kv[0].encode())
    return "{" + ",".join(esc(k) + ":" + canon(x) for k, x in items) + "}"


def signing_bytes(ev):
    enc = ev.get("enc")
    enc_text = "null" if enc is None else '{"epoch":%d,"ct":%s}' % (enc["epoch"], esc(enc["ct"]))
    parts = [
        '"v":%d' % ev["v"], '"channel":' + esc(ev["channel"]), '"author":' + esc(ev["author"]),
        '"person":' + esc(ev["person"]), '"seq":%d' % ev["seq"], '"ts":%d' % ev["ts"],
        '"kind":' + esc(ev["kind"]), '"body":' + canon(ev.get("body")), '"enc":' + enc_text,
    ]
    return ("{" + ",".join(parts) + "}").encode()


class Peer:
    def __init__(self, folder):
        self.folder = folder
        with open(os.path.join(folder, "fixture.json")) as f:
            self.fx = json.load(f)
        self.sk = nacl.signing.SigningKey(bytes.fromhex(self.fx["b_seed"]))
        self.author = self.sk.verify_key.encode().hex()

    def key(self, channel):
        return bytes.fromhex(self.fx["key_" + channel])

    def next_seq(self):
        path = os.path.join(self.folder, "peer_seq")
        seq = int(open(path).read()) if os.path.exists(path) else 1
        with open(path, "w") as f:
            f.write(str(seq + 1))
        return seq

    def sign(self, channel, kind, body=None, enc=None):
        ev = {"v": 1, "channel": channel, "author": self.author, "person": self.fx["b_person"],
              "seq": self.next_seq(), "ts": int(time.time() * 1000), "kind": kind, "body": body}
        if enc is not None:
            ev["enc"] = enc
        ev["sig"] = self.sk.sign(signing_bytes(ev)).signature.hex()
        return ev

    def seal_body(self, channel, plain, bad_tag=False):
        nonce = os.urandom(24)
        ad = b"vokra msg|" + channel.encode()
        ct = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(plain, ad, nonce, self.key(channel))
        sealed = bytearray(nonce + ct)
        if bad_tag:
            sealed[-1] ^= 1
        return {"epoch": 0, "ct": b64(bytes(sealed))}


def sealed_box(recipient_pk, plain, aad):
    eph_sk = os.urandom(32)
    eph_pk = sodium.crypto_scalarmult_base(eph_sk)
    shared = sodium.crypto_scalarmult(eph_sk, recipient_pk)
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=eph_pk + recipient_pk,
               info=SEALED_BOX_INFO).derive(shared)
    nonce = os.urandom(24)
    return eph_pk + nonce + sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(plain, aad, nonce, key)


def take_option(args, name, many=False):
    values, rest, i = [], [], 0
    while i < len(args):
        if args[i] == name and i + 1 < len(args):
            values.append(args[i + 1])
            i += 2
        else:
            rest.append(args[i])
            i += 1
    return (values if many else (values[-1] if values else None)), rest


def cmd_msg(peer, args):
    bad, args = take_option(args, "--bad-tag")
    blobs, args = take_option(args, "--blob", many=True)
    channel, texts = args[0], args[1:]
    files = [{"blob": b, "name": "f%d" % i, "size": 1, "mime": "application/octet-stream",
              "key": b64(os.urandom(32))} for i, b in enumerate(blobs)]
    out = []
    for k, text in enumerate(texts, start=1):
        content = {"text": text}
        if files:
            content["files"] = files
        enc = peer.seal_body(channel, json.dumps(content).encode(), bad_tag=(bad == str(k)))
        out.append(peer.sign(channel, "msg", None, enc))
    return out


def cmd_share(peer, args):
    key_len, args = take_option(args, "--key-len")
    channel, epoch = args[0], int(args[1])
    key = peer.key(channel)[: int(key_len)] if key_len else peer.key(channel)
    label = ("vokra key|%s|%d" % (channel, epoch)).encode()
    box = sealed_box(bytes.fromhex(peer.fx["a_box"]), key, label)
    return [peer.sign(channel, "key.share", {"epoch": epoch, "keys": {peer.fx["a_device"]: b64(box)}})]


def cmd_verify(peer):
    a_key = nacl.signing.VerifyKey(bytes.fromhex(peer.fx["a_device"]))
    for ev in json.load(sys.stdin):
        if ev["author"] != peer.fx["a_device"]:
            sys.exit("autor inesperado")
        a_key.verify(signing_bytes(ev), bytes.fromhex(ev["sig"]))
        sealed = unb64(ev["enc"]["ct"])
        ad = b"vokra msg|" + ev["channel"].encode()
        plain = sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(sealed[24:], ad, sealed[:24],
                                                                  peer.key(ev["channel"]))
        print(plain.decode())


def open_sealed(own_sk, own_pk, box, aad):
    eph_pk, nonce, ct = box[:32], box[32:56], box[56:]
    shared = sodium.crypto_scalarmult(own_sk, eph_pk)
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=eph_pk + own_pk,
               info=SEALED_BOX_INFO).derive(shared)
    return sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(ct, aad, nonce, key)


def cmd_open_share(peer):
    own_sk = bytes.fromhex(peer.fx["b_box_secret"])
    own_pk = bytes.fromhex(peer.fx["b_box"])
    for ev in json.load(sys.stdin):
        if ev["kind"] != "key.share":
            continue
        body = ev["body"]
        copy = body["keys"].get(peer.fx["b_device"])
        if copy is None:
            continue
        if len(copy) != 139:
            sys.exit("copia de %d caracteres" % len(copy))
        label = ("vokra key|%s|%d" % (ev["channel"], body["epoch"])).encode()
        print("%s\t%s" % (ev["channel"], open_sealed(own_sk, own_pk, unb64(copy), label).hex()))


def cmd_blob_open(key_hex, size):
    key, data, out, pos, i = bytes.fromhex(key_hex), sys.stdin.buffer.read(), bytearray(), 0, 0
    while pos < len(data):
        if len(data) - pos < 4:
            sys.exit("blob cortado")
        n = int.from_bytes(data[pos:pos + 4], "big")
        chunk = data[pos + 4:pos + 4 + n]
        if len(chunk) != n:
            sys.exit("blob cortado")
        out += sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(
            chunk[24:], b"vokra blob|%d" % i, chunk[:24], key)
        pos, i = pos + 4 + n, i + 1
    if len(out) != int(size):
        sys.exit("tamaño distinto")
    sys.stdout.buffer.write(bytes(out))


class Pairs(list):
    """A JSON object as read: its members in order, repeats kept."""


def ordered(v):
    """Compact JSON with object members in the order they came."""
    if isinstance(v, Pairs):
        return "{" + ",".join(esc(k) + ":" + ordered(x) for k, x in v) + "}"
    if isinstance(v, list):
        return "[" + ",".join(ordered(x) for x in v) + "]"
    return canon(v)


def avatars_bytes(body):
    b = dict(body)
    items = []
    for item in b.get("items", []):
        i = dict(item)
        items.append('{"person":%s,"mime":%s,"data":%s,"updated":%d}'
                     % (esc(i["person"]), esc(i["mime"]), esc(i["data"]), i["updated"]))
    return ('vokra avatars|{"space":%s,"version":%d,"items":[%s]}'
            % (esc(b["space"]), b["version"], ",".join(items))).encode()


def endpoints_bytes(body):
    b = dict(body)
    public = ",".join(esc(a) for a in b.get("public", []))
    return ('vokra endpoints|{"space":%s,"version":%d,"public":[%s]}'
            % (esc(b["space"]), b["version"], public)).encode()


def cmd_sign(folder, cmd, args):
    seed, args = take_option(args, "--seed")
    if seed is None:
        with open(os.path.join(folder, "fixture.json")) as f:
            seed = json.load(f)["space_seed"]
    text = sys.stdin.read().strip()
    body = json.loads(text, object_pairs_hook=Pairs)
    message = {"sign-directory": lambda b: ordered(b).encode(),
               "sign-avatars": avatars_bytes, "sign-endpoints": endpoints_bytes}[cmd](body)
    sig = nacl.signing.SigningKey(bytes.fromhex(seed)).sign(message).signature.hex()
    print('{"body":%s,"sig":"%s"}' % (text, sig))


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    folder, cmd, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    if cmd == "blob-open":
        return cmd_blob_open(args[0], args[1])
    if cmd in ("sign-directory", "sign-avatars", "sign-endpoints"):
        return cmd_sign(folder, cmd, args)
    peer = Peer(folder)
    if cmd == "verify":
        return cmd_verify(peer)
    if cmd == "open-share":
        return cmd_open_share(peer)
    if cmd == "msg":
        events = cmd_msg(peer, args)
    elif cmd == "update":
        events = [peer.sign(args[0], "channel.update", json.loads(args[1]))]
    elif cmd == "share":
        events = cmd_share(peer, args)
    else:
        sys.exit(__doc__)
    print(json.dumps(events))


if __name__ == "__main__":
    main()
