// The directory of a space: who belongs to it (persons), with which devices, under which
// settings, as the anchor signs it with the space key. A device never builds or signs one; it
// receives a `SignedDirectoryIn`, keeps it as a `SignedDirectory` (meta "directory"), and the
// signature check takes `SignedDirectory::signed_bytes`.
//
// The signed bytes are the canonical compact rewriting of the received body, in the anchor's
// member order with unknown and repeated members kept (`raw`): spacing, escapes and number
// spellings of the received text do not count, so a signer must sign exactly the compact
// canonical writing of the body it sends. `Directory` itself is read back from `raw`, so its
// errors carry positions within `raw`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/content.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "base/result.h"
#include "core/model/enums.h"

namespace model {

struct Person {
  std::string id;
  std::string name;
  Role role = Role::member;
  std::uint8_t color = 0;  // the front-end takes it modulo its palette
  bool active = true;      // false: removed, kept for history
  std::int64_t created = 0;

  static constexpr std::string_view kJsonName = "Person";
  static constexpr auto json_fields() {
    return std::tuple{
        json::required("id", &Person::id),         json::required("name", &Person::name),
        json::required("role", &Person::role),     json::required("color", &Person::color),
        json::required("active", &Person::active), json::required("created", &Person::created),
    };
  }

  static base::Result<Person> from_str(std::string_view text);
  void serialize(std::string& out) const;
  std::string serialize() const;
  // A sorted tree with the same six members (the membership record of a new company).
  json::Value to_value() const;
  std::string diag() const;

  bool operator==(const Person&) const = default;
};

struct Device {
  std::string key;     // Ed25519 public key, hex; decoded by its users, not here
  std::string boxkey;  // X25519 public key, hex
  std::string person;
  std::string name;
  std::string os;
  std::int64_t added = 0;
  bool revoked = false;

  static constexpr std::string_view kJsonName = "Device";
  static constexpr auto json_fields() {
    return std::tuple{
        json::required("key", &Device::key),
        json::required("boxkey", &Device::boxkey),
        json::required("person", &Device::person),
        json::required("name", &Device::name),
        json::required("os", &Device::os),
        json::required("added", &Device::added),
        json::defaulted("revoked", &Device::revoked, [] { return false; }),
    };
  }

  static base::Result<Device> from_str(std::string_view text);
  void serialize(std::string& out) const;
  std::string serialize() const;
  std::string diag() const;

  bool operator==(const Device&) const = default;
};

// A default-built SpaceSettings is what a directory without `settings` holds ("all", false,
// ""); a settings object read with its keys absent holds the key defaults ("all", true,
// default_ai_engine()). Both are part of the stored and signed format.
struct SpaceSettings {
  AiMode ai_default = AiMode::all;
  bool read_receipts = false;
  std::string ai_engine;

  // The label of the engine serving a space whose settings do not name one; a format constant.
  static std::string default_ai_engine() { return "Claude (Anthropic)"; }

  static constexpr std::string_view kJsonName = "SpaceSettings";
  static constexpr auto json_fields() {
    return std::tuple{
        json::defaulted("ai_default", &SpaceSettings::ai_default, [] { return AiMode::all; }),
        json::defaulted("read_receipts", &SpaceSettings::read_receipts, [] { return true; }),
        json::defaulted("ai_engine", &SpaceSettings::ai_engine, &default_ai_engine),
    };
  }

  static base::Result<SpaceSettings> from_str(std::string_view text);
  // The front-end's settings argument: an object by keys, an array by position.
  static base::Result<SpaceSettings> from_value(const json::Value& v);
  void serialize(std::string& out) const;
  std::string serialize() const;
  std::string diag() const;

  bool operator==(const SpaceSettings&) const = default;
};

struct Directory {
  std::string space;
  std::uint64_t version = 0;  // orders successive directories
  std::vector<Person> persons;
  std::vector<Device> devices;
  SpaceSettings settings;

  static constexpr std::string_view kJsonName = "Directory";
  static constexpr auto json_fields() {
    return std::tuple{
        json::required("space", &Directory::space),
        json::required("version", &Directory::version),
        json::required("persons", &Directory::persons),
        json::required("devices", &Directory::devices),
        json::defaulted("settings", &Directory::settings, [] { return SpaceSettings{}; }),
    };
  }

  static base::Result<Directory> from_str(std::string_view text);
  // Every member, in declared order: the signed bytes of a directory built in memory.
  void serialize(std::string& out) const;
  std::string serialize() const;
  std::string diag() const;

  bool operator==(const Directory&) const = default;
};

// The directory as it travels: the body as received, and the space key's signature (hex).
struct SignedDirectoryIn {
  json::OrderedValue body;
  std::string sig;

  // The body is kept as received, whatever JSON it is; it is read as a Directory afterwards.
  struct RetainedBody {
    static base::Result<void> read(json::Reader& r, json::OrderedValue& out);
    static base::Result<void> read(json::ContentView c, json::OrderedValue& out);
    static void write(json::Writer& w, const json::OrderedValue& v) { v.write(w); }
    static void diag(json::Diag& d, const json::OrderedValue& v) { d.raw(v.to_string()); }
  };

  static constexpr std::string_view kJsonName = "SignedDirectoryIn";
  static constexpr auto json_fields() {
    return std::tuple{json::required<RetainedBody>("body", &SignedDirectoryIn::body),
                      json::required("sig", &SignedDirectoryIn::sig)};
  }

  static base::Result<SignedDirectoryIn> visit_str(json::Reader& r);
  static base::Result<SignedDirectoryIn> visit_content(json::ContentView c);
};

struct SignedDirectory {
  Directory body;
  std::string sig;                 // exactly as received
  std::optional<std::string> raw;  // the signed bytes; absent only when built in memory

  // Meta "directory": a SignedDirectoryIn text (only whitespace may follow).
  static base::Result<SignedDirectory> from_str(std::string_view text);
  // The `directory` member of an anchor message.
  static base::Result<SignedDirectory> from_content(json::ContentView c);
  // Keeps the canonical rewriting of the body as `raw` and reads the Directory from it; an
  // error names its position within `raw`.
  static base::Result<SignedDirectory> from_in(SignedDirectoryIn in);

  // `raw` when held, else the writing of `body`.
  std::string signed_bytes() const;
  // {"body":<signed bytes>,"sig":"…"}, the stored form. Fails only when `raw` is not JSON.
  base::Result<std::string> serialize() const;
  std::string diag() const;

  bool operator==(const SignedDirectory&) const = default;
};

}  // namespace model
