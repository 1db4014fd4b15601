/*
 * Space keeps one space's state in memory and, given a folder, on disk. create makes a new space
 * and writes space.json. load rebuilds a space from space.key and space.json, then replays
 * events.jsonl line by line and picks up every ghost-*.key file. The directory, avatars and
 * endpoints are built as JSON bodies and passed through sign, which signs a prefix plus the exact
 * text to be sent. append persists an event line before storing it, and index keeps by_id_,
 * by_seq_ and last_seq_ in step with events_. to_json and from_json carry everything except events
 * and invitations.
 */
#include "tools/test-anchor/space.h"

#include <fstream>
#include <sstream>

#include "base/fs.h"

namespace test_anchor {

namespace fs = std::filesystem;

namespace {

// The keys written here are the ones from_json reads back with at(), so a renamed key breaks load
// with a damaged-state error.
OJ person_json(const Person& p) {
  OJ o = OJ::object();
  o["id"] = p.id;
  o["name"] = p.name;
  o["role"] = p.role;
  o["color"] = p.color;
  o["active"] = p.active;
  o["created"] = p.created;
  return o;
}

OJ device_json(const Device& d) {
  OJ o = OJ::object();
  o["key"] = d.key;
  o["boxkey"] = d.boxkey;
  o["person"] = d.person;
  o["name"] = d.name;
  o["os"] = d.os;
  o["added"] = d.added;
  o["revoked"] = d.revoked;
  return o;
}

// Every parse or shape failure in load and from_json reports through this, naming the file that
// could not be read.
base::Error bad_state(const fs::path& p) { return base::Error("estado dañado: " + p.string()); }

}  // namespace

// Leaves out id and text: load recomputes id with event_id and rebuilds text with this same
// function, so a reloaded event's text matches the one append wrote.
OJ stored_json(const Stored& s) {
  OJ o = OJ::object();
  o["n"] = s.n;
  o["at"] = s.at;
  o["ev"] = write_event(s.ev);
  return o;
}

OJ invite_json(const Invite& i, bool with_code) {
  OJ o = OJ::object();
  if (with_code) o["code"] = i.code;
  o["slot"] = i.slot;
  o["name"] = i.name;
  o["role"] = i.role;
  // An unset optional becomes JSON null instead of the key being dropped, so the person key is
  // always present.
  o["person"] = i.person ? OJ(*i.person) : OJ(nullptr);
  o["expires"] = i.expires;
  o["attempts"] = i.attempts;
  return o;
}

// The generated key only serves a memory-only space. With a folder it is replaced by the key from
// space.key, and the folder is created first so that file can be written.
base::Result<Space> Space::create(std::string name, fs::path dir) {
  base::Result<KeyPair> key = KeyPair::generate();
  if (!dir.empty()) {
    if (auto r = base::fs::create_private_dirs(dir); !r) return base::fail(r.error());
    key = load_or_create_key(dir / "space.key");
    if (!key) return base::fail(key.error());
  }
  Space s(std::move(*key));
  s.id_ = random_hex(8);
  s.name_ = std::move(name);
  s.created_ = now_ms();
  s.dir_ = std::move(dir);
  // Writes space.json at once, so a created space can be loaded straight away; save does nothing
  // when dir is empty.
  if (auto r = s.save(); !r) return base::fail(r.error());
  return s;
}

base::Result<Space> Space::load(const fs::path& dir) {
  // The key comes first because the Space constructor needs it; the rest of the state is filled in
  // afterwards.
  auto key = load_or_create_key(dir / "space.key");
  if (!key) return base::fail(key.error());
  Space s(std::move(*key));
  s.dir_ = dir;
  std::ifstream in(dir / "space.json");
  std::stringstream text;
  text << in.rdbuf();
  auto j = parse(text.str());
  if (!j) return base::fail(bad_state(dir / "space.json"));
  if (auto r = s.from_json(*j); !r) return base::fail(r.error());
  // If events.jsonl cannot be opened, getline fails at once and the space loads with no events.
  std::ifstream events(dir / "events.jsonl");
  std::string line;
  while (std::getline(events, line)) {
    auto e = parse(line);
    if (!e || !e->contains("ev")) return base::fail(bad_state(dir / "events.jsonl"));
    auto ev = read_event((*e)["ev"]);
    auto at = get_i64(*e, "at");
    if (!ev || !at) return base::fail(bad_state(dir / "events.jsonl"));
    // n comes from the position, not the file: the third line gets n = 3, which keeps events[i].n
    // == i + 1. id and text start empty and are derived below.
    Stored st{s.events_.size() + 1, *at, std::move(*ev), {}, {}};
    st.id = event_id(st.ev);
    st.text = dump(stored_json(st));
    s.events_.push_back(std::move(st));
    // Indexed only after push_back, because by_id_ stores the position n - 1 in events_.
    s.index(s.events_.back());
  }
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string f = entry.path().filename().string();
    // The ghost-new-* temporaries written by add_ghost have no .key suffix, so they are skipped.
    // Ghosts are keyed by the loaded key's public hex, not by the file name.
    if (f.starts_with("ghost-") && f.ends_with(".key")) {
      auto g = load_or_create_key(entry.path());
      if (!g) return base::fail(g.error());
      s.ghosts.emplace(g->public_hex(), std::move(*g));
    }
  }
  return s;
}

