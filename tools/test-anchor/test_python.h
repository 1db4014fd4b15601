// The independent peers of the tests, as python3 scripts: an event signer (python3-nacl, the
// canonical bytes built by hand, the id by b3sum), a signed-record checker and a
// python3-spake2 joiner.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/test-anchor/json_text.h"

namespace test_anchor::testing {

// Runs `script` with /usr/bin/python3 and the given arguments; returns its standard output.
inline std::string python(const std::string& script, const std::vector<std::string>& args = {}) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("test-anchor-" + random_hex(6) + ".py");
  std::ofstream(path) << script;
  std::string cmd = "/usr/bin/python3 " + path.string();
  for (const auto& a : args) cmd += " '" + a + "'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << cmd;
  }
  std::filesystem::remove(path);
  return out;
}


inline constexpr const char* kSignEvent = R"PY(
import json, subprocess, sys, tempfile
from nacl.signing import SigningKey
seed, channel, person, seq, ts, kind, body = sys.argv[1:8]
sk = SigningKey(bytes.fromhex(seed))
author = sk.verify_key.encode().hex()
b = json.loads(body)
s = lambda x: json.dumps(x, ensure_ascii=False)
canon = '{"v":1,"channel":%s,"author":%s,"person":%s,"seq":%d,"ts":%d,"kind":%s,"body":%s,"enc":null}' % (
    s(channel), s(author), s(person), int(seq), int(ts), s(kind),
    json.dumps(b, sort_keys=True, separators=(",", ":"), ensure_ascii=False))
sig = sk.sign(canon.encode()).signature.hex()
# Members in another order than the event form's: the anchor must not care.
ev = {"sig": sig, "body": b, "kind": kind, "ts": int(ts), "seq": int(seq), "person": person,
      "author": author, "channel": channel, "v": 1}
with tempfile.NamedTemporaryFile(delete=False) as f:
    f.write(canon.encode() + sig.encode())
digest = subprocess.run(["b3sum", "--no-names", f.name], capture_output=True, text=True).stdout
print(json.dumps(ev, ensure_ascii=False))
print(digest.strip()[:32])
)PY";

inline constexpr const char* kVerifySigned = R"PY(
import json, sys
from nacl.exceptions import BadSignatureError
from nacl.signing import VerifyKey
key, prefix, path = sys.argv[1:4]
rec = json.load(open(path, encoding="utf-8"))
text = json.dumps(rec["body"], separators=(",", ":"), ensure_ascii=False)
try:
    VerifyKey(bytes.fromhex(key)).verify((prefix + text).encode(), bytes.fromhex(rec["sig"]))
    print("ok")
except BadSignatureError:
    print("bad")
)PY";

// A python3-spake2 joiner in two steps: "start" prints its message and its state; "finish"
// takes them back with the anchor's message and X, and prints both confirmation MACs.
inline constexpr const char* kJoiner = R"PY(
import base64, hashlib, hmac, sys
from spake2 import SPAKE2_A
b64 = lambda b: base64.b64encode(b).decode().rstrip("=")
if sys.argv[1] == "start":
    a = SPAKE2_A(sys.argv[2].encode(), idA=b"zelmar-pair-joiner", idB=b"zelmar-pair-host")
    msg = a.start()
    print(b64(msg))
    print(a.serialize().hex())
else:
    a = SPAKE2_A.from_serialized(bytes.fromhex(sys.argv[2]))
    peer = base64.b64decode(sys.argv[3] + "=" * (-len(sys.argv[3]) % 4))
    k = a.finish(peer)
    x = bytes.fromhex(sys.argv[4])
    print(b64(hmac.new(k, b"zelmar pair confirm joiner" + x, hashlib.sha256).digest()))
    print(b64(hmac.new(k, b"zelmar pair confirm host" + x, hashlib.sha256).digest()))
)PY";

}  // namespace test_anchor::testing
