#include "core/client/messaging/snippet.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>

namespace client {
namespace {

// The tokenizer and its arguments of msg_fts in the store's schema.
constexpr const char* kTokenizer = "unicode61";
const char* const kTokenizerArgs[] = {"remove_diacritics", "2"};

// What the excerpt is made of: the arguments of the search's snippet() call.
constexpr std::string_view kOpen = "<mark>";
constexpr std::string_view kClose = "</mark>";
constexpr std::string_view kEllipsis = "…";
constexpr int kWindow = 12;

// The index keeps at most this many bytes of a token, in documents and in queries alike.
constexpr std::size_t kMaxTokenBytes = 32768;

struct Token {
  int start = 0;  // byte range in the text
  int end = 0;
  std::size_t at = 0;  // the folded form, in the tokens' arena
  std::size_t len = 0;
};

struct Tokens {
  std::string arena;
  std::vector<Token> list;
};

// One instance of a phrase: the token it starts at.
struct Inst {
  int off;
  int phrase;
};

int collect(void* ctx, int, const char* token, int n, int start, int end) {
  auto& out = *static_cast<Tokens*>(ctx);
  const std::size_t len = std::min(static_cast<std::size_t>(n), kMaxTokenBytes);
  out.list.push_back({start, end, out.arena.size(), len});
  out.arena.append(token, len);
  return SQLITE_OK;
}

// The connection's full-text module, which hands out the tokenizer the index uses.
base::Result<fts5_api*> fts5_of(store::Db& db) {
  fts5_api* api = nullptr;
  auto st = db.prepare_cached("SELECT fts5(?1)");
  if (!st) return base::fail(std::move(st).error());
  if (auto b = st->bind_pointer(1, static_cast<void*>(&api), "fts5_api_ptr"); !b)
    return base::fail(std::move(b).error());
  if (auto r = st->run(); !r) return base::fail(std::move(r).error());
  if (!api) return base::fail(base::Error("no full-text module", base::ErrorKind::store));
  return api;
}

// Text is appended the way the index's own snippet() appends it: each piece up to its first
// NUL byte, since it goes through a C string format.
void append(std::string& out, std::string_view piece) {
  const void* nul = std::memchr(piece.data(), '\0', piece.size());
  if (nul) piece = piece.substr(0, static_cast<const char*>(nul) - piece.data());
  out += piece;
}

// How the tokenizer treats each code point below U+0800 (one or two bytes of UTF-8), learnt
// once from the tokenizer itself: texts made only of those, well formed, are then tokenized in
// our code at a table lookup a character, which is most of a snippet's cost otherwise.
constexpr char32_t kTableEnd = 0x800;
constexpr std::uint8_t kKnown = 1;   // the two probes below agreed; else never used
constexpr std::uint8_t kStarts = 2;  // begins a token
constexpr std::uint8_t kWithin = 4;  // continues one (a letter, a digit or a combining mark)

struct CharClass {
  std::uint8_t flags = 0;
  std::uint8_t len = 0;  // the bytes it folds to: none for a mark that is dropped
  char fold[4] = {};
};

using CharTable = std::array<CharClass, kTableEnd>;

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// The tokenizer folds each character on its own and only tells a character that may begin a
// token from one that may only continue it, so two probes a character tell all: the character
// alone, and after an "a".
CharTable learn(const std::function<void(std::string_view, Tokens&)>& tokenize) {
  CharTable table;
  Tokens alone, after;
  for (char32_t c = 0; c < kTableEnd; ++c) {
    const std::string enc = utf8(c);
    const int size = static_cast<int>(enc.size());
    tokenize(enc, alone);
    tokenize("a" + enc, after);
    if (after.list.size() != 1 || after.list[0].start != 0 || after.list[0].len == 0 ||
        after.arena[after.list[0].at] != 'a')
      continue;
    const Token& a = after.list[0];
    const bool within = a.end == 1 + size;
    if (!within && !(a.end == 1 && a.len == 1)) continue;
    bool starts = false;
    if (alone.list.size() == 1 && alone.list[0].start == 0 && alone.list[0].end == size) {
      starts = true;
    } else if (!alone.list.empty()) {
      continue;
    }
    const std::string_view folded = std::string_view(after.arena).substr(a.at + 1, a.len - 1);
    if (starts && (!within || std::string_view(alone.arena).substr(alone.list[0].at,
                                                                    alone.list[0].len) != folded))
      continue;
    if (folded.size() > sizeof(CharClass::fold)) continue;
    CharClass& cc = table[c];
    cc.flags = kKnown | (starts ? kStarts : 0) | (within ? kWithin : 0);
    cc.len = static_cast<std::uint8_t>(folded.size());
    std::copy(folded.begin(), folded.end(), cc.fold);
  }
  return table;
}

}  // namespace

struct SnippetMaker::Impl {
  fts5_tokenizer api{};
  Fts5Tokenizer* tok = nullptr;
  // Each phrase's folded tokens; the last one matches as a prefix.
  std::vector<std::vector<std::string>> phrases;
  // Kept from one row to the next, so a search allocates them once.
  mutable Tokens doc;
  mutable std::vector<Inst> inst;
  mutable std::vector<int> sentences;
  mutable std::vector<unsigned char> seen;

