// The device group: sealed boxes, device keys and identities, pairing, signed events and names.
// Commands that print or take secrets exist for tests against independent implementations.
#include <sodium.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "base/crypto/key_file.h"
#include "base/crypto/pairing.h"
#include "base/crypto/sealed_box.h"
#include "base/crypto/secret.h"
#include "base/crypto/user_protector.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json/record.h"
#include "core/keys/device_keys.h"
#include "core/model/directory.h"
#include "core/model/event.h"
#include "core/model/event_sign.h"
#include "core/model/fields.h"
#include "core/model/names.h"
#include "net/identity/generate.h"
#include "net/identity/identity.h"
#include "tools/vokra-core-tool/tool.h"

namespace tool {
namespace {

// A 32-byte key given in hex on the command line, wiped when done.
base::Result<crypto::Secret> key_arg(std::string_view hex) {
  auto bytes = base::hex_decode(hex);
  if (!bytes) return base::fail(base::Error::wrap("hex", bytes.error()));
  crypto::Secret key(*bytes);
  sodium_memzero(bytes->data(), bytes->size());
  if (key.size() != 32) return base::fail(base::Error("llave de 32 bytes"));
  return key;
}

// seal BOXPUBHEX AAD: standard input sealed to the box key, raw box on standard output.
int run_seal(const Command& self, Args args) {
  if (args.size() != 2) return usage(self);
  auto pk = key_arg(args[0]);
  if (!pk) return tool::fail(pk.error());
  auto box = crypto::sealed_box_seal(pk->span32(), base::as_bytes(read_stdin()),
                                     base::as_bytes(args[1]));
  if (!box) return tool::fail(box.error());
  write_out(base::as_text(*box));
  return 0;
}

// unseal BOXSECRETHEX AAD: a raw box on standard input, its plaintext on standard output.
int run_unseal(const Command& self, Args args) {
  if (args.size() != 2) return usage(self);
  auto sk = key_arg(args[0]);
  if (!sk) return tool::fail(sk.error());
  auto plain =
      crypto::sealed_box_open(sk->span32(), base::as_bytes(read_stdin()), base::as_bytes(args[1]));
  if (!plain) return tool::fail(plain.error());
  write_out(base::as_text(plain->span()));
  return 0;
}

// identity-new: a new PKCS#8 document on standard output.
int run_identity_new(const Command& self, Args args) {
  if (!args.empty()) return usage(self);
  auto id = identity::generate_identity_pkcs8();
  if (!id) return tool::fail(id.error());
  write_out(base::as_text(id->pkcs8.span()));
  return 0;
}

// identity-cert: a PKCS#8 document on standard input, its certificate (DER) on standard output.
int run_identity_cert(const Command& self, Args args) {
  if (!args.empty()) return usage(self);
  crypto::Secret doc(base::as_bytes(read_stdin()));
  auto id = identity::identity_from_pkcs8(doc.span());
  if (!id) return tool::fail(id.error());
  write_out(base::as_text(id->cert_der));
  return 0;
}

// cert-key: a DER certificate on standard input, its Ed25519 key in hex.
int run_cert_key(const Command& self, Args args) {
  if (!args.empty()) return usage(self);
  const std::string der = read_stdin();
  auto key = identity::ed25519_key_from_cert(base::as_bytes(der));
  if (!key) return tool::fail(key.error());
  write_line(base::hex_encode(*key));
  return 0;
}

// short-id HEX: the short id of a 32-byte key and its display form.
int run_short_id(const Command& self, Args args) {
  if (args.size() != 1) return usage(self);
  auto key = base::hex_decode(args[0]);
  if (!key) return tool::fail(base::Error::wrap("hex", key.error()));
  if (key->size() != 32) return tool::fail(base::Error("llave de 32 bytes"));
  const auto id = identity::short_id(std::span<const std::uint8_t, 32>(key->data(), 32));
  write_line(id + " " + identity::format_short_id(id));
  return 0;
}

// keys DIR: registers the user's key protector, loads or creates DIR's device keys and prints
// the public halves.
int run_keys(const Command& self, Args args) {
  if (args.size() != 1) return usage(self);
  const std::filesystem::path dir(args[0]);
  crypto::set_key_protector(crypto::dpapi_key_protector());
  if (auto made = base::fs::create_private_dirs(dir); !made) return tool::fail(made.error());
  auto keys = crypto::load_or_create_device_keys(dir);
  if (!keys) return tool::fail(keys.error());
  write_line("ed25519 " + base::hex_encode(keys->signing.public_key()));
  write_line("x25519 " + base::hex_encode(keys->box_public));
  write_line("short_id " + identity::format_short_id(identity::short_id(keys->network.public_key)));
  return 0;
}

// spake2 joiner|host CODE: prints this side's message in hex, reads the peer's hex line from
// standard input and prints K in hex.
int run_spake2(const Command& self, Args args) {
  if (args.size() != 2 || (args[0] != "joiner" && args[0] != "host")) return usage(self);
  auto side = crypto::pair_spake_start(args[1], args[0] == "joiner");
  if (!side) return tool::fail(side.error());
  write_line(base::hex_encode(side->message()));
  std::string line;
  std::getline(std::cin, line);
  auto peer = base::hex_decode(line);
  if (!peer) return tool::fail(base::Error::wrap("hex", peer.error()));
  auto k = side->finish(*peer);
  if (!k) return tool::fail(base::Error::wrap("SPAKE2", k.error()));
  write_line(base::hex_encode(k->span()));
  return 0;
}

// pair-verify KHEX joiner|host XHEX MACHEX: checks a confirmation MAC.
int run_pair_verify(const Command& self, Args args) {
  if (args.size() != 4 || (args[1] != "joiner" && args[1] != "host")) return usage(self);
  auto k = key_arg(args[0]);
  if (!k) return tool::fail(k.error());
  auto x = base::hex_decode(args[2]);
  auto mac = base::hex_decode(args[3]);
  if (!x) return tool::fail(base::Error::wrap("hex", x.error()));
  if (!mac) return tool::fail(base::Error::wrap("hex", mac.error()));
  auto ok = crypto::pair_confirm_verify(k->span32(), args[1] == "joiner", *x, *mac);
  if (!ok) return tool::fail(ok.error());
  write_line("ok");
  return 0;
}

// name-hash NAME: the name hash.
int run_name_hash(const Command& self, Args args) {
  if (args.size() != 1) return usage(self);
  write_line(model::name_hash(args[0]));
  return 0;
}

// names-close A B: "true" when the names may be the same, else "false".
int run_names_close(const Command& self, Args args) {
  if (args.size() != 2) return usage(self);
  write_line(model::names_close(args[0], args[1]) ? "true" : "false");
  return 0;
}

// What event-sign reads: an event without its author, form version and signature.
struct EventInput {
  std::string channel;
  std::string person;
  std::uint64_t seq = 0;
  std::int64_t ts = 0;
  model::EventKind kind = model::EventKind::msg;
  json::Value body;
  std::optional<model::Enc> enc;

