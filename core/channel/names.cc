/*
 * Cleans user-given names, derives ids for direct conversations and works out which persons a
 * channel reaches. normalize_name feeds clean_name, which both channel and AI name validation
 * share; they differ only in the prefix stripped, the limit and the error texts. recipients looks
 * up each person's role in the directory to decide which AI persons stay in the list.
 */
#include "core/channel/names.h"

#include <algorithm>

#include "base/crypto/blake3.h"
#include "base/encoding.h"
#include "core/model/unicode.h"

namespace channel {
namespace {

bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

// The zero width joiner, U+200D, falls between the listed points and so is kept.
bool is_invisible_format(char32_t c) {
  return c == 0x200B || c == 0x200C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF;
}

// An id missing from the directory counts as not AI.
bool is_ai(const model::Directory& dir, std::string_view id) {
  for (const auto& p : dir.persons) {
    if (p.id == id) return p.role == model::Role::ia;
  }
  return false;
}

}  // namespace

void normalize_name(std::string_view name, std::string& out) {
  std::u32string kept;
  for (char32_t c : text::decode_utf8(name)) {
    // White space is mapped before the control test, so a white-space character that is also a
    // control becomes a space instead of being dropped.
    if (text::is_white_space(c)) c = U' ';
    if (is_control(c) || is_invisible_format(c)) continue;
    kept += c;
  }
  out += text::encode_utf8(kept);
}

base::Result<std::string> clean_name(std::string_view name, char prefix, std::size_t max,
                                     std::string_view empty, std::string_view too_long) {
  std::string normal;
  normalize_name(name, normal);
  std::string_view rest = text::trim(normal);
  // Loops because trimming can expose another prefix. For "# #x": the "#" goes, trim removes the
  // space, the next pass strips the second "#", leaving "x", and the third pass changes nothing.
  for (;;) {
    std::size_t before = rest.size();
    while (!rest.empty() && rest.front() == prefix) rest.remove_prefix(1);
    rest = text::trim(rest);
    if (rest.size() == before) break;
  }
  std::string out;
  // Collapses space runs byte by byte. A space byte never occurs inside a multi-byte UTF-8
  // sequence, so no character is split.
  for (char c : rest) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  if (out.empty()) return base::fail(base::Error(std::string(empty)));
  // The limit counts scalar values, not bytes, so accented letters count once each.
  if (text::count_scalars(out) > max) return base::fail(base::Error(std::string(too_long)));
  return out;
}

base::Result<std::string> validate_name(std::string_view name) {
  return clean_name(name, '#', kMaxChannelName, kErrNameEmpty, kErrNameLong);
}

std::string dm_id(std::string_view a, std::string_view b) {
  // Ordering the pair makes dm_id(a, b) equal dm_id(b, a).
  if (b < a) std::swap(a, b);
  std::string input = "dm|";
  input.append(a).append("|").append(b);
  auto digest = crypto::blake3(
      std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
  return "dm-" + base::hex_encode(std::span(digest.data(), 8));
}

std::vector<std::string> recipients(const model::ChannelState& ch, const model::Directory& dir) {
  std::vector<std::string> list;
  if (ch.kind == model::ChannelType::public_) {
    for (const auto& p : dir.persons) {
      if (p.active && p.role != model::Role::ia) list.push_back(p.id);
    }
  } else {
    list = ch.members;
  }
  bool dm_without_ai = ch.kind == model::ChannelType::dm &&
                       std::none_of(ch.members.begin(), ch.members.end(),
                                    [&](const std::string& id) { return is_ai(dir, id); });
  if (!dm_without_ai) {
    // Only active AI persons are added; an inactive AI already in the member list stays.
    if (ch.ai_mode == model::AiMode::all) {
      for (const auto& p : dir.persons) {
        if (p.active && p.role == model::Role::ia &&
            std::find(list.begin(), list.end(), p.id) == list.end())
          list.push_back(p.id);
      }
    } else {
      // Outside mode "all", every AI person is removed, even one named directly as a member.
      std::erase_if(list, [&](const std::string& id) { return is_ai(dir, id); });
    }
  }
  std::sort(list.begin(), list.end());
  // Sorting first lets unique drop the repeats that a member list may carry.
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

}  // namespace channel