  ~Impl() {
    if (tok) api.xDelete(tok);
  }

  const CharTable* table = nullptr;

  void tokenize(std::string_view text, int flags, Tokens& t) const {
    t.arena.clear();
    t.list.clear();
    (void)api.xTokenize(tok, &t, flags, text.data(), static_cast<int>(text.size()), collect);
  }

  // The document's tokens from the table, as the tokenizer would make them; false, with `t`
  // in any state, at the first character the table does not hold: a code point from U+0800,
  // a byte sequence that is not well-formed UTF-8 of one or two bytes, or one the probes could
  // not place. The tokenizer reads a lead byte with every continuation byte after it, so a
  // two-byte character followed by a stray continuation byte is not taken either.
  bool table_tokenize(std::string_view text, Tokens& t) const {
    const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = begin + text.size();
    t.list.clear();
    // Each character folds to at most four bytes, and each is written as four (the unused
    // ones overwritten next): the arena then always has room.
    t.arena.resize(4 * text.size());
    char* const arena = t.arena.data();
    char* out = arena;
    const CharClass* const classes = table->data();
    // The class of the character at `p`, `p` moved past it; null to give up.
    auto read = [&](const unsigned char*& p) -> const CharClass* {
      const unsigned char b = *p;
      const CharClass* cc;
      if (b < 0x80) {
        cc = classes + b;
        p += 1;
      } else {
        if (b < 0xC2 || b > 0xDF || end - p < 2 || (p[1] & 0xC0) != 0x80 ||
            (end - p > 2 && (p[2] & 0xC0) == 0x80))
          return nullptr;
        cc = classes + (((b & 0x1F) << 6) | (p[1] & 0x3F));
        p += 2;
      }
      return cc->flags & kKnown ? cc : nullptr;
    };
    auto put = [&](const CharClass* cc) {
      std::memcpy(out, cc->fold, sizeof cc->fold);
      out += cc->len;
    };
    const unsigned char* p = begin;
    while (p < end) {
      const unsigned char* const start = p;
      const CharClass* cc = read(p);
      if (cc == nullptr) return false;
      if (!(cc->flags & kStarts)) continue;
      char* const at = out;
      put(cc);
      while (p < end) {
        const unsigned char* next = p;
        const CharClass* more = read(next);
        if (more == nullptr) return false;
        if (!(more->flags & kWithin)) break;  // read again as a separator
        put(more);
        p = next;
      }
      const std::size_t len = std::min(static_cast<std::size_t>(out - at), kMaxTokenBytes);
      out = at + len;
      t.list.push_back({static_cast<int>(start - begin), static_cast<int>(p - begin),
                        static_cast<std::size_t>(at - arena), len});
    }
    t.arena.resize(static_cast<std::size_t>(out - arena));
    return true;
  }

  void tokenize_document(std::string_view text) const {
    if (table == nullptr || !table_tokenize(text, doc)) tokenize(text, FTS5_TOKENIZE_DOCUMENT, doc);
  }

