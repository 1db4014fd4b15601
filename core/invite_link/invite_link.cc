/*
 * Reads and writes the join links of a space. A version-1 payload is the JSON of one InviteLink in
 * unpadded URL base64; a bundle is "v2." followed by the base64 of the raw-DEFLATE-compressed JSON
 * of a MultiLink. Parsing runs strip_whitespace, then find_payload to cut the payload from an app
 * link, a web link or bare text, then base64 and inflation as needed, and finally validate on
 * every link. parse_invite accepts single links only; parse_link also takes bundles and tells
 * failures apart with LinkFailure.
 */
#include "core/invite_link/invite_link.h"

#include <zlib.h>

#include <charconv>
#include <set>

#include "base/encoding.h"
#include "core/model/write_to.h"

#ifndef VOKRA_WEB_HOST
// The host written into web links and searched for when parsing; a build may define its own.
#define VOKRA_WEB_HOST "vokra.example"
#endif

namespace invite_link {
namespace {

constexpr std::string_view kAppPrefix = "vokra://join#";
constexpr std::string_view kJoinPath = "/vokra/join";
// Bound on the decompressed JSON of a bundle.
constexpr std::size_t kMaxInflated = 16384;
constexpr std::size_t kMaxLinks = 8;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool is_url_b64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_';
}
bool all_url_b64(std::string_view s) {
  for (char c : s) {
    if (!is_url_b64(c)) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Unicode scalar values of a UTF-8 text (every byte that does not continue a sequence).
std::size_t scalar_count(std::string_view s) {
  // A two-byte character adds 1, since only its lead byte is not of the form 10xxxxxx.
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The payload of a pasted text (already without white space), or none when it is no link.
std::optional<std::string_view> find_payload(std::string_view text, bool version_prefix) {
  // With a '#', only what follows it can be the payload, and only when the part before contains
  // the web join path (ASCII case ignored) or starts with the app scheme; any other text with a
  // '#' is no link.
  if (auto hash = text.find('#'); hash != std::string_view::npos) {
    const std::string before = ascii_lower(text.substr(0, hash));
    const std::string web = ascii_lower(web_host()) + std::string(kJoinPath);
    if (before.find(web) != std::string::npos || before.starts_with("vokra:")) {
      return text.substr(hash + 1);
    }
    return std::nullopt;
  }
  // For the query forms the payload is everything after the prefix, whatever its characters.
  for (std::string_view prefix : {std::string_view("vokra://join/?d="),
                                  std::string_view("vokra://join?d=")}) {
    if (text.starts_with(prefix)) return text.substr(prefix.size());
  }
  // Only parse_link asks for this. A "vN." head with a non-empty URL-base64 rest is returned
  // whole, head included, because payload_json splits it again. Without the flag, "v2.…" fails the
  // next check, since '.' is not URL base64.
  if (version_prefix) {
    if (auto split = split_version(text)) {
      if (!split->second.empty() && all_url_b64(split->second)) return text;
      return std::nullopt;
    }
  }
  // A bare payload must be more than 40 URL-base64 characters.
  if (text.size() > 40 && all_url_b64(text)) return text;
  return std::nullopt;
}

std::optional<base::Bytes> decode_b64(std::string_view payload) {
  // Trailing '=' padding is tolerated by stripping it before the unpadded decoding.
  auto bytes = base::base64_decode(base::strip_trailing_eq(payload), base::Base64::url_nopad);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Raw DEFLATE into at most kMaxInflated bytes; more, or a stream that does not end, is none.
std::optional<std::string> inflate_raw(const base::Bytes& in) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  // The buffer is one byte over the bound, so output that fills it shows that kMaxInflated was
  // exceeded.
  std::string out(kMaxInflated + 1, '\0');
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // One Z_FINISH call: if the buffer runs out first, rc is not Z_STREAM_END and the result is
  // none.
  const int rc = inflate(&z, Z_FINISH);
  const std::size_t produced = out.size() - z.avail_out;
  inflateEnd(&z);
  if (rc != Z_STREAM_END || produced > kMaxInflated) return std::nullopt;
  out.resize(produced);
  return out;
}

base::Result<std::string> deflate_raw(std::string_view in) {
  z_stream z{};
  // The parameters of python's zlib.compressobj(9, zlib.DEFLATED, -15): the same bytes.
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::fail(base::Error("deflate"));
  }
  // deflateBound leaves room for a single Z_FINISH call to end the stream.
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const std::size_t produced = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return base::fail(base::Error("deflate"));
  out.resize(produced);
  return out;
}

// Decodes and bounds a compressed or plain payload into JSON text.
Expected<std::string> payload_json(std::string_view payload) {
  // A version head decides: 3 or above is TooNew and anything but 2 is Bad, so "v1." is refused; 2
  // means base64, then inflation. Without a head, the payload is plain base64 JSON.
  if (auto split = split_version(payload)) {
    if (split->first >= 3) return LinkFailure::TooNew;
    if (split->first != 2) return LinkFailure::Bad;
    auto packed = decode_b64(split->second);
    if (!packed) return LinkFailure::Bad;
    auto text = inflate_raw(*packed);
    if (!text) return LinkFailure::Bad;
    return std::move(*text);
  }
  auto bytes = decode_b64(payload);
  if (!bytes) return LinkFailure::Bad;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

base::Result<InviteLink> InviteLink::from_slice(std::span<const std::uint8_t> bytes) {
  return json::from_slice<InviteLink>(bytes);
}
base::Result<InviteLink> InviteLink::from_value(const json::Value& v) {
  return json::from_value<InviteLink>(v);
}
void InviteLink::serialize(std::string& out) const { model::write_to(out, *this); }
std::string InviteLink::serialize() const { return json::serialize(*this); }
std::string InviteLink::diag() const { return json::diag_text(*this); }

base::Result<void> InviteLink::validate() const {
  if (v != 1) return base::fail(base::Error("versión de enlace"));
  // The anchor key must be exactly 64 hex digits, in either case.
  bool key_ok = k.size() == 64;
  for (char ch : k) key_ok = key_ok && is_hex(ch);
  if (!key_ok) return base::fail(base::Error("llave"));
  if (code_digits(c).size() != 8) return base::fail(base::Error("código"));
  if (a.empty() || a.size() > 12) return base::fail(base::Error("direcciones"));
  // Name and person are bounded by scalar count, not by bytes.
  if (scalar_count(n) > 120) return base::fail(base::Error("nombre"));
  if (p && scalar_count(*p) > 64) return base::fail(base::Error("persona"));
  return {};
}

base::Result<MultiLink> MultiLink::from_value(const json::Value& v) {
  return json::from_value<MultiLink>(v);
}
base::Result<std::vector<InviteLink>> MultiLink::read_links(const json::Value& v) {
  auto multi = from_value(v);
  if (!multi) return base::fail(std::move(multi).error());
  // The bundle's size is checked first, then each link's validate, then anchor keys for uniqueness
  // ignoring ASCII case.
  if (multi->m.empty() || multi->m.size() > kMaxLinks) {
    return base::fail(base::Error("enlaces"));
  }
  std::set<std::string> keys;
  for (const InviteLink& link : multi->m) {
    if (auto ok = link.validate(); !ok) return base::fail(std::move(ok).error());
    if (!keys.insert(ascii_lower(link.k)).second) return base::fail(base::Error("llave repetida"));
  }
  return std::move(multi->m);
}
void MultiLink::serialize(std::string& out) const { model::write_to(out, *this); }
std::string MultiLink::serialize() const { return json::serialize(*this); }
std::string MultiLink::diag() const { return json::diag_text(*this); }

std::string_view web_host() { return VOKRA_WEB_HOST; }

std::string encode_payload(const InviteLink& link) {
  // Version-1 payloads have no head and no compression: plain JSON in base64.
  const std::string text = link.serialize();
  return base::base64_encode(bytes_of(text), base::Base64::url_nopad);
}

base::Result<std::string> encode_multi_payload(const MultiLink& links) {
  auto packed = deflate_raw(links.serialize());
  if (!packed) return base::fail(std::move(packed).error());
  // The "v2." head is what tells payload_json to decompress.
  return "v2." + base::base64_encode(bytes_of(*packed), base::Base64::url_nopad);
}

std::string app_link(std::string_view payload) { return std::string(kAppPrefix) + std::string(payload); }

std::string web_link(std::string_view payload) {
  // The payload goes after '#', which is how find_payload takes it back from a web link.
  return "https://" + std::string(web_host()) + std::string(kJoinPath) + "#" + std::string(payload);
}

std::optional<std::pair<std::uint32_t, std::string_view>> split_version(std::string_view payload) {
  // The payload needs 'v', then one to three characters before the first '.', made of an optional
  // '+' and decimal digits. Example: "v2.abc" gives {2, "abc"}; "v.abc" and "v1234.abc" give none.
  if (!payload.starts_with('v')) return std::nullopt;
  const std::size_t dot = payload.find('.', 1);
  if (dot == std::string_view::npos || dot < 2 || dot > 4) return std::nullopt;
  std::string_view digits = payload.substr(1, dot - 1);
  // std::from_chars does not take a leading '+', so the '+' is removed first.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return std::pair{n, payload.substr(dot + 1)};
}

std::optional<InviteLink> parse_invite(std::string_view text) {
  const std::string clean = strip_whitespace(text);
  auto payload = find_payload(clean, false);
  if (!payload) return std::nullopt;
  auto bytes = decode_b64(*payload);
  if (!bytes) return std::nullopt;
  auto link = InviteLink::from_slice(*bytes);
  if (!link || !link->validate()) return std::nullopt;
  return std::move(*link);
}

Expected<std::vector<InviteLink>> parse_link(std::string_view text) {
  const std::string clean = strip_whitespace(text);
  auto payload = find_payload(clean, true);
  if (!payload) return LinkFailure::NotLink;
  auto json_text = payload_json(*payload);
  if (!json_text) return json_text.error();
  auto value = json::Value::from_str(*json_text);
  if (!value) return LinkFailure::Bad;
  // Only an object with an unsigned integer v is routed by version: 2 reads a bundle, 1 falls
  // through, and any other value is TooNew. Everything else, a missing v included, takes the
  // single-link path, where validate requires v to be 1.
  if (value->is_object()) {
    const json::Value* v = value->find("v");
    if (v && v->is_number() && v->as_number().is_u64()) {
      const std::uint64_t version = v->as_number().u64();
      if (version == 2) {
        auto links = MultiLink::read_links(*value);
        if (!links) return LinkFailure::Bad;
        return std::move(*links);
      }
      if (version != 1) return LinkFailure::TooNew;
    }
  }
  auto link = InviteLink::from_value(*value);
  if (!link || !link->validate()) return LinkFailure::Bad;
  // A single link comes back as a one-element list, so callers treat both versions alike.
  return std::vector<InviteLink>{std::move(*link)};
}

std::string strip_whitespace(std::string_view text) {
  // The 25 White_Space code points, as UTF-8.
  static constexpr std::string_view kSpaces[] = {
      "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
      "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
      "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool skipped = false;
    // At each position the listed sequences are tried in turn; a match is skipped whole, otherwise
    // one byte is copied, so characters not in the list pass through byte by byte.
    for (std::string_view s : kSpaces) {
      if (text.substr(i).starts_with(s)) {
        i += s.size();
        skipped = true;
        break;
      }
    }
    if (!skipped) out += text[i++];
  }
  return out;
}

}  // namespace invite_link