OJ Space::info(const std::string& anchor_key, const std::string* space_key) const {
  OJ o = OJ::object();
  o["id"] = id_;
  o["name"] = name_;
  // The real public key is used unless a replacement is passed in.
  o["space_key"] = space_key ? *space_key : key_.public_hex();
  o["anchor_key"] = anchor_key;
  o["created"] = created_;
  return o;
}

// Persons and devices keep their vector order, so the same state always dumps to the same body
// text.
OJ Space::directory_body() const {
  OJ body = OJ::object();
  body["space"] = id_;
  body["version"] = version;
  body["persons"] = OJ::array();
  for (const auto& p : persons) body["persons"].push_back(person_json(p));
  body["devices"] = OJ::array();
  for (const auto& d : devices) body["devices"].push_back(device_json(d));
  OJ st = OJ::object();
  st["ai_default"] = settings.ai_default;
  st["read_receipts"] = settings.read_receipts;
  st["ai_engine"] = settings.ai_engine;
  body["settings"] = std::move(st);
  return body;
}

// Takes the body by value so it can be moved into the result once its text has been dumped; the
// signature covers prefix + text.
OJ Space::sign(OJ body, std::string_view prefix, Writing w, const KeyPair& signer) const {
  // The odd writing is applied to the whole message when it is sent; the body it will carry is
  // oddify(body), so that is the text signed.
  const std::string text = dump(w == Writing::odd ? oddify(body) : body);
  OJ out = OJ::object();
  out["body"] = std::move(body);
  out["sig"] = signer.sign_hex(std::string(prefix) + text);
  return out;
}

OJ Space::signed_directory(Writing w, const KeyPair* signer) const {
  // The directory is signed with an empty prefix; only avatars and endpoints add one.
  return sign(directory_body(), "", w, signer ? *signer : key_);
}

OJ Space::signed_avatars(Writing w) const {
  OJ body = OJ::object();
  body["space"] = id_;
  body["version"] = avatars_version;
  body["items"] = OJ::array();
  for (const auto& a : avatars) {
    OJ o = OJ::object();
    o["person"] = a.person;
    o["mime"] = a.mime;
    o["data"] = a.data;
    o["updated"] = a.updated;
    body["items"].push_back(std::move(o));
  }
  // The distinct prefix keeps an avatars signature from verifying as an endpoints or directory
  // signature over a similar body.
  return sign(std::move(body), "vokra avatars|", w, key_);
}

OJ Space::signed_endpoints(Writing w) const {
  OJ body = OJ::object();
  body["space"] = id_;
  body["version"] = endpoints_version;
  body["public"] = endpoints_public;
  return sign(std::move(body), "vokra endpoints|", w, key_);
}

// Linear search returning the first match, or nullptr when no device has this key.
const Device* Space::device(const std::string& key) const {
  for (const auto& d : devices)
    if (d.key == key) return &d;
  return nullptr;
}
Device* Space::device(const std::string& key) {
  // The non-const overload reuses the const search; the const_cast is sound because this object is
  // non-const here.
  return const_cast<Device*>(static_cast<const Space*>(this)->device(key));
}
const Person* Space::person(const std::string& id) const {
  for (const auto& p : persons)
    if (p.id == id) return &p;
  return nullptr;
}
Person* Space::person(const std::string& id) {
  return const_cast<Person*>(static_cast<const Space*>(this)->person(id));
}

Person& Space::add_person(const std::string& name, const std::string& role) {
  Person p;
  p.id = random_hex(8);
  p.name = name;
  p.role = role;
  // The colour is the count before the push, modulo 256: the 300th person (size 299) gets 43. The
  // returned reference lasts only until persons grows again.
  p.color = static_cast<std::uint8_t>(persons.size() % 256);
  p.created = now_ms();
  persons.push_back(std::move(p));
  return persons.back();
}

const Stored* Space::find_event(const std::string& id) const {
  auto it = by_id_.find(id);
  // by_id_ holds a position in events_, not a pointer.
  return it == by_id_.end() ? nullptr : &events_[it->second];
}

const std::string* Space::id_at(const std::string& author, std::uint64_t seq) const {
  auto it = by_seq_.find({author, seq});
  return it == by_seq_.end() ? nullptr : &it->second;
}

std::uint64_t Space::last_seq(const std::string& author) const {
  auto it = last_seq_.find(author);
  // An author with no events reports seq 0.
  return it == last_seq_.end() ? 0 : it->second;
}

// A repeated id or (author, seq) pair is overwritten to point at the later event. last_seq_ only
// rises: seqs 3 then 2 leave it at 3.
void Space::index(const Stored& s) {
  by_id_[s.id] = s.n - 1;
  by_seq_[{s.ev.author, s.ev.seq}] = s.id;
  auto& last = last_seq_[s.ev.author];
  if (s.ev.seq > last) last = s.ev.seq;
}

