/*
 * Table tests pin down the name forms: normalising and sanitizing text, known hashes and their
 * equivalences, folding, and the closeness test. Each closeness row is checked in both argument
 * orders.
 */
#include "core/model/names.h"

#include <gtest/gtest.h>

namespace {

// One row: an input, and what normalise_name and sanitize_name must return for it.
struct TextCase {
  const char* in;
  const char* normalised;
  const char* sanitized;
};

class NameTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(NameTextTest, NormaliseAndSanitize) {
  const auto& c = GetParam();
  EXPECT_EQ(model::normalise_name(c.in), c.normalised) << c.in;
  EXPECT_EQ(model::sanitize_name(c.in), c.sanitized) << c.in;
}

// ΟΔΟΣ lowers each Σ alone, so the final one becomes σ rather than ς. sanitize keeps case and the
// marks -, ., _, but drops spaces, commas and quotes.
INSTANTIATE_TEST_SUITE_P(
    Table, NameTextTest,
    ::testing::Values(TextCase{"Acme Inc.", "acmeinc", "AcmeInc."},
                      TextCase{"acme inc", "acmeinc", "acmeinc"},
                      TextCase{"Café Olé-2", "caféolé2", "CaféOlé-2"},
                      TextCase{" !?, ;", "", ""},
                      TextCase{"ΟΔΟΣ", "οδοσ", "ΟΔΟΣ"},
                      TextCase{"İ", "i\xcc\x87", "İ"},
                      TextCase{"a.b-c_d", "abcd", "a.b-c_d"},
                      TextCase{"x,y", "xy", "xy"},
                      TextCase{"ÉTÉ!", "été", "ÉTÉ"},
                      TextCase{"\"\"\xe2\x80\x9c\xe2\x80\x9d", "", ""},
                      TextCase{"Ⅻ²٣", "ⅻ²٣", "Ⅻ²٣"},         // Nl, No, Nd
                      TextCase{"Cafe\xcc\x81", "cafe", "Cafe"},  // combining accent is not a letter
                      TextCase{"a\xff\xc3" "b", "ab", "ab"}));   // invalid UTF-8 is U+FFFD

TEST(NameHash, KnownValuesAndEquivalences) {
  // Both spellings normalise to acmeinc, so they share a hash.
  EXPECT_EQ(model::name_hash("Acme Inc."), "e1f1c108c2bd84bd");
  EXPECT_EQ(model::name_hash("acme inc"), "e1f1c108c2bd84bd");
  EXPECT_EQ(model::name_hash("Café Olé-2"), "c05fb47d44cced06");
  // normalise_name keeps the accent, so these two hash apart.
  EXPECT_NE(model::name_hash("Café"), model::name_hash("Cafe"));
}

TEST(FoldName, LowerCasesBeforeTesting) {
  EXPECT_EQ(model::fold_name("Café Central"), "cafecentral");
  // Æ, Ð, Ý, Þ and Ÿ lower to letters fold_latin leaves alone, and ß stays. Ø lowers to ø and
  // folds to o, and the space goes.
  EXPECT_EQ(model::fold_name("ÆÐÝÞŸß Øl"), "æðýþÿßol");
  // İ lower-cases to i + U+0307; the combining dot is not alphanumeric and goes.
  EXPECT_EQ(model::fold_name("İ"), "i");
}

struct CloseCase {
  const char* a;
  const char* b;
  bool close;
};

class NamesCloseTest : public ::testing::TestWithParam<CloseCase> {};

TEST_P(NamesCloseTest, Table) {
  const auto& c = GetParam();
  EXPECT_EQ(model::names_close(c.a, c.b), c.close) << c.a << " / " << c.b;
  // names_close orders its inputs by folded length, so swapping them must not change the result.
  EXPECT_EQ(model::names_close(c.b, c.a), c.close) << c.b << " / " << c.a;
}

// Ferretería López folds to ferreterialopez, which is contained in ferreterialopezsl.
// Mantenimientos and Mantenimento are two deletions apart with a shorter form of twelve
// characters, within the limit of two. Arquitectos and Arkitectes need three edits.
INSTANTIATE_TEST_SUITE_P(
    Table, NamesCloseTest,
    ::testing::Values(CloseCase{"Café Central", "cafe central", true},
                      CloseCase{"ACME", "acme", true}, CloseCase{"Nova", "Novatec", true},
                      CloseCase{"Barco", "Banco", true},
                      CloseCase{"Constructora", "Construktora", true},
                      CloseCase{"Ana", "Anabel", false}, CloseCase{"Barco", "Bosco", false},
                      CloseCase{"Sol", "Sal", false}, CloseCase{"!!", "??", false},
                      CloseCase{"Mantenimientos", "Mantenimento", true},
                      CloseCase{"Arquitectos", "Arkitectes", false},
                      CloseCase{"Electricidad", "Electrónica", false},
                      CloseCase{"Ferretería López", "Ferreteria Lopez SL", true},
                      CloseCase{"Barcos", "Barco", true},      // containment, 5 characters
                      CloseCase{"Abcdefgh", "Abcdefxy", false},  // distance 2 at 8 characters
                      CloseCase{"Abcdefghi", "Abcdefgxy", true}));  // distance 2 at 9

}  // namespace
