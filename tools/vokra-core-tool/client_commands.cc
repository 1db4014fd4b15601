// The client group: a space folder opened as the application opens it, a two-device fixture
// space with its fake anchor, own messages, ingesting anchor batches, blob files, host look-ups.
#include <unistd.h>

#include <climits>
#include <fstream>
#include <iterator>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/encoding.h"
#include "base/json/writer.h"
#include "core/client/client.h"
#include "core/client/codec.h"
#include "core/client/events/append.h"
#include "core/client/events/body_crypto.h"
#include "core/client/events/ingest.h"
#include "core/client/messaging/blob_crypto.h"
#include "core/client/meta.h"
#include "core/client/session/resolve.h"
#include "core/client/testing/fixtures.h"
#include "core/model/content.h"
#include "core/store/rows.h"
#include "tools/vokra-core-tool/space_helpers.h"
#include "tools/vokra-core-tool/tool.h"

namespace tool {
namespace {

using client::testing::Key32;

// Parses the whole text as JSON and fails with a usage error unless the top value is an array;
// read_events, read_stored and run_resolve_hosts all take their input through here.
base::Result<std::vector<json::Value>> read_array(std::string_view text) {
  auto v = json::Value::from_str(text);
  if (!v) return base::fail(std::move(v).error());
  if (!v->is_array()) return base::fail(usage_error("se esperaba una lista"));
  return v->as_array();
}

// Each array item is printed back to JSON text and parsed again as a model::Event, so an item is
// accepted exactly when Event::from_str accepts it; the first item that fails ends the whole read
// with that error and no partial list.
base::Result<std::vector<model::Event>> read_events(std::string_view text) {
  auto items = read_array(text);
  if (!items) return base::fail(std::move(items).error());
  std::vector<model::Event> out;
  for (const auto& item : *items) {
    auto ev = model::Event::from_str(item.to_string());
    if (!ev) return base::fail(std::move(ev).error());
    out.push_back(std::move(*ev));
  }
  return out;
}

// Hand-built JSON array: a comma goes before every event but the first, so an empty list gives
// "[]" and two events give "[e1,e2]".
std::string events_json(const std::vector<model::Event>& events) {
  std::string out = "[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i) out += ',';
    events[i].serialize(out);
  }
  return out + "]";
}

// open DIR: "<device key> <state>".
int run_open(const Command& self, Args args) {
  if (args.size() != 1) return usage(self);
  auto c = open_space(args[0]);
  if (!c) return tool::fail(c.error());
  // Prints the device key, a space, then the text form of the connection state of the freshly
  // opened client.
  write_line((*c)->device_key() + " " + std::string(client::state_text(client::connection_state(**c))));
  return 0;
}

// The fixture's persistent part: ids, keys and seeds for the peer, the anchor's numbering.
struct Fixture {
  // The five 32-byte secrets are stored as hex and are required when loading, while the four
  // device strings may be absent; next_n and known carry the fake anchor's numbering from one tool
  // run to the next.
  Key32 space_seed{}, b_seed{}, b_box{}, general{}, secret{};
  std::string a_key, a_box, b_key, b_box_pub;
  std::uint64_t next_n = 1;
  std::map<std::string, std::uint64_t> known;
};

// Yields 0 both for a non-number and for a number that is not a u64, so a missing or negative
// count reads the same as zero.
std::uint64_t u64_of(const json::Value& v) {
  return v.is_number() && v.as_number().is_u64() ? v.as_number().u64() : 0;
}
// Reads the u64 form first and the i64 form second; anything else, including a non-number, gives
// 0.
std::int64_t i64_of(const json::Value& v) {
  if (!v.is_number()) return 0;
  const auto& n = v.as_number();
  return n.is_u64() ? static_cast<std::int64_t>(n.u64()) : n.is_i64() ? n.i64() : 0;
}

std::string key_hex(const Key32& k) { return base::hex_encode(k); }

// A missing or non-string field fails with a usage error that names the field; otherwise
// parse_key_hex alone decides whether the hex is a valid key.
base::Result<Key32> key_of(const json::Value& o, std::string_view name) {
  const json::Value* v = o.find(name);
  if (!v || !v->is_string()) return base::fail(usage_error("fixture.json: falta " + std::string(name)));
  return client::parse_key_hex(v->as_string());
}

base::Result<void> save_fixture(const std::filesystem::path& dir, const Fixture& f) {
  json::Value o = json::Value::object();
  // The space id "s1" and the person "p-eva" are written as constants here; they match what
  // build_fixture puts in the directory, and load_fixture never reads them back.
  o.set("space", "s1");
  o.set("space_seed", key_hex(f.space_seed));
  o.set("a_device", f.a_key);
  o.set("a_box", f.a_box);
  o.set("b_device", f.b_key);
  o.set("b_box", f.b_box_pub);
  o.set("b_seed", key_hex(f.b_seed));
  o.set("b_box_secret", key_hex(f.b_box));
  o.set("b_person", "p-eva");
  o.set("key_c-general", key_hex(f.general));
  o.set("key_c-secret", key_hex(f.secret));
  o.set("next_n", f.next_n);
  json::Value known = json::Value::object();
  for (const auto& [id, n] : f.known) known.set(id, n);
  o.set("known", std::move(known));
  // The file is truncated and rewritten whole; checking the stream after the write also catches a
  // file that could not be opened.
  std::ofstream out(dir / "fixture.json", std::ios::trunc);
  out << o.to_pretty_string() << "\n";
  if (!out) return base::fail(base::Error("fixture.json"));
  return {};
}

base::Result<Fixture> load_fixture(const std::filesystem::path& dir) {
  std::ifstream in(dir / "fixture.json");
  // A missing file gives empty text, which the JSON parse below rejects, so a wrong FIXDIR fails
  // here rather than yielding a blank fixture.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto o = json::Value::from_str(text);
  if (!o) return base::fail(std::move(o).error());
  Fixture f;
  for (auto [name, slot] : {std::pair{"space_seed", &f.space_seed}, {"b_seed", &f.b_seed},
                            {"b_box_secret", &f.b_box}, {"key_c-general", &f.general},
                            {"key_c-secret", &f.secret}}) {
    auto k = key_of(*o, name);
    if (!k) return base::fail(std::move(k).error());
    *slot = *k;
  }
  // Device fields that are absent or not strings are skipped silently and keep their empty
  // default.
  for (auto [name, slot] : {std::pair{"a_device", &f.a_key}, {"a_box", &f.a_box},
                            {"b_device", &f.b_key}, {"b_box", &f.b_box_pub}}) {
    if (auto* v = o->find(name); v && v->is_string()) *slot = v->as_string();
  }
  // Without next_n the default of 1 stays, so numbering starts over from the first number.
  if (auto* n = o->find("next_n"); n && n->is_number()) f.next_n = u64_of(*n);
  if (auto* known = o->find("known"); known && known->is_object()) {
    for (const auto& [id, n] : known->as_object()) f.known[std::string(id)] = u64_of(n);
  }
  return f;
}

client::testing::FakeAnchor anchor_of(const Fixture& f) {
  // Rebuilds the anchor from its seed and then restores the counter and the known map, so its
  // numbers continue where the last saved run stopped instead of repeating earlier ones.
  client::testing::FakeAnchor a(f.space_seed);
  a.set_next_n(f.next_n);
  a.known() = f.known;
  return a;
}

base::Result<void> build_fixture(const std::filesystem::path& root) {
  using namespace client::testing;
  Fixture f;
  f.space_seed = random_key();
  f.general = random_key();
  f.secret = random_key();
  // Both device folders are opened (and created as the app does) before any key material is read
  // from them.
  auto a = open_space((root / "a").string());
  if (!a) return base::fail(std::move(a).error());
  auto b = open_space((root / "b").string());
  if (!b) return base::fail(std::move(b).error());
  // The peer's signing seed and box secret are copied out so that a test can act as device b later
  // without opening its folder.
  std::copy_n((*b)->keys().signing.seed().begin(), 32, f.b_seed.begin());
  std::copy_n((*b)->keys().box_secret.data(), 32, f.b_box.begin());
  f.a_key = (*a)->device_key();
  f.a_box = base::hex_encode((*a)->keys().box_public);
  f.b_key = (*b)->device_key();
  f.b_box_pub = base::hex_encode((*b)->keys().box_public);
  FakeAnchor anchor(f.space_seed);
  model::Directory dir;
  dir.space = "s1";
  dir.version = 1;
  // Version 1 of the directory, signed by the fake anchor: Ana is admin on device a, Eva is member
  // on device b.
  dir.persons = {person("p-ana", "Ana", model::Role::admin), person("p-eva", "Eva", model::Role::member)};
  dir.devices = {device(f.a_key, f.a_box, "p-ana"), device(f.b_key, f.b_box_pub, "p-eva")};
  const auto space = anchor.space_info("s1", "Acme");
  const auto signed_dir = anchor.sign(dir);
  if (auto e = join(**a, space, "p-ana", signed_dir); !e) return e;
  if (auto e = join(**b, space, "p-eva", signed_dir); !e) return e;
  // Device a receives only the c-general key, while b receives both, so a can write and read only
  // the public channel.
  if (auto e = put_key(**a, "c-general", 0, f.general); !e) return e;
  if (auto e = put_key(**b, "c-general", 0, f.general); !e) return e;
  if (auto e = put_key(**b, "c-secret", 0, f.secret); !e) return e;
  std::vector<model::Event> creates;
  // Two channels, one public and one private, both with both persons as members; device a authors
  // both create events.
  for (auto [id, kind] : {std::pair{"c-general", "public"}, {"c-secret", "private"}}) {
    auto body = json::Value::from_str(std::string(R"({"ai_mode":"all","kind":")") + kind +
                                      R"(","members":["p-ana","p-eva"],"name":")" + id + R"("})");
    auto own = client::append_event(**a, id, model::EventKind::channel_create, *body, std::nullopt);
    if (!own) return base::fail(std::move(own).error());
    creates.push_back(own->event);
  }
  // The anchor numbers the two creates once and the same batch is ingested into both devices, so a
  // and b start with identical numbered history.
  const auto batch = anchor.number(creates);
  if (auto e = client::ingest_events(**a, batch, true); !e) return e;
  if (auto e = client::ingest_events(**b, batch, true); !e) return e;
  // One past the last number handed out, so the next anchor-number call continues the sequence.
  f.next_n = anchor.last_n() + 1;
  f.known = anchor.known();
  return save_fixture(root, f);
}

