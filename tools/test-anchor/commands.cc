// The commands of standard input: one JSON object a line, {"cmd": name, ...fields}; each gets
// one reply line {"reply": name, "ok": true|false, ...}, with "error" when false.
#include <sodium.h>

#include <filesystem>

#include "tools/test-anchor/anchor.h"

namespace test_anchor {

namespace {

// Thrown by fail(); command() catches it and turns its text into the reply's "error" with "ok"
// false, with no prefix, unlike a J::exception, which gets one.
struct CommandError {
  std::string text;
};

// Being [[noreturn]] lets callers end a non-void function with it, as space_arg and run_command
// do, and use it after an if with no else.
[[noreturn]] void fail(std::string text) { throw CommandError{std::move(text)}; }

// A required string member: if it is absent or not a string, the command fails with an error that
// names the key.
std::string need_string(const J& args, const char* key) {
  auto v = get_string(args, key);
  if (!v) fail(std::string("falta ") + key);
  return *v;
}

// Goes through text so the J value's sorted keys become an OJ, which keeps that order inside a
// sent message; {"b":1,"a":2} is written as {"a":2,"b":1}.
OJ to_ordered(const J& v) { return OJ::parse(dump(v)); }

}  // namespace

// Without a "space" member the first space is used; otherwise the first space whose id or name
// equals the given text, and no match fails the command.
Space* Anchor::space_arg(const J& args) {
  auto id = get_string(args, "space");
  if (!id) return &spaces_.front();
  for (auto& s : spaces_)
    if (s.id() == *id || s.name() == *id) return &s;
  fail("espacio desconocido");
}

// Each line gets exactly one logged reply. A line that does not parse, or has no string "cmd",
// gets "reply": null. Wrong member types hit through at() or get() throw J::exception and become
// an invalid-argument error rather than ending the anchor.
void Anchor::command(std::string_view line) {
  OJ reply = OJ::object();
  auto args = parse(line);
  auto cmd = args ? get_string(*args, "cmd") : std::nullopt;
  reply["reply"] = cmd ? OJ(*cmd) : OJ(nullptr);
  if (!cmd) {
    reply["ok"] = false;
    reply["error"] = "orden no válida";
    return log(std::move(reply));
  }
  try {
    OJ fields = run_command(*cmd, *args);
    reply["ok"] = true;
    // The command's fields follow "reply" and "ok" in the order run_command inserted them, because
    // OJ keeps insertion order.
    for (auto it = fields.begin(); it != fields.end(); ++it) reply[it.key()] = it.value();
  } catch (const CommandError& e) {
    reply["ok"] = false;
    reply["error"] = e.text;
  } catch (const J::exception& e) {
    reply["ok"] = false;
    reply["error"] = std::string("argumento no válido: ") + e.what();
  }
  log(std::move(reply));
  // The "quit" command only sets the flag, so its reply is logged before shutdown. The flag is
  // cleared first because quit() returns at once when it is already set.
  if (quit_) {
    quit_ = false;
    quit();
  }
}

// The flag makes a second call a no-op. on_quit runs after shutdown(), and only when it is set.
void Anchor::quit() {
  if (quit_) return;
  quit_ = true;
  shutdown();
  if (on_quit) on_quit();
}

// Dispatches on the command name and returns the fields to merge into the reply. Any failure
// throws instead, so a partly built `out` is never sent.
OJ Anchor::run_command(const std::string& cmd, const J& args) {
  OJ out = OJ::object();
  // enroll takes a real device's key and boxkey and requires both to be 64 lower-case hex digits.
  // add_device creates a ghost in the space and takes both keys from it. Both paths then refuse a
  // key that is already enrolled.
  if (cmd == "enroll" || cmd == "add_device") {
    Space& s = *space_arg(args);
    std::string key, boxkey;
    if (cmd == "enroll") {
      key = need_string(args, "key");
      boxkey = need_string(args, "boxkey");
      if (!is_key_hex(key) || !is_key_hex(boxkey)) fail("llave no válida");
    } else {
      auto ghost = s.add_ghost();
      if (!ghost) fail(ghost.error().display());
      key = (*ghost)->public_hex();
      boxkey = ghost_boxkey((*ghost)->seed());
    }
    if (s.device(key)) fail("aparato ya inscrito");
    std::string person;
    // An existing person is named by "person". Otherwise a new person is made from "name" and a
    // "role" that must be one of the three accepted values.
    if (auto p = get_string(args, "person")) {
      if (!s.person(*p)) fail("persona desconocida");
      person = *p;
    } else {
      const std::string role = need_string(args, "role");
      if (role != "admin" && role != "member" && role != "ia") fail("rol no válido");
      person = s.add_person(need_string(args, "name"), role).id;
    }
    // For add_device, "name" names the device, and it also names the new person when no "person"
    // is given.
    const std::string device_name =
        cmd == "enroll" ? get_string(args, "device_name").value_or("test") : need_string(args, "name");
    // Defaults: os "linux", enrolment time now, and not revoked.
    s.devices.push_back({key, boxkey, person, device_name,
                         get_string(args, "os").value_or("linux"), now_ms(), false});
    // Called after the push so that the changed directory includes the new device.
    directory_changed(s);
    // enroll answers with the space and the signed directory. add_device answers with the ghost's
    // keys so the test can act as that device.
    if (cmd == "enroll") {
      out["space"] = s.info(anchor_key_->public_hex());
      out["directory"] = s.signed_directory(Writing::plain);
    } else {
      out["key"] = key;
      out["boxkey"] = boxkey;
    }
    out["person"] = person;
    return out;
  }
  // Either a given "events" array passed on unchanged, or one event built and signed by the ghost
  // named in "as", which must be both a ghost and an enrolled device of the space.
  if (cmd == "inject") {
    Space& s = *space_arg(args);
    J events = J::array();
    if (auto it = args.find("events"); it != args.end()) {
      if (!it->is_array()) fail("events no es una lista");
      events = *it;
    } else {
      const std::string as = need_string(args, "as");
      auto g = s.ghosts.find(as);
      const Device* d = s.device(as);
      if (g == s.ghosts.end() || !d) fail("aparato fantasma desconocido");
      Event e;
      e.channel = need_string(args, "channel");
      e.author = as;
      e.person = d->person;
      // Continues the ghost's own numbering: a last seq of 4 gives 5.
      e.seq = s.last_seq(as) + 1;
      e.ts = now_ms();
      e.kind = need_string(args, "kind");
      e.body = args.value("body", J());
      if (auto enc = args.find("enc"); enc != args.end() && !enc->is_null())
        e.enc = Enc{enc->at("epoch").get<std::uint32_t>(), enc->at("ct").get<std::string>()};
      // The signature is made last, over the canonical bytes of every field already set; the sig
      // itself is not part of those bytes.
      e.sig = g->second.sign_hex(canonical_bytes(e));
      // write_event yields an OJ; reparsing it as J lets it join the J array that check_events
      // reads.
      J ej = J::parse(dump(write_event(e)));
      events.push_back(std::move(ej));
    }
    std::vector<std::uint64_t> added;
    // check_events gives a result for each event and collects values into `added`; deliver then
    // sends exactly those.
    out["results"] = check_events(s, events, added);
    deliver(s, added, nullptr);
    return out;
  }
  // The join link is a compact JSON object with short keys in insertion order, Base64url-encoded
  // without padding after "#".
  if (cmd == "invite") {
    Space& s = *space_arg(args);
    std::optional<std::string> person = get_string(args, "person");
    auto inv = new_invite(s, get_string(args, "name").value_or(""), need_string(args, "role"),
                          person, get_i64(args, "ttl_min").value_or(kDefaultInviteMinutes));
    if (!inv) fail(inv.error().message());
    OJ link = OJ::object();
    link["v"] = 1;
    link["n"] = s.name();
    link["k"] = anchor_key_->public_hex();
    link["a"] = OJ::array();
    if (opts_.advertise.empty()) {
      link["a"].push_back(bound_address_ + ":" + std::to_string(bound_port_));
    } else {
      for (const auto& a : opts_.advertise) link["a"].push_back(a);
    }
    link["c"] = inv->code;
    link["e"] = inv->expires;
    out["code"] = inv->code;
    out["expires"] = inv->expires;
    out["slot"] = inv->slot;
    out["link"] = "vokra://join#" + b64url(dump(link));
    return out;
  }
  if (cmd == "directory" || cmd == "endpoints" || cmd == "avatars") {
    Space& s = *space_arg(args);
    if (cmd == "directory") {
      broadcast(s, directory_msg(s));
    } else if (cmd == "endpoints") {
      // at() throws when "public" is absent or not a list of strings, which becomes an
      // invalid-argument reply. "version" defaults to the previous version plus one.
      s.endpoints_public = args.at("public").get<std::vector<std::string>>();
      s.endpoints_version = get_i64(args, "version").value_or(s.endpoints_version + 1);
      s.has_endpoints = true;
      (void)save(s);
      broadcast(s, endpoints_msg(s));
    } else {
      // The avatar list is replaced whole, not merged. Each item needs person, mime and data, and
      // "updated" defaults to now.
      s.avatars.clear();
      for (const auto& a : args.at("items"))
        s.avatars.push_back({a.at("person"), a.at("mime"), a.at("data"),
                             a.value("updated", now_ms())});
      ++s.avatars_version;
      (void)save(s);
      broadcast(s, avatars_msg(s));
    }
    return out;
  }
  // These are only broadcast, with "op" set to the command name; nothing is stored in the space.
  if (cmd == "receipts" || cmd == "presence" || cmd == "typing") {
    Space& s = *space_arg(args);
    OJ m = OJ::object();
    m["op"] = cmd;
    if (cmd == "receipts") {
      m["delivered"] = to_ordered(args.value("delivered", J::object()));
      m["read"] = to_ordered(args.value("read", J::array()));
    } else if (cmd == "presence") {
      m["online"] = to_ordered(args.value("online", J::array()));
    } else {
      m["channel"] = need_string(args, "channel");
      m["person"] = need_string(args, "person");
    }
    broadcast(s, m);
    return out;
  }
  // Neither removes an entry: a device is marked revoked, or a person inactive. The directory is
  // then published again.
  if (cmd == "revoke" || cmd == "deactivate") {
    Space& s = *space_arg(args);
    if (cmd == "revoke") {
      Device* d = s.device(need_string(args, "key"));
      if (!d) fail("aparato desconocido");
      d->revoked = true;
    } else {
      Person* p = s.person(need_string(args, "person"));
      if (!p) fail("persona desconocida");
      p->active = false;
    }
    directory_changed(s);
    return out;
  }
  // "conn" is either "all" or an integer connection id. "close" sends code 0 with reason "drop";
  // "vanish" marks the connection and makes it go silent.
  if (cmd == "drop") {
    const std::string mode = args.value("mode", "close");
    if (mode != "close" && mode != "vanish") fail("modo no válido");
    const J& which = args.at("conn");
    std::vector<ConnPtr> targets;
    for (auto& [id, c] : conns_)
      if ((which.is_string() && which.get<std::string>() == "all") ||
          (which.is_number_integer() && which.get<int>() == id))
        targets.push_back(c);
    // "all" with no connections succeeds with "dropped" 0; only an unmatched id fails.
    if (targets.empty() && !(which.is_string() && which.get<std::string>() == "all"))
      fail("conexión desconocida");
    for (auto& c : targets) {
      if (mode == "close") {
        c->link->close(0, "drop");
      } else {
        c->vanished = true;
        c->link->vanish();
      }
    }
    out["dropped"] = targets.size();
    return out;
  }
  // A string value is kept as given. Any other JSON is kept as its compact text, so 5000 becomes
  // "5000", which Faults::number reads back. "on" defaults to true, and false turns the fault off.
  if (cmd == "fault") {
    const std::string name = need_string(args, "name");
    if (!Faults::known(name)) fail("fallo desconocido");
    if (name == "other-key") fail("other-key sólo al arrancar (--fault other-key)");
    std::optional<std::string> value;
    if (auto it = args.find("value"); it != args.end() && !it->is_null())
      value = it->is_string() ? it->get<std::string>() : dump(*it);
    faults_.set(name, args.value("on", true), value);
    return out;
  }
  if (cmd == "state") {
    Space& s = *space_arg(args);
    Invite* unused = nullptr;
    (void)space_of_slot("", &unused);  // drops the expired invitations
    out["space"] = s.id();
    out["head"] = s.head();
    OJ counts = OJ::object();
    counts["persons"] = s.persons.size();
    counts["devices"] = s.devices.size();
    counts["events"] = s.events().size();
    // Files ending in ".part" are not counted. If the directory cannot be read, ec is set, the
    // loop runs zero times and the count is 0.
    std::size_t blobs = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(blob_dir(), ec))
      blobs += e.path().extension() != ".part";
    counts["blobs"] = blobs;
    out["counts"] = std::move(counts);
    out["connections"] = OJ::array();
    for (const auto& [id, c] : conns_) {
      OJ o = OJ::object();
      o["conn"] = id;
      o["key"] = c->key;
      o["live"] = c->live;
      o["space"] = c->space ? OJ(c->space->id()) : OJ(nullptr);
      // A person is reported only for a live connection, and null otherwise.
      o["person"] = c->live ? OJ(c->person) : OJ(nullptr);
      out["connections"].push_back(std::move(o));
    }
    out["invites"] = OJ::array();
    // This list no longer holds the expired invitations dropped above.
    for (const auto& i : s.invites) out["invites"].push_back(invite_json(i, true));
    return out;
  }
  if (cmd == "quit") {
    quit_ = true;
    return out;
  }
  fail("orden desconocida");
}

}  // namespace test_anchor
