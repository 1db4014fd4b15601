// The anchor's side of the session on the control stream: greeting, pushes, receipts, typing,
// pings, invitations and the plain directory and avatar changes.
#include <sodium.h>

#include <algorithm>

#include "tools/test-anchor/anchor.h"

namespace test_anchor {

namespace {

constexpr std::string_view kErrUnknownAuthor = "autor desconocido";
constexpr std::string_view kErrRevoked = "aparato revocado";
constexpr std::string_view kErrBadSig = "firma no válida";
constexpr std::string_view kErrSeqTaken = "seq repetido";
constexpr std::string_view kErrRejected = "rechazado por prueba";
constexpr std::string_view kErrNotAllowed = "no_permitido";

OJ error_msg(std::string_view text) {
  OJ m = OJ::object();
  m["op"] = "error";
  m["message"] = text;
  return m;
}

OJ events_msg(OJ events, bool backfill) {
  OJ m = OJ::object();
  m["op"] = "events";
  m["events"] = std::move(events);
  m["backfill"] = backfill;
  return m;
}

// Only these three role names are accepted when an invitation is created.
bool valid_role(const std::string& r) { return r == "admin" || r == "member" || r == "ia"; }

// Picks the MIME type by matching the leading bytes. WebP needs at least 12 bytes, with the RIFF
// tag at the start and its own tag at offset 8. Anything else is application/octet-stream.
std::string mime_of(const Bytes& b) {
  auto starts = [&](std::string_view magic) {
    return b.size() >= magic.size() && std::equal(magic.begin(), magic.end(), b.begin(),
                                                  [](char m, std::uint8_t x) {
                                                    return static_cast<std::uint8_t>(m) == x;
                                                  });
  };
  if (starts("\x89PNG")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF8")) return "image/gif";
  if (b.size() >= 12 && starts("RIFF") && std::string_view(
      reinterpret_cast<const char*>(b.data()) + 8, 4) == "WEBP")
    return "image/webp";
  return "application/octet-stream";
}

}  // namespace

// hello, the pairing requests and ping are served before the session is live; every other op waits
// for on_hello to set live, and an unrecognised op ends up in on_manage, which answers it as
// unknown.
void Anchor::dispatch(const ConnPtr& c, const J& msg, const std::string& op) {
  if (op == "hello") return on_hello(c, msg);
  if (op == "pair_start") return on_pair_start(c, msg);
  if (op == "pair_finish") return on_pair_finish(c, msg);
  if (op == "ping") {
    OJ m = OJ::object();
    m["op"] = "pong";
    m["t"] = get_i64(msg, "t").value_or(0);
    // The anchor's clock in ms, shifted by the pong-skew fault's number.
    m["anchor"] = now_ms() + faults_.number("pong-skew");
    return send(c, std::move(m));
  }
  if (!c->live) return send(c, error_msg(kErrNotAllowed));
  if (op == "push") return on_push(c, msg);
  if (op == "ack" || op == "read" || op == "typing") return on_receipt(c, msg, op);
  if (op == "invite" || op == "invites_list" || op == "invite_cancel")
    return on_invite(c, msg, op);
  on_manage(c, msg, op);
}

void Anchor::on_hello(const ConnPtr& c, const J& msg) {
  // With silent-after-hello the connection is marked silent and the hello gets no answer; with
  // close-after-hello the control stream is ended instead.
  if (faults_.on("silent-after-hello")) {
    c->silent = true;
    return;
  }
  if (faults_.on("close-after-hello")) return end_control(c);
  Space* space = nullptr;
  const Device* dev = nullptr;
  // The first space in spaces_ order where the device is known and not revoked wins.
  for (auto& s : spaces_) {
    const Device* d = s.device(c->key);
    if (d && !d->revoked) {
      space = &s;
      dev = d;
      break;
    }
  }
  // need-pair-known answers need_pair even to a known device, and the name offered is always the
  // first space's.
  if (!space || faults_.on("need-pair-known")) {
    OJ m = OJ::object();
    m["op"] = "need_pair";
    m["space_name"] = spaces_.front().name();
    return send(c, std::move(m));
  }
  c->space = space;
  c->person = dev->person;
  const std::string other = other_space_key_->public_hex();
  OJ w = OJ::object();
  w["op"] = "welcome";
  w["space"] = space->info(anchor_key_->public_hex(),
                           faults_.on("welcome-other-space") ? &other : nullptr);
  w["directory"] = space->signed_directory(writing());
  w["person"] = dev->person;
  w["last_seq"] = space->last_seq(c->key);
  w["head"] = space->head();
  w["host"] = opts_.host;
  w["caps"] = opts_.caps;
  send(c, std::move(w));

  // History above the cursor, in batches of at most `batch` events and under 4 MiB of body.
  const std::uint64_t cursor = get_u64(msg, "cursor").value_or(0);
  std::vector<const Stored*> batch;
  std::size_t bytes = 0;
  auto flush = [&] {
    if (batch.empty()) return;
    send_history(c, batch);
    batch.clear();
    bytes = 0;
  };
  // Events numbered at or below the client's cursor are skipped. The batch is sent before an event
  // is added when it already holds batch events or the event would bring the body to
  // kMaxEventsBody, and each event counts its text plus one for the comma. With batch 2 and events
  // 1 to 5 above the cursor, three messages go out: {1,2}, {3,4} and {5}. A lone event is sent
  // however big it is.
  for (const auto& st : space->events()) {
    if (st.n <= cursor) continue;
    const std::size_t size = st.text.size() + 1;
    if (!batch.empty() && (batch.size() >= opts_.batch || bytes + size >= kMaxEventsBody)) flush();
    batch.push_back(&st);
    bytes += size;
  }
  flush();
  // caught_up marks the end of history; avatars and endpoints follow only when set, then the
  // receipts.
  OJ cu = OJ::object();
  cu["op"] = "caught_up";
  cu["head"] = space->head();
  send(c, std::move(cu));
  if (space->avatars_version > 0) send(c, avatars_msg(*space));
  if (space->has_endpoints) send(c, endpoints_msg(*space));
  send(c, receipts_msg(space->delivered, space->reads));
  // Only from here on does dispatch accept pushes and other requests from this connection.
  c->live = true;
  send_presence(*space);
}

// The events message of `batch`, written out from the events' stored texts: the same bytes
// as dump(events_msg(...)) of their stored_json, at a fraction of the cost.
void Anchor::send_history(const ConnPtr& c, const std::vector<const Stored*>& batch) {
  // odd-json builds the message through the JSON serializer instead of joining the stored texts by
  // hand.
  if (faults_.on("odd-json")) {
    OJ events = OJ::array();
    for (const Stored* st : batch) events.push_back(stored_json(*st));
    return send(c, events_msg(std::move(events), opts_.backfill));
  }
  // 64 bytes cover the envelope, plus each event's text and its separating comma, so body never
  // has to grow.
  std::size_t size = 64;
  for (const Stored* st : batch) size += st->text.size() + 1;
  std::string body;
  body.reserve(size);
  body += R"({"op":"events","events":[)";
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i) body += ',';
    body += batch[i]->text;
  }
  body += opts_.backfill ? R"(],"backfill":true})" : R"(],"backfill":false})";
  send_text(c, "events", std::move(body));
}