// fixture-space DIR: devices DIR/a and DIR/b of space "s1", DIR/fixture.json for the peer.
int run_fixture_space(const Command& self, Args args) {
  if (args.size() != 1) return usage(self);
  if (auto e = build_fixture(std::filesystem::path(args[0])); !e) return tool::fail(e.error());
  return 0;
}

// anchor-number FIXDIR: events on stdin -> Stored records from the fixture's anchor.
int run_anchor_number(const Command& self, Args args) {
  // Loads the fixture, numbers the stdin events, saves the advanced counter and only then prints;
  // if the save fails nothing is printed, and the saved state stays as it was.
  if (args.size() != 1) return usage(self);
  const std::filesystem::path dir(args[0]);
  auto f = load_fixture(dir);
  if (!f) return tool::fail(f.error());
  auto events = read_events(read_stdin());
  if (!events) return tool::fail(events.error());
  auto anchor = anchor_of(*f);
  const auto stored = anchor.number(*events);
  f->next_n = anchor.last_n() + 1;
  f->known = anchor.known();
  if (auto e = save_fixture(dir, *f); !e) return tool::fail(e.error());
  // Each record is written as {"n":…,"at":…,"ev":…}, the same shape that read_stored accepts, so
  // this output can be piped straight into ingest.
  std::string out = "[";
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (i) out += ',';
    out += R"({"n":)" + std::to_string(stored[i].n) + R"(,"at":)" + std::to_string(stored[i].at) +
           R"(,"ev":)" + stored[i].ev.serialize() + "}";
  }
  write_line(out + "]");
  return 0;
}

