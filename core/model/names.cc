/*
 * Turns a name into three forms, each built from its decoded scalar values. normalise_name
 * lower-cases letters and digits and feeds name_hash. fold lower-cases, then folds accented Latin
 * letters to ASCII, and backs both fold_name and names_close. sanitize_name keeps letters, digits
 * and four symbols in their own case. U+FFFD from invalid UTF-8 is neither a letter nor a digit,
 * so every form drops it.
 */
#include "core/model/names.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <vector>

#include "base/crypto/blake3.h"
#include "base/encoding.h"
#include "core/model/unicode.h"

namespace model {
namespace {

constexpr std::string_view kNameHashLabel = "vokra name|";

bool is_alnum(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The full lower-case mapping of one character, alone (no context from its neighbours).
std::u32string lower(char32_t cp) {
  UChar src[2];
  int32_t src_len = 0;
  UBool bad = false;
  U16_APPEND(src, src_len, 2, static_cast<UChar32>(cp), bad);
  if (bad) return std::u32string(1, cp);
  UChar dst[8];
  UErrorCode err = U_ZERO_ERROR;
  // The root-locale mapping may grow, as İ gives i plus U+0307. Any failure, buffer overflow
  // included, keeps cp unchanged.
  const int32_t n = u_strToLower(dst, 8, src, src_len, "", &err);
  if (U_FAILURE(err)) return std::u32string(1, cp);
  std::u32string out;
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U16_NEXT(dst, i, n, c);
    out += static_cast<char32_t>(c);
  }
  return out;
}

// Only lower-case Latin-1 letters map, which is why fold lowers first. The result 0 means no
// mapping and reads as false in the caller. For example é (0xE9) gives e, while æ, ð, ý, þ and ÿ
// have no entry and stay.
char32_t fold_latin(char32_t cp) {
  if (cp >= 0xE0 && cp <= 0xE5) return U'a';
  if (cp == 0xE7) return U'c';
  if (cp >= 0xE8 && cp <= 0xEB) return U'e';
  if (cp >= 0xEC && cp <= 0xEF) return U'i';
  if (cp == 0xF1) return U'n';
  if ((cp >= 0xF2 && cp <= 0xF6) || cp == 0xF8) return U'o';
  if (cp >= 0xF9 && cp <= 0xFC) return U'u';
  return 0;
}

std::u32string fold(std::string_view name) {
  std::u32string out;
  for (char32_t cp : text::decode_utf8(name)) {
    for (char32_t m : lower(cp)) {
      // Each character is tested after lowering, so anything lowering adds is kept only when it
      // folds or is itself a letter or digit. Spaces and punctuation go.
      if (char32_t plain = fold_latin(m)) {
        out += plain;
      } else if (is_alnum(m)) {
        out += m;
      }
    }
  }
  return out;
}

// Two rows of counters, each as long as b plus one.
std::size_t levenshtein(const std::u32string& a, const std::u32string& b) {
  // After each row the swap leaves that row in prev, so prev[b.size()] ends as the full distance.
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

}  // namespace

std::string normalise_name(std::string_view name) {
  std::u32string out;
  for (char32_t cp : text::decode_utf8(name)) {
    // The letter-or-digit test runs before lowering, so whatever lowering adds stays. İ normalises
    // to i plus U+0307, which fold drops.
    if (is_alnum(cp)) out += lower(cp);
  }
  return text::encode_utf8(out);
}

std::string fold_name(std::string_view name) { return text::encode_utf8(fold(name)); }

std::string name_hash(std::string_view name) {
  crypto::Blake3 h;
  h.update(kNameHashLabel);
  h.update(normalise_name(name));
  return base::hex_encode(h.finalize()).substr(0, 16);
}

bool names_close(std::string_view a, std::string_view b) {
  const std::u32string fa = fold(a), fb = fold(b);
  if (fa.empty() || fb.empty()) return false;
  if (fa == fb) return true;
  const bool a_shorter = fa.size() <= fb.size();
  const std::u32string& shorter = a_shorter ? fa : fb;
  const std::u32string& longer = a_shorter ? fb : fa;
  if (shorter.size() >= 4 && longer.find(shorter) != std::u32string::npos) return true;
  // Below five characters only equality or containment counts, so Sol and Sal fail. From 5 to 8
  // characters one edit is allowed, and from 9 on two. Barco and Banco pass; Abcdefgh and
  // Abcdefxy, at distance 2, fail.
  if (shorter.size() < 5) return false;
  const std::size_t d = levenshtein(fa, fb);
  return shorter.size() >= 9 ? d <= 2 : d <= 1;
}

std::string sanitize_name(std::string_view word) {
  std::u32string out;
  for (char32_t cp : text::decode_utf8(word)) {
    if (is_alnum(cp) || cp == U'-' || cp == U'.' || cp == U'@' || cp == U'_') out += cp;
  }
  return text::encode_utf8(out);
}

}  // namespace model