// Returns one result per event in input order, either id with n or id with error, and appends the
// order number of each newly stored event to added. The checks run in turn: shape and integer-only
// body, a known author with the stated person, not revoked, then a valid signature.
OJ Anchor::check_events(Space& s, const J& events, std::vector<std::uint64_t>& added) {
  OJ results = OJ::array();
  auto refuse = [&](const std::string& id, std::string_view why) {
    OJ r = OJ::object();
    r["id"] = id;
    r["error"] = why;
    results.push_back(std::move(r));
  };
  for (const auto& value : events) {
    auto ev = read_event(value);
    // An unreadable event is refused under an empty id.
    const std::string id = ev ? event_id(*ev) : std::string();
    if (faults_.on("reject-events")) {
      refuse(id, kErrRejected);
      continue;
    }
    if (!ev || !body_integers_only(*ev)) {
      refuse(id, kErrBadEvent);
      continue;
    }
    const Device* d = s.device(ev->author);
    if (!d || d->person != ev->person) {
      refuse(id, kErrUnknownAuthor);
      continue;
    }
    if (d->revoked) {
      refuse(id, kErrRevoked);
      continue;
    }
    if (!signature_valid(*ev)) {
      refuse(id, kErrBadSig);
      continue;
    }
    std::uint64_t n = 0;
    // A repeat of a stored id returns its existing n without adding it again, so a resent push is
    // harmless; a different id on an author's taken seq is refused.
    if (const Stored* held = s.find_event(id)) {
      n = held->n;
    } else if (s.id_at(ev->author, ev->seq)) {
      refuse(id, kErrSeqTaken);
      continue;
    } else {
      auto st = s.append(std::move(*ev), id, now_ms());
      if (!st) {
        refuse(id, st.error().message());
        continue;
      }
      n = (*st)->n;
      added.push_back(n);
    }
    OJ r = OJ::object();
    r["id"] = id;
    r["n"] = n;
    results.push_back(std::move(r));
  }
  return results;
}

