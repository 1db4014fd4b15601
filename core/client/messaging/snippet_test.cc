// The excerpts made in our code against the full-text module's own snippet(), on a real store
// with the schema's msg_fts: every row a query matches must give the same bytes.
#include "core/client/messaging/snippet.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/client/messaging/search.h"
#include "core/store/testing/store_fixture.h"

namespace {

// Runs against a real store schema: rows go into messages, and msg_fts is refilled from them
// before any query.
class SnippetTest : public store::testing::StoreTest {
 protected:
  void add(const std::vector<std::string>& texts) {
    ASSERT_TRUE(db().exec("BEGIN"));
    for (const auto& t : texts) {
      auto st = db().prepare(
          "INSERT INTO messages(id, channel, person, author, ts, seq, text) "
          "VALUES(?1, 'c', 'p', 'k', 1, 1, ?2)");
      ASSERT_TRUE(st);
      // Ids m0, m1 and so on stay unique across calls through next_.
      ASSERT_TRUE(st->bind(1, "m" + std::to_string(next_++)));
      ASSERT_TRUE(st->bind(2, t));
      ASSERT_TRUE(st->run());
    }
    // The rebuild command reindexes msg_fts from its content, so the rows just inserted can be
    // matched.
    ASSERT_TRUE(db().exec("INSERT INTO msg_fts(msg_fts) VALUES('rebuild'); COMMIT"));
  }

  // Compares every matched row of `query`; returns how many rows were compared.
  int compare(const std::string& query) {
    auto expr = client::fts_query(query);
    // A query with no kept word has no expression, and nothing is compared.
    if (!expr) return 0;
    // The maker gets the same words that fts_query turned into the MATCH expression, so its
    // phrases line up with what matched.
    auto maker = client::SnippetMaker::create(db(), client::fts_words(query));
    EXPECT_TRUE(maker) << maker.error().display();
    if (!maker) return 0;
    // The module's own snippet() with the arguments SnippetMaker imitates; each matched row gives
    // the expected bytes.
    auto st = db().prepare(
        "SELECT m.text, snippet(msg_fts, 0, '<mark>', '</mark>', '…', 12) FROM msg_fts "
        "JOIN messages m ON m.rid = msg_fts.rowid WHERE msg_fts MATCH ?1");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->bind(1, *expr));
    int rows = 0;
    for (;;) {
      auto more = st->step();
      EXPECT_TRUE(more) << more.error().display();
      if (!more || !*more) break;
      const std::string text = *st->text(0);
      const std::string want = *st->text(1);
      EXPECT_EQ(maker->make(text), want) << "query " << query << " text " << text;
      ++rows;
    }
    return rows;
  }

  int next_ = 0;
};

TEST_F(SnippetTest, ChosenTextsGiveTheModulesOwnExcerpt) {
  // 40000 bytes is more than the 32768 bytes the index keeps of a token, so queries built on it
  // test truncation on both sides.
  const std::string long_token(40000, 'a');
  // Cases include case and accent folding, texts longer than twelve tokens with the hit far in,
  // "." and ":" sentence starts, HTML-like text, a NUL byte kept through an explicit length, emoji
  // and mixed line endings.
  add({
      "Canción de cuna",
      "CANCIÓN de CUNA, canciones y cunas",
      "uno dos tres cuatro cinco seis siete ocho nueve diez once doce trece catorce quince "
      "dieciséis diecisiete dieciocho diecinueve veinte cuna",
      "cuna uno dos tres cuatro cinco seis siete ocho nueve diez once doce trece catorce quince",
      "uno dos tres cuatro cinco seis siete. Ocho nueve cuna diez once doce trece catorce "
      "quince dieciséis diecisiete: dieciocho diecinueve veinte veintiuno veintidós",
      "uno dos tres cuatro cinco seis siete ocho nueve diez once doce. trece catorce cuna",
      "  ...cuna!!  ",
      "a-b c a b a-bc ab",
      "<b>cuna</b> & <i>x</i> \"citas\" 'simples'",
      "e-mail: ana@example.org, foo_bar.baz",
      "Ñandú niño über ÉCOLE école Straße",
      "x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x",
      "tod todos todo todavía tod",
      std::string("antes\0cuna después", 18),
      "cuna " + long_token + "b fin",
      long_token + "bcd cuna",
      "emoji 👍 cuna 🎉 fin",
      "línea uno\nlínea dos\r\ncuna\tcon tabulador",
      "cuna",
  });
  int rows = 0;
  for (const std::string& q : std::vector<std::string>{
           "cuna", "cun", "CUNA", "canción", "cancion", "canc cuna", "a-b", "a b", "ab", "x",
        "x x", "tod", "tod todos", "todos tod", "mail", "ana@example.org", "foo_bar", "baz",
        "nandu", "Niño", "uber", "ecole", "strasse", "straße", "antes", "después", "fin",
        "aaaa", long_token + "b", long_token + "x", long_token, "uno", "ocho cuna", "cuna veinte", "línea",
        "dieci", "citas", "-", "@", "emoji", "tres catorce"}) {
    rows += compare(q);
  }
  // A lower bound on compared rows, so a query list that silently matches nothing fails.
  EXPECT_GT(rows, 50);
}