// append-msg DIR CHANNEL: the text on stdin as a message; prints its id.
int run_append_msg(const Command& self, Args args) {
  if (args.size() != 2) return usage(self);
  auto c = open_space(args[0]);
  if (!c) return tool::fail(c.error());
  model::MsgContent m;
  // All of stdin, a trailing newline included, becomes the message text.
  m.text = read_stdin();
  // The serialized content is encrypted with the channel's key on this device; the event itself
  // gets an empty JSON body and carries only the encrypted part.
  auto enc = client::encrypt_body(**c, args[1], base::as_bytes(m.serialize()));
  if (!enc) return tool::fail(enc.error());
  auto own = client::append_event(**c, args[1], model::EventKind::msg, json::Value(), *enc);
  if (!own) return tool::fail(own.error());
  write_line(own->id);
  return 0;
}

// pending DIR: at most 200 own events not yet accepted, as a JSON array.
int run_pending(const Command& self, Args args) {
  if (args.size() != 1) return usage(self);
  auto c = open_space(args[0]);
  if (!c) return tool::fail(c.error());
  // Asks for at most 200 events, so a longer backlog is shown only in part.
  auto events = client::pending_own_events(**c, 200);
  if (!events) return tool::fail(events.error());
  write_line(events_json(*events));
  return 0;
}

