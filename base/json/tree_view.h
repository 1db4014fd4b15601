// Read-only views of parsed trees, the input of the value and buffered reading forms.
//
// ValueView reads a json::Value (the value form: members sorted, one per key); ContentView reads
// buffered content (members in received order, repeated keys kept). Record readers are written
// once against this interface and entered with either view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/errors.h"
#include "base/json/value.h"

namespace json {

namespace detail {
// How the value a view stands on is described by a type error.
template <class View>
Found found_of(const View& v) {
  using Type = typename View::Type;
  switch (v.type()) {
    case Type::null: return Found::null();
    case Type::boolean: return Found::of_bool(v.as_bool());
    case Type::number: return Found::of_number(v.as_number());
    case Type::string: return Found::of_string(v.as_string());
    case Type::array: return Found::sequence();
    case Type::object: return Found::map();
  }
  return Found::null();
}
}  // namespace detail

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
  Found found() const { return detail::found_of(*this); }

  // The error for an array with more elements than the reader takes (`taken` of `total`).
  static base::Error too_many_elements(std::size_t total, std::size_t taken) {
    if constexpr (kOrder == Order::sorted) {
      return invalid_length(total, "fewer elements in array");
    } else {
      return invalid_length(total, elements_in_sequence(taken));
    }
  }

 private:
  const Tree* v_;
};

// One member (or element) of buffered content held as text: the decoded key and the bytes of
// the value, already checked as a read checks them (Reader::check_kept_value), no whitespace
// around them. The bytes belong to the caller.
struct ContentMember {
  std::string key;
  std::span<const std::uint8_t> value;
};

// The buffered form. It reads either a tree (a json::OrderedValue) or text checked beforehand:
// one value, or the kept members (or elements) of a message, each a span of its text. Reading
// text builds no tree: strings without escapes are views into the text, and an array or object
// finds where its values lie, a few levels down, in one walk over its bytes the first time it
// is read. A view over text refers to the text, which must outlive it; the views it hands out
// must not outlive it either. Strings and keys it returns live as long as the view.
template <>
class TreeView<Order::received> {
 public:
  using Tree = OrderedValue;
  using Type = OrderedValue::Type;

  explicit TreeView(const Tree& v) : node_(&v) {}
  static TreeView of_text(std::span<const std::uint8_t> value);
  static TreeView of_members(std::span<const ContentMember> members);
  static TreeView of_elements(std::span<const ContentMember> elements);

  Type type() const;
  bool is_null() const { return type() == Type::null; }
  bool is_bool() const { return type() == Type::boolean; }
  bool is_number() const { return type() == Type::number; }
  bool is_string() const { return type() == Type::string; }
  bool is_array() const { return type() == Type::array; }
  bool is_object() const { return type() == Type::object; }

  bool as_bool() const;
  Number as_number() const;
  std::string_view as_string() const;

  std::size_t size() const;
  TreeView element(std::size_t i) const;
  std::string_view key(std::size_t i) const;
  TreeView member(std::size_t i) const;

  // The value as a tree; text is parsed into one the first time, kept with this view.
  const Tree& tree() const;
  // The bytes of a value held as text, or nothing (a tree, or a message's kept members).
  std::optional<std::span<const std::uint8_t>> text() const;

  Found found() const { return detail::found_of(*this); }

  static base::Error too_many_elements(std::size_t total, std::size_t taken) {
    return invalid_length(total, elements_in_sequence(taken));
  }

 private:
  enum class Backing : std::uint8_t { node, text, members, elements };
  // Where the values of a subtree held as text lie, as byte offsets from the subtree's first
  // byte, in document order: a container's first child follows it, its next sibling is `next`.
  struct Place {
    std::uint32_t key;    // the key's opening quote (members), else the value's first byte
    std::uint32_t value;  // the value's first byte
    std::uint32_t end;    // one past the value's last byte
    std::uint32_t next;   // the next sibling, 0 for none
    std::uint32_t count;  // children recorded (containers); kUnwalked for a container left out
  };
  static constexpr std::uint32_t kUnwalked = 0xFFFFFFFF;
  struct Places {
    const std::uint8_t* base;
    std::vector<Place> at;
  };

  TreeView() = default;
  const Places& places() const;
  std::uint32_t child_place(std::size_t i) const;
  TreeView at_place(std::uint32_t i) const;

 public:
  TreeView(const TreeView& o);
  TreeView& operator=(const TreeView& o);
  TreeView(TreeView&&) = default;
  TreeView& operator=(TreeView&&) = default;
  ~TreeView();

 private:
  Backing backing_ = Backing::node;
  const Tree* node_ = nullptr;
  const std::uint8_t* p_ = nullptr;  // text: the value; members, elements: unused
  std::size_t n_ = 0;                // text: its length; members, elements: their count
  const ContentMember* entries_ = nullptr;
  // Text: the walk of this value's subtree, made by this view or by the ancestor that made it.
  mutable const Places* places_ = nullptr;
  mutable std::uint32_t place_ = 0;  // this value's place in `places_`
  mutable std::unique_ptr<Places> own_places_;
  mutable std::size_t cursor_ = 0;   // the last child found, and its place
  mutable std::uint32_t cursor_place_ = 0;
  mutable std::string decoded_;  // a string or key read with escapes
  mutable std::shared_ptr<const Tree> tree_;
};

using ValueView = TreeView<Order::sorted>;
using ContentView = TreeView<Order::received>;

}  // namespace json