void Anchor::deliver(Space& s, const std::vector<std::uint64_t>& added, const Conn* except) {
  if (added.empty()) return;
  OJ events = OJ::array();
  // By order number: appending later events of the same push moves the stored ones.
  for (std::uint64_t n : added) events.push_back(stored_json(s.events()[n - 1]));
  broadcast(s, events_msg(std::move(events), false), except);
}

void Anchor::on_push(const ConnPtr& c, const J& msg) {
  if (faults_.on("push-silent")) return;
  auto it = msg.find("events");
  // A missing or non-array events field gets an error reply, whereas push-silent drops the push
  // with no reply at all.
  if (it == msg.end() || !it->is_array()) return send(c, error_msg(kErrBadEvent));
  std::vector<std::uint64_t> added;
  OJ results = check_events(*c->space, *it, added);
  // The other devices first: their readers wait for these events to show them, while the
  // acknowledgement only settles rows the pusher already shows. Each connection's own order is
  // the same either way.
  deliver(*c->space, added, c.get());
  OJ m = OJ::object();
  m["op"] = "push_ack";
  m["results"] = std::move(results);
  send(c, std::move(m));
}

void Anchor::on_receipt(const ConnPtr& c, const J& msg, const std::string& op) {
  Space& s = *c->space;
  // Typing is relayed to the other devices and is neither stored nor saved.
  if (op == "typing") {
    auto channel = get_string(msg, "channel");
    if (!channel) return;
    OJ m = OJ::object();
    m["op"] = "typing";
    m["channel"] = *channel;
    m["person"] = c->person;
    return broadcast(s, m, c.get());
  }
  std::map<std::string, std::uint64_t> delivered;
  std::map<std::pair<std::string, std::string>, std::uint64_t> reads;
  // Receipts only move forward, per person: with 10 held, an ack of 8 is dropped silently and an
  // ack of 12 stores 12. The broadcast then carries just that one changed entry, not the whole
  // table.
  if (op == "ack") {
    auto cursor = get_u64(msg, "cursor");
    if (!cursor) return;
    auto& held = s.delivered[c->person];
    if (*cursor <= held) return;
    held = *cursor;
    delivered[c->person] = held;
  } else {
    auto channel = get_string(msg, "channel");
    auto upto = get_u64(msg, "upto");
    if (!channel || !upto) return;
    // Read marks are kept per channel and person.
    auto& held = s.reads[{*channel, c->person}];
    if (*upto <= held) return;
    held = *upto;
    reads[{*channel, c->person}] = held;
  }
  (void)save(s);
  broadcast(s, receipts_msg(delivered, reads), c.get());
}