  static constexpr std::string_view kJsonName = "EventInput";
  static constexpr auto json_fields() {
    return std::tuple{
        json::required("channel", &EventInput::channel),
        json::required("person", &EventInput::person),
        json::required("seq", &EventInput::seq),
        json::required("ts", &EventInput::ts),
        json::required("kind", &EventInput::kind),
        json::defaulted("body", &EventInput::body, [] { return json::Value(); }),
        model::maybe("enc", &EventInput::enc),
    };
  }
};

base::Result<std::string> read_file(std::string_view path) {
  std::ifstream in{std::string(path), std::ios::binary};
  if (!in) return base::fail(base::Error::io("leer " + std::string(path), errno));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

base::Result<model::Event> event_from_stdin() { return model::Event::from_str(read_stdin()); }

// event-sign PKCS8FILE: an EventInput on standard input; the signed event's JSON text.
int run_event_sign(const Command& self, Args args) {
  if (args.size() != 1) return usage(self);
  auto file = read_file(args[0]);
  if (!file) return tool::fail(file.error());
  crypto::Secret doc(base::as_bytes(*file));
  sodium_memzero(file->data(), file->size());
  auto key = crypto::identity_from_pkcs8(doc.span());
  if (!key) return tool::fail(key.error());
  auto in = json::from_str<EventInput>(read_stdin());
  if (!in) return tool::fail(in.error());
  auto ev = event::sign_new(*key, std::move(in->channel), std::move(in->person), in->seq, in->ts,
                            in->kind, std::move(in->body), std::move(in->enc));
  write_line(ev.serialize());
  return 0;
}

// event-bytes: an event on standard input; its signing bytes, raw.
int run_event_bytes(const Command& self, Args args) {
  if (!args.empty()) return usage(self);
  auto ev = event_from_stdin();
  if (!ev) return tool::fail(ev.error());
  write_out(model::event_signing_bytes(*ev));
  return 0;
}

// event-id: an event on standard input; its id.
int run_event_id(const Command& self, Args args) {
  if (!args.empty()) return usage(self);
  auto ev = event_from_stdin();
  if (!ev) return tool::fail(ev.error());
  write_line(event::compute_id(*ev));
  return 0;
}

// event-verify DIRECTORYFILE: an event on standard input, checked against the directory's
// devices; prints "ok".
int run_event_verify(const Command& self, Args args) {
  if (args.size() != 1) return usage(self);
  auto text = read_file(args[0]);
  if (!text) return tool::fail(text.error());
  auto dir = model::Directory::from_str(*text);
  if (!dir) return tool::fail(dir.error());
  auto ev = event_from_stdin();
  if (!ev) return tool::fail(ev.error());
  if (auto ok = event::verify_author(*ev, *dir); !ok) return tool::fail(ok.error());
  write_line("ok");
  return 0;
}

constexpr Command kDeviceCommands[] = {
    {"keys", "DIR", run_keys},
    {"identity-new", "", run_identity_new},
    {"identity-cert", "", run_identity_cert},
    {"cert-key", "", run_cert_key},
    {"short-id", "HEX", run_short_id},
    {"seal", "BOXPUBHEX AAD", run_seal},
    {"unseal", "BOXSECRETHEX AAD", run_unseal},
    {"spake2", "joiner|host CODE", run_spake2},
    {"pair-verify", "KHEX joiner|host XHEX MACHEX", run_pair_verify},
    {"event-sign", "PKCS8FILE", run_event_sign},
    {"event-bytes", "", run_event_bytes},
    {"event-id", "", run_event_id},
    {"event-verify", "DIRECTORYFILE", run_event_verify},
    {"name-hash", "NAME", run_name_hash},
    {"names-close", "A B", run_names_close},
};

}  // namespace

std::span<const Command> device_commands() { return kDeviceCommands; }

}  // namespace tool