// Random texts over a small vocabulary with accents, case, punctuation and sentence marks;
// queries of one to three words, whole or cut.
TEST_F(SnippetTest, RandomTextsGiveTheModulesOwnExcerpt) {
  const std::vector<std::string> vocab = {
      "Canción", "cancion", "CANCIÓN", "cuna", "de", "la", "todos", "todo", "x", "a",
      "b",       "a-b",     "dos.tres", "niño", "Ñandú", "über", "ÉCOLE", "ecole", "café",
      "e-mail",  "foo_bar", "<b>",      "&",    "x.",   "y:",   "z,",    "año",   "ÿ"};
  // Separators include ". ", ": " and bare "." and ":", so some hits follow a sentence start and
  // some do not.
  const std::vector<std::string> seps = {" ", "  ", ". ", ": ", ", ", "\n", " - ", "... ", ":",
                                         ".", "\t", " (", ") "};
  // A fixed seed gives the same texts and queries on every run.
  std::mt19937 rng(11);
  std::vector<std::string> texts;
  for (int i = 0; i < 400; ++i) {
    std::string t;
    // From 0 to 44 words, so some texts are empty or only separators.
    const int words = static_cast<int>(rng() % 45);
    if (rng() % 4 == 0) t += seps[rng() % seps.size()];
    for (int w = 0; w < words; ++w) {
      if (w) t += seps[rng() % seps.size()];
      t += vocab[rng() % vocab.size()];
    }
    if (rng() % 3 == 0) t += seps[rng() % seps.size()];
    texts.push_back(t);
  }
  add(texts);
  // A mix of whole words, cut prefixes and forms that match only after folding.
  const std::vector<std::string> qwords = {"cuna", "cun", "canción", "canc", "CANCION", "a",
                                           "a-b", "b", "x", "todo", "tod", "ecole", "nino",
                                           "ñan", "cafe", "mail", "e-mail", "dos.tres", "tres",
                                           "foo", "año", "ano", "uber", "y", "z", "de"};
  int rows = 0;
  for (int i = 0; i < 150; ++i) {
    std::string q;
    const int n = 1 + static_cast<int>(rng() % 3);
    for (int w = 0; w < n; ++w) {
      if (w) q += ' ';
      q += qwords[rng() % qwords.size()];
    }
    rows += compare(q);
  }
  // 150 random queries over 400 texts must compare more than 2000 rows in all.
  EXPECT_GT(rows, 2000);
}

// The tokens read from the table of one- and two-byte characters against the tokenizer's own,
// for every such character in a few places, and for random bytes that mix them with longer,
// broken and stray sequences (which the table leaves to the tokenizer).
TEST_F(SnippetTest, TableTokensAreTheTokenizersOwn) {
  // One word is enough, since only tokens() is used here.
  auto maker = client::SnippetMaker::create(db(), {"x"});
  ASSERT_TRUE(maker) << maker.error().display();
  auto same = [&](const std::string& text) {
    EXPECT_EQ(maker->tokens(text, false), maker->tokens(text, true)) << "text " << text;
  };
  // Every code point below U+0800, encoded the way the table is built, is tried alone, inside
  // words, and before a stray "\x85" byte, which the table path must refuse so the tokenizer
  // handles it.
  for (char32_t c = 0; c < 0x800; ++c) {
    std::string ch;
    if (c < 0x80) {
      ch += static_cast<char>(c);
    } else {
      ch += static_cast<char>(0xC0 | (c >> 6));
      ch += static_cast<char>(0x80 | (c & 0x3F));
    }
    same(ch);
    same("Ab" + ch + "Cd " + ch + ch + " e" + ch);
    same(ch + "-" + ch + "\x85" + "z");
  }
  // Valid one- to four-byte characters mixed with lone continuation bytes, cut sequences, lead
  // bytes the table rejects, a two-byte character followed by an extra continuation byte, and NUL.
  const std::vector<std::string> pieces = {
      "a", "Z", "9", " ", ".", "é", "É", "ß", "ñ", "\xCC\x81", "Ω", "Ж", "€", "👍", "\x80",
      "\xC3", "\xC0\xAF", "\xE2\x82", "\xC3\xA9\xA9", std::string(1, '\0'), "_", "ǅ"};
  std::mt19937 rng(5);
  // 3000 random strings of up to eleven pieces each.
  for (int i = 0; i < 3000; ++i) {
    std::string t;
    const int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) t += pieces[rng() % pieces.size()];
    same(t);
  }
}

}  // namespace