// Drops expired invitations, expiry inclusive, in each space it visits and stops at the first
// space holding the slot; inv is set only on a match.
Space* Anchor::space_of_slot(const std::string& slot, Invite** inv) {
  const std::int64_t now = now_ms();
  for (auto& s : spaces_) {
    std::erase_if(s.invites, [&](const Invite& i) { return i.expires <= now; });
    if (Invite* i = s.invite_by_slot(slot)) {
      *inv = i;
      return &s;
    }
  }
  return nullptr;
}

base::Result<Invite> Anchor::new_invite(Space& s, std::string name, std::string role,
                                        std::optional<std::string> person,
                                        std::int64_t ttl_min) {
  if (!valid_role(role)) return base::fail(base::Error("rol no válido"));
  if (person && !s.person(*person)) return base::fail(base::Error("persona desconocida"));
  if (ttl_min <= 0) return base::fail(base::Error("ttl_min no válido"));
  // The slot (the first two digits) names the invitation while it is open, on every space
  // this anchor serves, because pair_start finds the invitation by its slot alone.
  std::vector<std::string> free_slots;
  // Slots run from 00 to 99, and a slot is free only if no space has it open; expired invitations
  // do not count, since space_of_slot drops them first.
  for (int i = 0; i < 100; ++i) {
    const std::string slot{static_cast<char>('0' + i / 10), static_cast<char>('0' + i % 10)};
    Invite* taken = nullptr;
    if (!space_of_slot(slot, &taken)) free_slots.push_back(slot);
  }
  if (free_slots.empty()) return base::fail(base::Error("sin huecos para invitaciones"));
  Invite inv;
  // randombytes_uniform picks uniformly among the free slots.
  inv.slot = free_slots[randombytes_uniform(static_cast<std::uint32_t>(free_slots.size()))];
  const std::string rest = random_digits(6);
  // With slot 37 and digits 512908 the code reads 3751-2908: the slot, two more digits, a dash,
  // then four digits.
  inv.code = inv.slot + rest.substr(0, 2) + "-" + rest.substr(2);
  inv.name = std::move(name);
  inv.role = std::move(role);
  inv.person = std::move(person);
  // A ttl_min of 15 gives an expiry 900000 ms ahead.
  inv.expires = now_ms() + ttl_min * 60000;
  s.invites.push_back(inv);
  return inv;
}

void Anchor::on_invite(const ConnPtr& c, const J& msg, const std::string& op) {
  Space& s = *c->space;
  if (op == "invite") {
    if (faults_.on("invite-silent")) return;
    if (faults_.on("invite-error")) return send(c, error_msg("invitaciones cerradas"));
    std::optional<std::string> person = get_string(msg, "person");
    const Person* me = s.person(c->person);
    // A non-admin may only invite for their own person; a request without a person counts as being
    // for someone else.
    if ((!me || me->role != "admin") && person != c->person)
      return send(c, error_msg(kErrNotAllowed));
    // An absent ttl_min uses kDefaultInviteMinutes; new_invite refuses zero or a negative value.
    auto ttl = get_i64(msg, "ttl_min").value_or(kDefaultInviteMinutes);
    auto inv = new_invite(s, get_string(msg, "name").value_or(""),
                          get_string(msg, "role").value_or(""), person, ttl);
    if (!inv) return send(c, error_msg(inv.error().message()));
    OJ m = OJ::object();
    m["op"] = "invite_code";
    m["code"] = inv->code;
    m["expires"] = inv->expires;
    return send(c, std::move(m));
  }
  if (op == "invites_list" && faults_.on("invites-list-silent")) return;
  // A cancel is answered, like a listing, with the open invitations left.
  if (op == "invite_cancel") {
    auto slot = get_string(msg, "slot");
    // Cancel removes by slot in this connection's space only, and an unknown slot changes nothing.
    if (slot) std::erase_if(s.invites, [&](const Invite& i) { return i.slot == *slot; });
  }
  Invite* unused = nullptr;
  (void)space_of_slot("", &unused);  // drops the expired ones
  OJ items = OJ::array();
  for (const auto& i : s.invites) items.push_back(invite_json(i, false));
  OJ m = OJ::object();
  m["op"] = "invites";
  m["items"] = std::move(items);
  send(c, std::move(m));
}

