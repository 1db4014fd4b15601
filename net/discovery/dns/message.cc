/*
 * Parses mDNS packets through a bounds-checked big-endian Cursor and writes queries. read_message
 * reads the header counts, skips the questions, then calls read_record, which reads the name, the
 * fixed fields and the data. Any failure stops the reading and is stored in Message::fault next to
 * the records read so far. write_query turns dotted names into length-prefixed labels, undoing the
 * escapes that append_label adds.
 */
#include "net/discovery/dns/message.h"

#include <algorithm>

namespace dns {
namespace {

constexpr std::size_t kHeaderBytes = 12;

base::Error malformed(std::string what) { return base::Error("DNS: " + std::move(what)); }

// Each read fails and leaves pos_ unchanged when fewer bytes are left than it needs.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> p) : p_(p) {}

  std::size_t pos() const { return pos_; }
  std::size_t left() const { return p_.size() - pos_; }
  std::span<const std::uint8_t> packet() const { return p_; }
  bool skip(std::size_t n) {
    if (n > left()) return false;
    pos_ += n;
    return true;
  }
  bool u8(std::uint8_t& v) {
    if (left() < 1) return false;
    v = p_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (left() < 2) return false;
    v = static_cast<std::uint16_t>(p_[pos_] << 8 | p_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (left() < 4) return false;
    v = static_cast<std::uint32_t>(p_[pos_]) << 24 | static_cast<std::uint32_t>(p_[pos_ + 1]) << 16 |
        static_cast<std::uint32_t>(p_[pos_ + 2]) << 8 | p_[pos_ + 3];
    pos_ += 4;
    return true;
  }

 private:
  std::span<const std::uint8_t> p_;
  std::size_t pos_ = 0;
};

void append_label(std::string& out, std::span<const std::uint8_t> label) {
  for (std::uint8_t c : label) {
    // Escaping keeps a wire label such as a.b from reading back as two labels.
    if (c == '.' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  out += '.';
}

// Reads a possibly compressed name at the cursor and moves the cursor past it (past the first
// pointer when there is one).
base::Result<std::string> read_name(Cursor& c) {
  const auto p = c.packet();
  std::size_t at = c.pos();
  std::optional<std::size_t> resume;  // where the cursor goes after the first jump
  // Counts length bytes and label bytes (not pointers), plus 1 for the final zero; this is what
  // the 255-byte limit measures.
  std::size_t wire_bytes = 0;
  std::string out;
  for (std::size_t steps = 0;; ++steps) {
    if (steps > kMaxNameSteps) return base::fail(malformed("name with too many labels"));
    if (at >= p.size()) return base::fail(malformed("name runs past the packet"));
    const std::uint8_t len = p[at];
    // With the top two bits set, the byte starts a pointer whose 14-bit offset is its low 6 bits
    // followed by the next byte: 0xC0 0x0C points to offset 12, just past the header.
    if ((len & 0xC0) == 0xC0) {
      if (at + 1 >= p.size()) return base::fail(malformed("name runs past the packet"));
      const std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | p[at + 1];
      // Only backwards: a loop or a forward chain cannot be built from pointers like that.
      if (target >= at) return base::fail(malformed("compression pointer not backwards"));
      // Only the first jump sets where the cursor resumes, 2 bytes after that pointer.
      if (!resume) resume = at + 2;
      at = target;
      continue;
    }
    if ((len & 0xC0) != 0) return base::fail(malformed("unknown label type"));
    wire_bytes += 1 + len;
    if (wire_bytes > kMaxNameBytes) return base::fail(malformed("name over 255 bytes"));
    if (len == 0) {
      if (out.empty()) out = ".";
      const std::size_t end = resume ? *resume : at + 1;
      // end is never before c.pos(), because at only moves forward until a jump, and resume is at
      // least 2 past the start.
      c.skip(end - c.pos());
      return out;
    }
    if (at + 1 + len > p.size()) return base::fail(malformed("name runs past the packet"));
    append_label(out, p.subspan(at + 1, len));
    at += 1 + len;
  }
}

base::Result<void> read_rdata(Cursor& c, Record& r, std::size_t rdlength) {
  // read_record has already checked that rdlength bytes remain, so end lies inside the packet and
  // the final skip succeeds.
  const std::size_t end = c.pos() + rdlength;
  const auto p = c.packet();
  switch (r.type) {
    case kTypeA:
      if (rdlength != 4) return base::fail(malformed("A record of wrong length"));
      std::copy_n(p.begin() + static_cast<std::ptrdiff_t>(c.pos()), 4, r.addr.begin());
      break;
    case kTypeAaaa:
      if (rdlength != 16) return base::fail(malformed("AAAA record of wrong length"));
      std::copy_n(p.begin() + static_cast<std::ptrdiff_t>(c.pos()), 16, r.addr.begin());
      break;
    case kTypePtr:
    case kTypeSrv: {
      // The record's data alone: its name may point back into the packet, never past `end`.
      Cursor sub(p.first(end));
      // Starting at the record's data keeps earlier bytes reachable for backward pointers, while a
      // label running past end fails as past the packet.
      sub.skip(c.pos());
      std::uint16_t priority = 0, weight = 0;
      // Priority and weight are read only for the length check and are not stored.
      if (r.type == kTypeSrv && (!sub.u16(priority) || !sub.u16(weight) || !sub.u16(r.port))) {
        return base::fail(malformed("SRV record too short"));
      }
      auto name = read_name(sub);
      if (!name) return base::fail(name.error());
      // The data must end exactly where the name ends; a PTR holding a root name followed by two
      // extra bytes fails here.
      if (sub.pos() != end) return base::fail(malformed("record data of wrong length"));
      r.target = std::move(*name);
      break;
    }
    case kTypeTxt: {
      std::size_t at = c.pos();
      while (at < end) {
        // Each string is a length byte followed by that many bytes; a zero length gives an empty
        // string, and rdlength 0 gives no strings.
        const std::size_t len = p[at];
        if (at + 1 + len > end) return base::fail(malformed("TXT string past its record"));
        r.txt.emplace_back(reinterpret_cast<const char*>(p.data() + at + 1), len);
        at += 1 + len;
      }
      break;
    }
    default:
      break;  // other types are carried by name and type only
  }
  c.skip(rdlength);
  return {};
}

base::Result<Record> read_record(Cursor& c) {
  Record r;
  auto name = read_name(c);
  if (!name) return base::fail(name.error());
  r.name = std::move(*name);
  std::uint16_t rdlength = 0;
  if (!c.u16(r.type) || !c.u16(r.rclass) || !c.u32(r.ttl) || !c.u16(rdlength)) {
    return base::fail(malformed("record header past the packet"));
  }
  // Clears the top bit, which mDNS uses as the cache-flush flag: 0x8001 becomes 1.
  r.rclass &= 0x7FFF;
  if (rdlength > c.left()) return base::fail(malformed("record data past the packet"));
  auto data = read_rdata(c, r, rdlength);
  if (!data) return base::fail(data.error());
  return r;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

base::Result<Message> read_message(std::span<const std::uint8_t> packet) {
  Cursor c(packet);
  Message m;
  std::uint16_t counts[4] = {};
  if (!c.u16(m.id) || !c.u16(m.flags) || !c.u16(counts[0]) || !c.u16(counts[1]) ||
      !c.u16(counts[2]) || !c.u16(counts[3])) {
    return base::fail(malformed("message shorter than its header"));
  }
  // Questions are read only to get past them; their name, type and class are dropped.
  for (std::uint16_t i = 0; i < counts[0]; ++i) {
    std::uint16_t type = 0, qclass = 0;
    auto name = read_name(c);
    if (!name || !c.u16(type) || !c.u16(qclass)) {
      m.fault = name ? malformed("question past the packet") : name.error();
      return m;
    }
  }
  // Sections 1 to 3 are answer, authority and additional; authority records are still parsed so
  // the cursor moves past them.
  for (int section = 1; section <= 3; ++section) {
    for (std::uint16_t i = 0; i < counts[section]; ++i) {
      auto r = read_record(c);
      if (!r) {
        m.fault = r.error();
        return m;
      }
      if (section != 2) m.records.push_back(std::move(*r));
    }
  }
  return m;
}

base::Result<std::vector<std::uint8_t>> write_query(const std::vector<Question>& questions) {
  std::vector<std::uint8_t> out(kHeaderBytes, 0);
  out[4] = static_cast<std::uint8_t>(questions.size() >> 8);
  out[5] = static_cast<std::uint8_t>(questions.size());
  for (const Question& q : questions) {
    const std::size_t start = out.size();
    std::string label;
    auto end_label = [&]() -> bool {
      if (label.empty() || label.size() > 63) return false;
      out.push_back(static_cast<std::uint8_t>(label.size()));
      out.insert(out.end(), label.begin(), label.end());
      label.clear();
      return true;
    };
    const std::string_view n = q.name;
    if (n.empty() || n.back() != '.') return base::fail(base::Error("DNS: name without final dot"));
    for (std::size_t i = 0; i < n.size(); ++i) {
      // A backslash takes the next character literally, so the name a\.b. gives the single label
      // a.b.
      if (n[i] == '\\' && i + 1 < n.size()) {
        label += n[++i];
      } else if (n[i] == '.') {
        if (!end_label()) return base::fail(base::Error("DNS: bad label in " + q.name));
      } else {
        label += n[i];
      }
    }
    out.push_back(0);
    // The count covers length bytes, labels and the final zero: _vokra._udp.local. takes 19.
    if (out.size() - start > kMaxNameBytes) {
      return base::fail(base::Error("DNS: name over 255 bytes"));
    }
    out.push_back(static_cast<std::uint8_t>(q.type >> 8));
    out.push_back(static_cast<std::uint8_t>(q.type));
    out.push_back(0);
    out.push_back(kClassIn);
  }
  return out;
}

bool names_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool name_ends_with(std::string_view name, std::string_view parent) {
  // There must be at least one character and a dot before the parent: x.b. passes for parent b.,
  // but b. itself does not.
  if (name.size() <= parent.size() + 1) return false;
  const std::size_t cut = name.size() - parent.size();
  // The character before the parent must be a label dot, not an escaped one.
  if (name[cut - 1] != '.') return false;
  std::size_t backslashes = 0;
  while (backslashes + 2 <= cut && name[cut - 2 - backslashes] == '\\') ++backslashes;
  if (backslashes % 2 == 1) return false;
  return names_equal(name.substr(cut), parent);
}

}  // namespace dns