  // Every instance of every phrase in `doc`, ordered by position and, at one position, by
  // phrase.
  void find_instances() const {
    auto folded = [&](const Token& t) { return std::string_view(doc.arena).substr(t.at, t.len); };
    std::vector<Inst>& out = inst;
    out.clear();
    const int n = static_cast<int>(doc.list.size());
    for (int p = 0; p < static_cast<int>(phrases.size()); ++p) {
      const auto& terms = phrases[p];
      const int size = static_cast<int>(terms.size());
      if (size == 0) continue;
      for (int at = 0; at + size <= n; ++at) {
        bool match = true;
        for (int j = 0; j < size && match; ++j) {
          const std::string_view word = folded(doc.list[at + j]);
          match = j + 1 < size ? word == terms[j] : word.starts_with(terms[j]);
        }
        if (match) out.push_back({at, p});
      }
    }
    // One phrase's instances come in order already.
    if (phrases.size() > 1) {
      std::sort(out.begin(), out.end(), [](const Inst& a, const Inst& b) {
        return a.off != b.off ? a.off < b.off : a.phrase < b.phrase;
      });
    }
  }

  int size_of(int phrase) const { return static_cast<int>(phrases[phrase].size()); }

  // The window of kWindow tokens from `from`: 1000 for each phrase found in it, 1 for each
  // repeat; with `adjusted`, the start that centres the hits, kept inside the document.
  int score(int tokens, int from, int* adjusted) const {
    seen.assign(phrases.size(), 0);
    const long long end = static_cast<long long>(from) + kWindow;
    int total = 0, first = -1, last = 0;
    for (const Inst& i : inst) {
      if (i.off < from || i.off >= end) continue;
      total += seen[i.phrase] ? 1 : 1000;
      seen[i.phrase] = 1;
      if (first < 0) first = i.off;
      last = i.off + size_of(i.phrase);
    }
    if (adjusted) {
      long long adj = first - (kWindow - (last - first)) / 2;
      if (adj + kWindow > tokens) adj = tokens - kWindow;
      if (adj < 0) adj = 0;
      *adjusted = static_cast<int>(adj);
    }
    return total;
  }

  // Overlapping instances are marked as one.
  struct Merged {
    const std::vector<Inst>* inst;
    const Impl* self;
    std::size_t next = 0;
    int start = -1;
    int end = -1;
    void advance() {
      start = end = -1;
      while (next < inst->size()) {
        const Inst& i = (*inst)[next];
        const int last = i.off - 1 + self->size_of(i.phrase);
        if (start < 0) {
          start = i.off;
          end = last;
        } else if (i.off <= end) {
          end = std::max(end, last);
        } else {
          break;
        }
        ++next;
      }
    }
  };

  // The first token of the window shown of a text of more than kWindow tokens: the best
  // scored window around an instance, or one that starts a sentence before it.
  int choose_start(std::string_view text, int tokens) const {
    // A token starts a sentence when white space separates it from a "." or ":" before it.
    sentences.clear();
    for (int p = 0; p < tokens; ++p) {
      if (p == 0) {
        sentences.push_back(0);
        continue;
      }
      int i = doc.list[p].start - 1;
      char c = 0;
      for (; i >= 0; --i) {
        c = text[i];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      }
      if (i != doc.list[p].start - 1 && (c == '.' || c == ':')) sentences.push_back(p);
    }

    int best = 0, best_start = 0;
    for (const Inst& i : inst) {
      int adj = 0;
      const int s = score(tokens, i.off, &adj);
      if (s > best) {
        best = s;
        best_start = adj;
      }
      if (!sentences.empty()) {
        std::size_t j = 0;
        for (; j + 1 < sentences.size(); ++j) {
          if (sentences[j + 1] > i.off) break;
        }
        if (sentences[j] < i.off) {
          const int at = sentences[j];
          const int ss = score(tokens, at, nullptr) + (at == 0 ? 120 : 100);
          if (ss > best) {
            best = ss;
            best_start = at;
          }
        }
      }
    }
    return best_start;
  }