base::Result<std::vector<model::Stored>> read_stored(std::string_view text) {
  auto items = read_array(text);
  if (!items) return base::fail(std::move(items).error());
  std::vector<model::Stored> out;
  for (const auto& item : *items) {
    // Anything that is not an object gets null fields and fails the check below with the same
    // usage error as a missing field.
    const json::Value* n = item.is_object() ? item.find("n") : nullptr;
    const json::Value* at = item.is_object() ? item.find("at") : nullptr;
    const json::Value* ev = item.is_object() ? item.find("ev") : nullptr;
    if (!n || !n->is_number() || !at || !at->is_number() || !ev) {
      return base::fail(usage_error("Stored: n, at, ev"));
    }
    auto event = model::Event::from_str(ev->to_string());
    if (!event) return base::fail(std::move(event).error());
    // n passes through u64_of and at through i64_of, so a negative n becomes 0.
    out.push_back(model::Stored{u64_of(*n),
                                i64_of(*at), std::move(*event)});
  }
  return out;
}

// ingest DIR [--backfill]: Stored records on stdin; prints each notification sent.
int run_ingest(const Command& self, Args args) {
  // Takes exactly DIR, or DIR followed by the literal --backfill; any other shape prints usage.
  if (args.empty() || args.size() > 2 || (args.size() == 2 && args[1] != "--backfill")) {
    return usage(self);
  }
  auto c = open_space(args[0]);
  if (!c) return tool::fail(c.error());
  auto batch = read_stored(read_stdin());
  if (!batch) return tool::fail(batch.error());
  // The subscription is made before ingesting so that every notification the ingest sends is
  // captured.
  auto rx = client::subscribe(**c);
  // The last argument is true for a plain ingest and false when --backfill is given.
  auto r = client::ingest_events(**c, *batch, args.size() == 1);
  // Notes are printed before the result is checked, so a failing batch still shows what it sent
  // before the error.
  print_notes(rx);
  if (!r) return tool::fail(r.error());
  return 0;
}

// process-pending DIR: retries waiting events; prints each notification sent.
int run_process_pending(const Command& self, Args args) {
  if (args.size() != 1) return usage(self);
  auto c = open_space(args[0]);
  if (!c) return tool::fail(c.error());
  auto rx = client::subscribe(**c);
  // Runs with std::nullopt as its second argument; the notifications are captured and printed the
  // same way as in ingest.
  auto r = client::process_pending(**c, std::nullopt);
  print_notes(rx);
  if (!r) return tool::fail(r.error());
  return 0;
}

// dump-messages DIR: "n<TAB>person<TAB>deleted<TAB>text" in rid order, "-" for no number.
int run_dump_messages(const Command& self, Args args) {
  if (args.size() != 1) return usage(self);
  auto c = open_space(args[0]);
  if (!c) return tool::fail(c.error());
  // The store mutex is held for the whole read because the database is queried directly, outside
  // the client's own calls.
  std::lock_guard lock((*c)->store_mutex());
  auto st = (*c)->db().prepare("SELECT n, person, deleted, text FROM messages ORDER BY rid");
  if (!st) return tool::fail(st.error());
  for (;;) {
    auto more = st->step();
    if (!more) return tool::fail(more.error());
    if (!*more) break;
    // n may be null: a row with null n, person p-ana, deleted 0 and text hola prints as
    // "-\tp-ana\t0\thola".
    auto n = st->opt_int64(0);
    auto person = st->text(1);
    auto deleted = st->int64(2);
    auto text = st->text(3);
    // Any column that cannot be read ends the dump with an error, after the rows already printed.
    if (!n || !person || !deleted || !text) return tool::fail(base::Error("fila"));
    write_line((*n ? std::to_string(**n) : std::string("-")) + "\t" + *person + "\t" +
               std::to_string(*deleted) + "\t" + *text);
  }
  return 0;
}