// n is one past the current size. The line is written to disk before the event joins memory, so a
// failed write leaves events_ and the indexes unchanged.
base::Result<const Stored*> Space::append(Event ev, std::string id, std::int64_t at) {
  Stored s{events_.size() + 1, at, std::move(ev), std::move(id), {}};
  s.text = dump(stored_json(s));
  if (!dir_.empty()) {
    std::ofstream out(dir_ / "events.jsonl", std::ios::app);
    out << s.text << '\n';
    out.flush();
    // Checked after flush, so a file that failed to open or a failed write both show up here.
    if (!out) return base::fail(base::Error("escribir " + (dir_ / "events.jsonl").string()));
  }
  events_.push_back(std::move(s));
  index(events_.back());
  // Safe to hand out: pushing onto a deque never moves the elements already in it.
  return &events_.back();
}

Invite* Space::invite_by_slot(const std::string& slot) {
  // Returns the first invite holding this slot, or nullptr.
  for (auto& i : invites)
    if (i.slot == slot) return &i;
  return nullptr;
}

base::Result<const KeyPair*> Space::add_ghost() {
  // Without a folder the generated key is kept only in memory.
  base::Result<KeyPair> k = KeyPair::generate();
  if (!dir_.empty()) {
    // The name must exist before the key is known: write a fresh seed, then rename it.
    const fs::path tmp = dir_ / ("ghost-new-" + random_hex(8));
    k = load_or_create_key(tmp);
    if (!k) return base::fail(k.error());
    std::error_code ec;
    fs::rename(tmp, dir_ / ("ghost-" + k->public_hex() + ".key"), ec);
    if (ec) return base::fail(base::Error("guardar llave: " + ec.message()));
  }
  // If a ghost with the same public hex already exists, emplace keeps the old entry and returns
  // it.
  auto [it, _] = ghosts.emplace(k->public_hex(), std::move(*k));
  return &it->second;
}

OJ Space::to_json() const {
  OJ o = OJ::object();
  o["id"] = id_;
  o["name"] = name_;
  o["created"] = created_;
  o["directory"] = directory_body();
  o["avatars_version"] = avatars_version;
  // Reuses the signed avatars body so the stored items have the same shape as the signed ones; the
  // signature is computed and thrown away.
  o["avatars"] = signed_avatars(Writing::plain)["body"]["items"];
  o["has_endpoints"] = has_endpoints;
  o["endpoints_version"] = endpoints_version;
  o["endpoints"] = endpoints_public;
  o["delivered"] = OJ(delivered);
  o["reads"] = OJ::array();
  // Stored as [channel, person, upto] triples because a JSON object cannot key on a pair.
  for (const auto& [k, v] : reads) o["reads"].push_back(OJ::array({k.first, k.second, v}));
  return o;
}

// Appends to persons, devices and avatars, so it expects an empty Space. Any missing key or wrong
// type throws and is turned into bad_state.
base::Result<void> Space::from_json(const J& j) {
  try {
    id_ = j.at("id").get<std::string>();
    name_ = j.at("name").get<std::string>();
    created_ = j.at("created").get<std::int64_t>();
    const J& d = j.at("directory");
    version = d.at("version").get<std::uint64_t>();
    for (const auto& p : d.at("persons"))
      persons.push_back({p.at("id"), p.at("name"), p.at("role"), p.at("color").get<std::uint8_t>(),
                         p.at("active").get<bool>(), p.at("created").get<std::int64_t>()});
    for (const auto& v : d.at("devices"))
      devices.push_back({v.at("key"), v.at("boxkey"), v.at("person"), v.at("name"), v.at("os"),
                         v.at("added").get<std::int64_t>(), v.at("revoked").get<bool>()});
    const J& st = d.at("settings");
    settings = {st.at("ai_default"), st.at("read_receipts").get<bool>(), st.at("ai_engine")};
    avatars_version = j.at("avatars_version").get<std::uint64_t>();
    for (const auto& a : j.at("avatars"))
      avatars.push_back({a.at("person"), a.at("mime"), a.at("data"),
                         a.at("updated").get<std::int64_t>()});
    has_endpoints = j.at("has_endpoints").get<bool>();
    endpoints_version = j.at("endpoints_version").get<std::int64_t>();
    endpoints_public = j.at("endpoints").get<std::vector<std::string>>();
    delivered = j.at("delivered").get<std::map<std::string, std::uint64_t>>();
    for (const auto& r : j.at("reads"))
      reads[{r.at(0).get<std::string>(), r.at(1).get<std::string>()}] = r.at(2).get<std::uint64_t>();
  } catch (const J::exception&) {
    return base::fail(bad_state(dir_ / "space.json"));
  }
  return {};
}

base::Result<void> Space::save() const {
  if (dir_.empty()) return {};
  // Written to space.json.tmp and then moved over space.json with mode 0600, so a crash leaves
  // either the old file or the new one.
  return base::fs::write_file_atomic(dir_ / "space.json", dir_ / "space.json.tmp",
                                     dump(to_json()), 0600);
}

}  // namespace test_anchor