void Anchor::on_manage(const ConnPtr& c, const J& msg, const std::string& op) {
  Space& s = *c->space;
  if (op == "settings") {
    auto it = msg.find("settings");
    if (it == msg.end() || !it->is_object()) return send(c, error_msg("ajustes no válidos"));
    // Only the fields present in settings change, and read_receipts counts only when it is a
    // boolean.
    if (auto v = get_string(*it, "ai_default")) s.settings.ai_default = *v;
    if (auto v = it->find("read_receipts"); v != it->end() && v->is_boolean())
      s.settings.read_receipts = v->get<bool>();
    if (auto v = get_string(*it, "ai_engine")) s.settings.ai_engine = *v;
    return directory_changed(s);
  }
  if (op == "revoke_device") {
    auto key = get_string(msg, "key");
    Device* d = key ? s.device(*key) : nullptr;
    if (!d) return send(c, error_msg("aparato desconocido"));
    // The device stays listed, marked revoked.
    d->revoked = true;
    return directory_changed(s);
  }
  if (op == "set_avatar") {
    auto person = get_string(msg, "person");
    if (!person || !s.person(*person)) return send(c, error_msg("persona desconocida"));
    // The old avatar goes first, so a request without data only removes it.
    std::erase_if(s.avatars, [&](const Avatar& a) { return a.person == *person; });
    if (auto data = get_string(msg, "data")) {
      auto bytes = unb64(*data);
      if (!bytes) return send(c, error_msg("imagen no válida"));
      // The stored type comes from the decoded bytes through mime_of, not from the request.
      s.avatars.push_back({*person, mime_of(*bytes), b64(*bytes), now_ms()});
    }
    // Every change bumps avatars_version, which on_hello checks before sending avatars.
    ++s.avatars_version;
    (void)save(s);
    return broadcast(s, avatars_msg(s));
  }
  if (op == "rename_ai" || op == "remove_person") {
    // "rename-ai-silent", "remove-person-error" and the like: the request heard, then no answer
    // or the fault's text as the refusal, and nothing changed.
    std::string fault = op == "rename_ai" ? "rename-ai-" : "remove-person-";
    if (faults_.on(fault + "silent")) return;
    const std::string id = get_string(msg, "person").value_or("");
    if (faults_.on(fault + "error")) {
      OJ m = OJ::object();
      m["op"] = op + "_result";
      m["person"] = id;
      m["error"] = faults_.text(fault + "error");
      return send(c, std::move(m));
    }
    Person* p = s.person(id);
    OJ m = OJ::object();
    m["op"] = op + "_result";
    m["person"] = id;
    // error starts as null and stays null only on success, which decides the directory change
    // below.
    m["error"] = nullptr;
    if (!p) {
      m["error"] = "persona desconocida";
    } else if (op == "rename_ai") {
      auto name = get_string(msg, "name");
      if (p->role != "ia") {
        m["error"] = "no es la IA";
      } else if (!name || name->empty()) {
        m["error"] = "nombre vacío";
      } else {
        p->name = *name;
      }
    } else {
      // Removing a person deactivates them and revokes every device they own.
      p->active = false;
      for (auto& d : s.devices)
        if (d.person == id) d.revoked = true;
    }
    const bool changed = m["error"].is_null();
    // The result goes out before the directory change is broadcast.
    send(c, std::move(m));
    if (changed) directory_changed(s);
    return;
  }
  send(c, error_msg("operación desconocida"));
}

}  // namespace test_anchor