// blob-encrypt KEY OUT: plain on stdin, blob file to OUT; prints the blob id.
int run_blob_encrypt(const Command& self, Args args) {
  if (args.size() != 2) return usage(self);
  auto key = client::parse_key_hex(args[0]);
  if (!key) return tool::fail(key.error());
  const std::string plain = read_stdin();
  auto blob = client::encrypt_blob(*key, base::as_bytes(plain));
  if (!blob) return tool::fail(blob.error());
  // Binary mode keeps the ciphertext bytes unchanged; the stream check after the write also covers
  // a path that could not be opened.
  std::ofstream out(std::string(args[1]), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(blob->bytes.data()), blob->bytes.size());
  if (!out) return tool::fail(base::Error("escribir " + std::string(args[1])));
  write_line(blob->id);
  return 0;
}

// blob-decrypt KEY SIZE: blob file on stdin, plain bytes out.
int run_blob_decrypt(const Command& self, Args args) {
  if (args.size() != 2) return usage(self);
  auto key = client::parse_key_hex(args[0]);
  if (!key) return tool::fail(key.error());
  // The size text goes through parse_u64_or_zero and is handed to decrypt_blob together with the
  // whole of stdin.
  const std::uint64_t size = store::parse_u64_or_zero(args[1]);
  const std::string blob = read_stdin();
  auto plain = client::decrypt_blob(*key, base::as_bytes(blob), size);
  if (!plain) return tool::fail(plain.error());
  write_out(base::as_text(*plain));
  return 0;
}

// resolve-hosts: a JSON array of address texts in, a JSON array of address lists out.
int run_resolve_hosts(const Command& self, Args args) {
  if (!args.empty()) return usage(self);
  auto items = read_array(read_stdin());
  if (!items) return tool::fail(items.error());
  std::vector<std::string> texts;
  for (const auto& v : *items) {
    // Every element must be a string; a single other value fails the whole call before any
    // look-up.
    if (!v.is_string()) return tool::fail(usage_error("se esperaba texto"));
    texts.emplace_back(v.as_string());
  }
  // A local io_context runs the resolving coroutine; run returns once the coroutine has finished,
  // so the future is ready when get is called below.
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, client::resolve_anchor_hosts(std::move(texts)),
                                 boost::asio::use_future);
  io.run();
  std::string out;
  json::Writer w(out);
  w.begin_array();
  // Writes one inner array of address strings for each list that resolve_anchor_hosts returns.
  for (const auto& list : f.get()) {
    w.begin_array();
    for (const auto& a : list) w.string(a);
    w.end_array();
  }
  w.end_array();
  write_line(out);
  return 0;
}

// Each entry pairs the command name with its usage text and its handler; the usage text is what
// usage(self) shows when a handler rejects its arguments.
constexpr Command kClientCommands[] = {
    {"open", "DIR", run_open},
    {"fixture-space", "DIR", run_fixture_space},
    {"anchor-number", "FIXDIR", run_anchor_number},
    {"append-msg", "DIR CHANNEL", run_append_msg},
    {"pending", "DIR", run_pending},
    {"ingest", "DIR [--backfill]", run_ingest},
    {"process-pending", "DIR", run_process_pending},
    {"dump-messages", "DIR", run_dump_messages},
    {"blob-encrypt", "KEYHEX OUT", run_blob_encrypt},
    {"blob-decrypt", "KEYHEX SIZE", run_blob_decrypt},
    {"resolve-hosts", "", run_resolve_hosts},
};

}  // namespace

// Hands the table to the caller as a span over this file's constant array.
std::span<const Command> client_commands() { return kClientCommands; }

}  // namespace tool
