// The buffered form: the members of a tagged message, held in their received order with
// repeated keys, before the tag decides which record reads them.
//
// Readers see it only through ContentView, a small read-only view, so that the storage behind
// it can change without touching any reader. Content read from text keeps the value's bytes,
// checked once as a read checks them (syntax, nesting, UTF-8, number ranges), and builds no
// tree; Content made from a tree reads that tree. Errors found while reading records out of
// buffered content carry no position; syntax errors of the check that made it do.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/json/number.h"
#include "base/json/tree_view.h"
#include "base/json/value.h"
#include "base/result.h"

namespace json {

class Content {
 public:
  Content() = default;
  explicit Content(OrderedValue v) : v_(std::move(v)) {}

  // One whole JSON text, as the other readers: only whitespace may follow.
  static base::Result<Content> from_slice(std::span<const std::uint8_t> bytes);
  static base::Result<Content> from_str(std::string_view text);
  // One value at the reader's cursor.
  static base::Result<Content> read(Reader& r);

  ContentView view() const {
    if (holds_text_) {
      return ContentView::of_text(
          {reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size()});
    }
    return ContentView(v_);
  }

 private:
  OrderedValue v_;
  std::string text_;
  bool holds_text_ = false;
};

}  // namespace json
