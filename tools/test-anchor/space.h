// One space as its anchor holds it: the directory, the events in their order, receipts,
// avatars, endpoints, open invitations and the ghost devices whose keys the anchor keeps.
// The signed records are written here, member by member, and signed over exactly the text sent.
//
// With a folder, the space persists as <folder>/space.key (seed), space.json (everything but
// the events) and events.jsonl (one stored event a line, appended); invitations do not persist.
// Thread-compatible: used from the anchor's single io_context thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "tools/test-anchor/event_check.h"
#include "tools/test-anchor/json_text.h"
#include "tools/test-anchor/keys.h"

namespace test_anchor {

struct Person {
  std::string id, name, role;
  std::uint8_t color = 0;
  bool active = true;
  std::int64_t created = 0;
};

struct Device {
  std::string key, boxkey, person, name, os;
  std::int64_t added = 0;
  bool revoked = false;
};

struct Settings {
  std::string ai_default = "all";
  bool read_receipts = true;
  std::string ai_engine = "Claude (Anthropic)";
};

struct Avatar {
  std::string person, mime, data;
  std::int64_t updated = 0;
};

struct Stored {
  std::uint64_t n = 0;
  std::int64_t at = 0;
  Event ev;
  std::string id;
  // dump(stored_json(*this)), made once: a history of thousands of events is sent from these
  // texts instead of being built and written out again at every hello.
  std::string text;
};

struct Invite {
  std::string code;  // "DDDD-DDDD"
  std::string slot;  // its first two digits
  std::string name, role;
  std::optional<std::string> person;
  std::int64_t expires = 0;
  std::uint32_t attempts = 0;
};

// Stored {n, at, ev}.
OJ stored_json(const Stored& s);
// InviteInfo {slot, name, role, person, expires, attempts}; the code first only for the
// command replies, never for a device.
OJ invite_json(const Invite& i, bool with_code);

// How a signed record will be sent: as built, or rewritten in the odd-json form (the signature
// then covers the rewritten body; the record itself is returned as built, and rewritten with the
// rest of its message when sent).
enum class Writing { plain, odd };

class Space {
 public:
  // A new space named `name`, kept under `dir` (empty: memory only).
  static base::Result<Space> create(std::string name, std::filesystem::path dir);
  // The space kept under `dir`.
  static base::Result<Space> load(const std::filesystem::path& dir);

  const std::string& id() const { return id_; }
  const std::string& name() const { return name_; }
  const KeyPair& key() const { return key_; }

  // SpaceInfo: id, name, space_key, anchor_key, created. `space_key` replaces the real one
  // for the welcome-other-space fault.
  OJ info(const std::string& anchor_key, const std::string* space_key = nullptr) const;
  // SignedDirectoryIn {body, sig}; `signer` replaces the space key for pair-bad-directory.
  OJ signed_directory(Writing w, const KeyPair* signer = nullptr) const;
  OJ signed_avatars(Writing w) const;    // {body, sig} over "vokra avatars|" + body
  OJ signed_endpoints(Writing w) const;  // {body, sig} over "vokra endpoints|" + body

  // Directory.
  std::vector<Person> persons;
  std::vector<Device> devices;
  Settings settings;
  std::uint64_t version = 1;
  const Device* device(const std::string& key) const;
  Device* device(const std::string& key);
  const Person* person(const std::string& id) const;
  Person* person(const std::string& id);
  // A new active person with a random id, the colour its position gives, created now.
  Person& add_person(const std::string& name, const std::string& role);

  // Avatars and endpoints.
  std::uint64_t avatars_version = 0;
  std::vector<Avatar> avatars;
  bool has_endpoints = false;
  std::int64_t endpoints_version = 0;
  std::vector<std::string> endpoints_public;

  // Events, in their order: events[i].n == i + 1.
  const std::deque<Stored>& events() const { return events_; }
  const Stored* find_event(const std::string& id) const;
  // The id held under (author, seq), if any.
  const std::string* id_at(const std::string& author, std::uint64_t seq) const;
  std::uint64_t last_seq(const std::string& author) const;
  std::uint64_t head() const { return events_.size(); }
  // Appends an event already checked; persists it. Returns its stored form.
  base::Result<const Stored*> append(Event ev, std::string id, std::int64_t at);

  // Receipts.
  std::map<std::string, std::uint64_t> delivered;
  std::map<std::pair<std::string, std::string>, std::uint64_t> reads;  // (channel, person)

  // Invitations, open ones only.
  std::vector<Invite> invites;
  Invite* invite_by_slot(const std::string& slot);

  // Ghost devices: key hex -> key pair.
  std::map<std::string, KeyPair> ghosts;
  base::Result<const KeyPair*> add_ghost();

  // Writes space.json again (nothing without a folder).
  base::Result<void> save() const;

 private:
  Space(KeyPair key) : key_(std::move(key)) {}
  OJ directory_body() const;
  OJ sign(OJ body, std::string_view prefix, Writing w, const KeyPair& signer) const;
  OJ to_json() const;
  base::Result<void> from_json(const J& j);
  void index(const Stored& s);

  std::string id_, name_;
  std::int64_t created_ = 0;
  KeyPair key_;
  std::filesystem::path dir_;
  // A deque: a push keeps pointers to the events it already appended while it appends more.
  std::deque<Stored> events_;
  std::map<std::string, std::size_t> by_id_;
  std::map<std::pair<std::string, std::uint64_t>, std::string> by_seq_;
  std::map<std::string, std::uint64_t> last_seq_;
};

}  // namespace test_anchor
