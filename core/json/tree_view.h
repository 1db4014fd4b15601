// Read-only views of parsed trees, the input of the value and buffered reading forms.
//
// ValueView reads a json::Value (the value form: members sorted, one per key); ContentView reads
// buffered content (members in received order, repeated keys kept). Record readers are written
// once against this interface and entered with either view.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/json/errors.h"
#include "core/json/value.h"

namespace json {

template <Order kOrder>
class TreeView {
 public:
  using Tree = BasicValue<kOrder>;
  using Type = typename Tree::Type;

  explicit TreeView(const Tree& v) : v_(&v) {}

  Type type() const { return v_->type(); }
  bool is_null() const { return v_->is_null(); }
  bool is_bool() const { return v_->is_bool(); }
  bool is_number() const { return v_->is_number(); }
  bool is_string() const { return v_->is_string(); }
  bool is_array() const { return v_->is_array(); }
  bool is_object() const { return v_->is_object(); }

  bool as_bool() const { return v_->as_bool(); }
  const Number& as_number() const { return v_->as_number(); }
  std::string_view as_string() const { return v_->as_string(); }

  // Arrays: the elements; objects: the members, in the tree's order.
  std::size_t size() const {
    return is_array() ? v_->as_array().size() : v_->as_object().size();
  }
  TreeView element(std::size_t i) const { return TreeView(v_->as_array()[i]); }
  std::string_view key(std::size_t i) const { return v_->as_object()[i].first; }
  TreeView member(std::size_t i) const { return TreeView(v_->as_object()[i].second); }

  const Tree& tree() const { return *v_; }

  // How the value is described by a type error.
  Found found() const {
    switch (type()) {
      case Type::null: return Found::null();
      case Type::boolean: return Found::of_bool(as_bool());
      case Type::number: return Found::of_number(as_number());
      case Type::string: return Found::of_string(as_string());
      case Type::array: return Found::sequence();
      case Type::object: return Found::map();
    }
    return Found::null();
  }

  // The error for an array with more elements than the reader takes (`taken` of `total`).
  static core::Error too_many_elements(std::size_t total, std::size_t taken) {
    if constexpr (kOrder == Order::sorted) {
      return invalid_length(total, "fewer elements in array");
    } else {
      return invalid_length(total, elements_in_sequence(taken));
    }
  }

 private:
  const Tree* v_;
};

using ValueView = TreeView<Order::sorted>;
using ContentView = TreeView<Order::received>;

}  // namespace json
