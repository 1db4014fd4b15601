// Names of spaces and persons: the name hash (which names count as the same), and the closeness
// test that tells whether two names are so alike that they may be the same.
//
// Letter or digit means Unicode Alphabetic, or general category Nd, Nl or No. Lower-casing is the
// full default mapping of one character on its own (root locale: İ gives i + U+0307, Σ gives σ).
// Invalid UTF-8 counts as U+FFFD. Nothing here fails.
#pragma once

#include <string>
#include <string_view>

namespace model {

// The letters and digits of `name`, each replaced by its lower-case mapping.
std::string normalise_name(std::string_view name);

// The comparison form: each character lower-cased first; of the result, the accented Latin
// vowels, ç and ñ become plain ASCII letters, other letters and digits stay, the rest goes.
std::string fold_name(std::string_view name);

// The first 16 hex digits of BLAKE3("vokra name|" + normalise_name(name)).
std::string name_hash(std::string_view name);

// Whether two names may be the same: equal comparison forms, containment of a shorter form of 4
// or more characters, or a Levenshtein distance of 1 (shorter form of 5 to 8) or 2 (9 or more).
bool names_close(std::string_view a, std::string_view b);

// The letters, digits and "-", ".", "@", "_" of a search word, unchanged.
std::string sanitize_name(std::string_view word);

}  // namespace model