  std::string make(std::string_view text) const {
    tokenize_document(text);
    find_instances();
    const int tokens = static_cast<int>(doc.list.size());

    // A window holds the whole of a text of kWindow tokens or fewer: every start then comes
    // out as 0, and no sentence start counts.
    int best_start = 0;
    if (tokens > kWindow) best_start = choose_start(text, tokens);

    std::string out;
    const int range_start = best_start;
    const int range_end = best_start + kWindow - 1;
    {
      // Room for the window's text, both ellipses and a pair of marks for each instance in it
      // (and one begun before it), so that the excerpt is allocated once.
      const std::size_t from = range_start > 0 ? doc.list[range_start].start : 0;
      const std::size_t to =
          range_end >= tokens - 1 ? text.size() : static_cast<std::size_t>(doc.list[range_end].end);
      std::size_t marks = 1;
      for (const Inst& i : inst) marks += i.off >= range_start && i.off <= range_end;
      out.reserve(to - from + 2 * kEllipsis.size() + marks * (kOpen.size() + kClose.size()));
    }
    if (best_start > 0) out += kEllipsis;
    Merged m{&inst, this};
    m.advance();
    while (m.start >= 0 && m.start < best_start) m.advance();

    int off = 0;
    for (int pos = 0; pos < tokens; ++pos) {
      const Token& t = doc.list[pos];
      if (pos < range_start || pos > range_end) continue;
      if (range_start && pos == range_start) off = t.start;
      if (pos == m.start) {
        append(out, text.substr(off, t.start - off));
        out += kOpen;
        off = t.start;
      }
      if (pos == m.end) {
        if (m.start < range_start) out += kOpen;
        append(out, text.substr(off, t.end - off));
        out += kClose;
        off = t.end;
        m.advance();
      }
      if (pos == range_end) {
        append(out, text.substr(off, t.end - off));
        off = t.end;
        if (pos >= m.start && pos < m.end) out += kClose;
      }
    }
    if (range_end >= tokens - 1) {
      append(out, text.substr(off));
    } else {
      out += kEllipsis;
    }
    return out;
  }
};

SnippetMaker::SnippetMaker(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SnippetMaker::SnippetMaker(SnippetMaker&&) noexcept = default;
SnippetMaker& SnippetMaker::operator=(SnippetMaker&&) noexcept = default;
SnippetMaker::~SnippetMaker() = default;

base::Result<SnippetMaker> SnippetMaker::create(store::Db& db,
                                                const std::vector<std::string>& words) {
  auto found = fts5_of(db);
  if (!found) return base::fail(std::move(found).error());
  fts5_api* fts = *found;
  auto impl = std::make_unique<Impl>();
  void* user = nullptr;
  if (fts->xFindTokenizer(fts, kTokenizer, &user, &impl->api) != SQLITE_OK ||
      impl->api.xCreate(user, const_cast<const char**>(kTokenizerArgs), 2, &impl->tok) !=
          SQLITE_OK) {
    impl->tok = nullptr;
    return base::fail(base::Error("no full-text tokenizer", base::ErrorKind::store));
  }
  // Learnt from the first tokenizer made: every connection has the same one.
  static const CharTable table = learn([&](std::string_view text, Tokens& t) {
    impl->tokenize(text, FTS5_TOKENIZE_DOCUMENT, t);
  });
  impl->table = &table;
  for (const auto& w : words) {
    Tokens q;
    impl->tokenize(w, FTS5_TOKENIZE_QUERY | FTS5_TOKENIZE_PREFIX, q);
    std::vector<std::string> terms;
    for (const Token& t : q.list) terms.push_back(q.arena.substr(t.at, t.len));
    // A word without a token matches nothing and has no instances.
    impl->phrases.push_back(std::move(terms));
  }
  return SnippetMaker(std::move(impl));
}

std::string SnippetMaker::make(std::string_view text) const { return impl_->make(text); }

std::vector<SnippetMaker::DocToken> SnippetMaker::tokens(std::string_view text,
                                                         bool from_tokenizer) const {
  Tokens t;
  if (from_tokenizer) {
    impl_->tokenize(text, FTS5_TOKENIZE_DOCUMENT, t);
  } else {
    impl_->tokenize_document(text);
    t = impl_->doc;
  }
  std::vector<DocToken> out;
  for (const Token& k : t.list) out.push_back({k.start, k.end, t.arena.substr(k.at, k.len)});
  return out;
}

}  // namespace client
