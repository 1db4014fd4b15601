/*
 * Writes the relay messages with json::Writer in a fixed field order and reads FromRelay in two
 * passes. First, read_members streams the top-level object and keeps, in a multimap, only the
 * values under keys any variant uses, skipping all others without building them. Then from_slice
 * takes "t" through field(), and build() pulls each required field of that variant through take(),
 * which rejects a missing or repeated key before converting the value. Candidate objects are
 * checked by cands_of, which tracks its own duplicates. parse_key_hex is an independent helper for
 * hex keys.
 */
#include "net/proto/relay_msg.h"

#include <limits>
#include <map>

#include "base/json/errors.h"
#include "base/json/reader.h"
#include "base/json/readers.h"
#include "base/json/value.h"
#include "base/json/writer.h"

namespace proto {
namespace {

using json::OrderedValue;

void write_list(json::Writer& w, const std::vector<std::string>& items) {
  w.begin_array();
  for (const auto& s : items) w.string(s);
  w.end_array();
}

// Maps a parsed value to the Found description that the JSON error texts use. Arrays and objects
// are reported only by kind, without their contents.
json::Found found_of(const OrderedValue& v) {
  switch (v.type()) {
    case OrderedValue::Type::null: return json::Found::null();
    case OrderedValue::Type::boolean: return json::Found::of_bool(v.as_bool());
    case OrderedValue::Type::number: return json::Found::of_number(v.as_number());
    case OrderedValue::Type::string: return json::Found::of_string(v.as_string());
    case OrderedValue::Type::array: return json::Found::sequence();
    case OrderedValue::Type::object: return json::Found::map();
  }
  return json::Found::null();
}

base::Result<std::string> text_of(const OrderedValue& v) {
  if (!v.is_string()) return base::fail(json::invalid_type(found_of(v), "a string"));
  return std::string(v.as_string());
}

// A non-number is a type error, while a number that is negative, fractional or above max is a
// value error. With the u32 bound, 4294967295 passes and 4294967296 fails.
base::Result<std::uint64_t> unsigned_of(const OrderedValue& v, std::uint64_t max,
                                        std::string_view name) {
  if (!v.is_number()) return base::fail(json::invalid_type(found_of(v), name));
  const json::Number& n = v.as_number();
  if (!n.is_u64() || n.u64() > max) return base::fail(json::invalid_value(found_of(v), name));
  return n.u64();
}

base::Result<std::vector<std::string>> list_of(const OrderedValue& v) {
  if (!v.is_array()) return base::fail(json::invalid_type(found_of(v), "a sequence"));
  std::vector<std::string> out;
  for (const auto& e : v.as_array()) {
    auto s = text_of(e);
    if (!s) return base::fail(std::move(s).error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Keys other than the three are ignored, and absent ones keep their defaults, so {} parses as
// empty lists and an empty nat. A repeated "local" fails at its second occurrence.
base::Result<Cands> cands_of(const OrderedValue& v) {
  if (!v.is_object()) return base::fail(json::invalid_type(found_of(v), "struct Cands"));
  Cands c;
  bool seen[3] = {false, false, false};
  static constexpr std::string_view kKeys[3] = {"local", "srflx", "nat"};
  for (const auto& [key, value] : v.as_object()) {
    int i = 0;
    while (i < 3 && kKeys[i] != key) ++i;
    if (i == 3) continue;
    if (seen[i]) return base::fail(json::duplicate_field(key));
    seen[i] = true;
    // Index 2 is "nat", the only string-valued key; indexes 0 and 1 are the two lists.
    if (i == 2) {
      auto s = text_of(value);
      if (!s) return base::fail(std::move(s).error());
      c.nat = std::move(*s);
    } else {
      auto l = list_of(value);
      if (!l) return base::fail(std::move(l).error());
      (i == 0 ? c.local : c.srflx) = std::move(*l);
    }
  }
  return c;
}

// Every key any variant reads; the values of other keys are skipped without being built.
constexpr std::string_view kKnown[] = {"t",    "ip",    "max_kbps", "viewer", "cands",
                                       "chan", "nonce", "req",      "code"};

bool is_known(std::string_view key) {
  for (auto k : kKnown) {
    if (k == key) return true;
  }
  return false;
}

// The members of the message object under known keys, every occurrence kept.
using Members = std::multimap<std::string, OrderedValue, std::less<>>;

// The body must be an object; even leading whitespace followed by an array fails with the
// FromRelay type error. enter and leave bracket the nesting, and next_key returns false at the
// closing brace.
base::Result<Members> read_members(std::span<const std::uint8_t> body) {
  json::Reader r(body);
  if (r.peek_nonws() != '{') return base::fail(r.invalid_type_here("internally tagged enum FromRelay"));
  if (auto e = r.enter(); !e) return base::fail(std::move(e).error());
  r.eat();
  Members members;
  bool first = true;
  std::string_view key;
  for (;;) {
    auto more = r.next_key(first, key);
    if (!more) return base::fail(std::move(more).error());
    if (!*more) break;
    // The key is copied into an owned string before the reader advances, since the multimap must
    // own its keys.
    std::string k(key);
    if (auto e = r.parse_colon(); !e) return base::fail(std::move(e).error());
    // Known keys are kept even when they belong to another variant, so every occurrence of them is
    // stored. Only build() decides which keys matter.
    if (is_known(k)) {
      auto v = json::read_retained_value(r);
      if (!v) return base::fail(std::move(v).error());
      members.emplace(std::move(k), std::move(*v));
    } else if (auto e = r.skip_value(); !e) {
      return base::fail(std::move(e).error());
    }
  }
  r.leave();
  if (auto e = r.end_object(); !e) return base::fail(std::move(e).error());
  if (auto e = r.end(); !e) return base::fail(std::move(e).error());
  return members;
}

// The one value of a required field.
base::Result<const OrderedValue*> field(const Members& m, std::string_view key) {
  // Only keys that build() asks for are checked for repeats. A welcome carrying "code" twice still
  // parses, because nothing reads "code" for that tag.
  const auto n = m.count(key);
  if (n == 0) return base::fail(json::missing_field(key));
  if (n > 1) return base::fail(json::duplicate_field(key));
  return &m.find(key)->second;
}

template <class T, class F>
base::Result<void> take(const Members& m, std::string_view key, T& out, F convert) {
  auto v = field(m, key);
  if (!v) return base::fail(std::move(v).error());
  auto r = convert(**v);
  if (!r) return base::fail(std::move(r).error());
  // The cast narrows the u64 from kU32 into a uint32 field; unsigned_of has already bounded the
  // value, so it fits.
  out = static_cast<T>(std::move(*r));
  return {};
}

constexpr auto kU32 = [](const OrderedValue& v) {
  return unsigned_of(v, std::numeric_limits<std::uint32_t>::max(), "u32");
};
constexpr auto kU64 = [](const OrderedValue& v) {
  return unsigned_of(v, std::numeric_limits<std::uint64_t>::max(), "u64");
};
constexpr auto kText = [](const OrderedValue& v) { return text_of(v); };
constexpr auto kCands = [](const OrderedValue& v) { return cands_of(v); };

#define VOKRA_TAKE(key, out, conv)                                              \
  if (auto e_ = take(m, key, out, conv); !e_) return base::fail(std::move(e_).error())

// Fields are taken in the listed order, so when several are wrong the first failing one in that
// order is the error returned. Keys of other variants that are present are ignored.
base::Result<FromRelay> build(const Members& m, std::string_view tag) {
  FromRelay out;
  if (tag == "welcome") {
    FromRelay::Welcome w;
    VOKRA_TAKE("ip", w.ip, kText);
    VOKRA_TAKE("max_kbps", w.max_kbps, kU32);
    out.msg = std::move(w);
  } else if (tag == "incoming") {
    FromRelay::Incoming i;
    VOKRA_TAKE("viewer", i.viewer, kText);
    VOKRA_TAKE("ip", i.ip, kText);
    VOKRA_TAKE("cands", i.cands, kCands);
    VOKRA_TAKE("chan", i.chan, kU64);
    VOKRA_TAKE("nonce", i.nonce, kU64);
    out.msg = std::move(i);
  } else if (tag == "peer") {
    FromRelay::Peer p;
    VOKRA_TAKE("req", p.req, kU32);
    VOKRA_TAKE("ip", p.ip, kText);
    VOKRA_TAKE("cands", p.cands, kCands);
    VOKRA_TAKE("chan", p.chan, kU64);
    VOKRA_TAKE("nonce", p.nonce, kU64);
    out.msg = std::move(p);
  } else if (tag == "error") {
    FromRelay::Error e;
    VOKRA_TAKE("req", e.req, kU32);
    VOKRA_TAKE("code", e.code, kText);
    out.msg = std::move(e);
  } else {
    static constexpr std::string_view kTags[] = {"welcome", "incoming", "peer", "error"};
    return base::fail(json::unknown_variant(tag, kTags));
  }
  return out;
}

#undef VOKRA_TAKE

}  // namespace

// Any role other than host is written as "viewer".
std::string_view role_text(RelayRole role) { return role == RelayRole::host ? "host" : "viewer"; }

void Cands::serialize(json::Writer& w) const {
  w.begin_object();
  w.key("local");
  write_list(w, local);
  w.key("srflx");
  write_list(w, srflx);
  w.key("nat");
  w.string(nat);
  w.end_object();
}

std::string Cands::to_json() const {
  std::string out;
  json::Writer w(out);
  serialize(w);
  return out;
}

// "t" is written first and each variant's fields follow in a fixed order. The final branch assumes
// Connect, the only alternative left after the first three checks.
std::string ToRelay::serialize() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("t");
  if (const auto* h = std::get_if<Hello>(&msg)) {
    w.string("hello");
    w.key("role");
    w.string(role_text(h->role));
    w.key("ver");
    // ver is a uint32 and is written through the u64 writer, so it appears as a plain unsigned
    // number.
    w.u64(h->ver);
    w.key("cands");
    h->cands.serialize(w);
    w.key("allow");
    write_list(w, h->allow);
    w.key("app");
    w.string(h->app);
  } else if (const auto* a = std::get_if<Allow>(&msg)) {
    w.string("allow");
    w.key("allow");
    write_list(w, a->allow);
  } else if (const auto* u = std::get_if<Update>(&msg)) {
    w.string("update");
    w.key("cands");
    u->cands.serialize(w);
  } else {
    const auto& c = std::get<Connect>(msg);
    w.string("connect");
    w.key("req");
    w.u64(c.req);
    w.key("host");
    w.string(c.host);
    w.key("cands");
    c.cands.serialize(w);
  }
  w.end_object();
  return out;
}

// The tag must be a string present exactly once: a missing "t" is a missing-field error, and a
// number under "t" is a type error, both raised before build() runs.
base::Result<FromRelay> FromRelay::from_slice(std::span<const std::uint8_t> body) {
  auto members = read_members(body);
  if (!members) return base::fail(std::move(members).error());
  auto tag_value = field(*members, "t");
  if (!tag_value) return base::fail(std::move(tag_value).error());
  auto tag = text_of(**tag_value);
  if (!tag) return base::fail(std::move(tag).error());
  return build(*members, *tag);
}

std::string FromRelay::serialize() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("t");
  if (const auto* m = std::get_if<Welcome>(&msg)) {
    w.string("welcome");
    w.key("ip");
    w.string(m->ip);
    w.key("max_kbps");
    w.u64(m->max_kbps);
  } else if (const auto* i = std::get_if<Incoming>(&msg)) {
    w.string("incoming");
    w.key("viewer");
    w.string(i->viewer);
    w.key("ip");
    w.string(i->ip);
    w.key("cands");
    i->cands.serialize(w);
    w.key("chan");
    w.u64(i->chan);
    w.key("nonce");
    w.u64(i->nonce);
  } else if (const auto* p = std::get_if<Peer>(&msg)) {
    w.string("peer");
    w.key("req");
    w.u64(p->req);
    w.key("ip");
    w.string(p->ip);
    w.key("cands");
    p->cands.serialize(w);
    w.key("chan");
    w.u64(p->chan);
    w.key("nonce");
    w.u64(p->nonce);
  } else {
    const auto& e = std::get<Error>(msg);
    w.string("error");
    w.key("req");
    w.u64(e.req);
    w.key("code");
    w.string(e.code);
  }
  w.end_object();
  return out;
}

// Only the six ASCII whitespace characters are trimmed, and only at the ends. A space inside the
// 64 characters makes digit() return -1 and the parse fail.
std::optional<std::array<std::uint8_t, 32>> parse_key_hex(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.size() != 64) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = digit(text[2 * i]);
    const int lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Each byte is the high digit times 16 plus the low digit; for example, "a0" gives 10*16+0 =
    // 160, and "A0" gives the same.
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

}  // namespace proto
