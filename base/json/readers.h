// Generic readers that many records share: any JSON value kept as received, and lists of texts,
// flags and read triples, in the text, value and buffered forms.
// List readers read the elements of one array in order; the first element that fails ends the
// read with its error and nothing read so far is returned.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/reader.h"
#include "base/json/tree_view.h"
#include "base/json/value.h"
#include "base/result.h"

namespace json {

// Any JSON value at the cursor, as received: members in order, repeated keys kept. Nesting
// counts toward the reader's limit.
base::Result<OrderedValue> read_retained_value(Reader& r);

// The elements of an array whose opening bracket was just eaten, each a string; the closing
// bracket is left for the caller. read_seq_c serves text input and read_seq_d bytes; both run
// on the same reader.
base::Result<std::vector<std::string>> read_seq_c(Reader& r);
base::Result<std::vector<std::string>> read_seq_d(Reader& r);

// A read triple of a receipts list: channel, person, position.
using ReadTriple = std::tuple<std::string, std::string, std::uint64_t>;

namespace value {
// A parsed array whose elements are all strings ("a sequence" / "a string" otherwise).
base::Result<std::vector<std::string>> read_text_list(ValueView v);
}  // namespace value

namespace content {
// A buffered value as a tree in received order (members in order, repeated keys kept), built
// through the view alone. A number that is not a finite double fails with "número".
base::Result<OrderedValue> to_json_value(ContentView c);
// A buffered array of strings.
base::Result<std::vector<std::string>> read_string_list(ContentView c);
// A buffered true or false ("a boolean" otherwise).
base::Result<bool> read_bool(ContentView c);
// A buffered array of read triples: each exactly [text, text, u64] ("a tuple of size 3").
base::Result<std::vector<ReadTriple>> read_seq_h(ContentView c);
}  // namespace content

// Checks that `bytes` hold one well-formed JSON value and nothing but whitespace after it.
// Builds nothing and counts no nesting.
base::Result<void> validate(std::span<const std::uint8_t> bytes);

}  // namespace json
