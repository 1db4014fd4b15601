#include "base/json/value.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <utility>

#include "base/json/texts.h"

namespace json {
namespace {

using base::fail;
using base::Result;

// Sorts members by key bytes; of a repeated key the last one stays.
template <class Object>
void sort_members(Object& members) {
  auto less = [](const auto& a, const auto& b) { return a.first < b.first; };
  bool sorted_unique = true;
  for (std::size_t i = 1; i < members.size() && sorted_unique; ++i) {
    sorted_unique = members[i - 1].first < members[i].first;
  }
  if (sorted_unique) return;
  if (members.size() <= 16) {
    // Most objects are small: a stable insertion sort needs no buffer.
    for (std::size_t i = 1; i < members.size(); ++i) {
      auto m = std::move(members[i]);
      std::size_t j = i;
      for (; j > 0 && less(m, members[j - 1]); --j) members[j] = std::move(members[j - 1]);
      members[j] = std::move(m);
    }
  } else {
    std::stable_sort(members.begin(), members.end(), less);
  }
  // Keep the last of each run of equal keys.
  std::size_t out = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i].first == members[i + 1].first) continue;
    if (out != i) members[out] = std::move(members[i]);
    ++out;
  }
  members.resize(out);
}

// The elements of the arrays (or members of the objects) being read, kept on one stack per
// thread and moved into a vector of their exact size when the array closes: a tree is built
// without growing each vector step by step. Nested arrays use the stack above their parent's
// elements; whatever a failed read left there is dropped.
template <class Vec>
class Pending {
 public:
  Pending() : mark_(stack().size()) {}
  ~Pending() {
    auto& s = stack();
    s.resize(mark_);
    // Give back the memory a very large input took.
    if (mark_ == 0 && s.capacity() > kKeptCapacity) Vec().swap(s);
  }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  void push(typename Vec::value_type v) { stack().push_back(std::move(v)); }
  // A new last element, to be filled in place by a read that pushes nothing itself.
  typename Vec::value_type& add() { return stack().emplace_back(); }
  Vec take() {
    auto& s = stack();
    Vec out(std::make_move_iterator(s.begin() + static_cast<std::ptrdiff_t>(mark_)),
            std::make_move_iterator(s.end()));
    s.resize(mark_);
    return out;
  }

 private:
  static constexpr std::size_t kKeptCapacity = 4096;
  static Vec& stack() {
    thread_local Vec s;
    return s;
  }
  std::size_t mark_;
};

// Makes `out` hold `v`'s value in place of what it held. Most reads fill a fresh element, so
// this spares the move into it and the moved-from temporary's destruction; `v` is complete
// before `out` is let go, and none of the constructors used here can throw.
template <Order kOrder, class T>
void put(BasicValue<kOrder>& out, T&& v) {
  std::destroy_at(&out);
  std::construct_at(&out, std::forward<T>(v));
}

template <Order kOrder>
Result<void> read_into(Reader& r, BasicValue<kOrder>& out) {
  using V = BasicValue<kOrder>;
  int c = r.peek_nonws();
  switch (c) {
    case -1:
      return fail(r.error_past_peek(text::kEofValue));
    case 'n':
      r.eat();
      if (auto e = r.parse_ident("ull"); !e) return e;
      put(out, nullptr);
      return {};
    case 't':
      r.eat();
      if (auto e = r.parse_ident("rue"); !e) return e;
      put(out, true);
      return {};
    case 'f':
      r.eat();
      if (auto e = r.parse_ident("alse"); !e) return e;
      put(out, false);
      return {};
    case '"': {
      auto s = r.parse_string();
      if (!s) return fail(std::move(s).error());
      put(out, *s);
      return {};
    }
    case '[': {
      if (auto e = r.enter(); !e) return e;
      r.eat();
      Pending<typename V::Array> elements;
      bool first = true;
      for (;;) {
        auto more = r.next_element(first);
        if (!more) return fail(std::move(more).error());
        if (!*more) break;
        if (const int d = r.peek_nonws(); d != '[' && d != '{') {
          if (auto e = read_into(r, elements.add()); !e) return e;
          continue;
        }
        V element;  // a nested array or object grows the stack under a reference
        if (auto e = read_into(r, element); !e) return e;
        elements.push(std::move(element));
      }
      r.leave();
      if (auto e = r.end_array(); !e) return e;
      put(out, elements.take());
      return {};
    }
    case '{': {
      if (auto e = r.enter(); !e) return e;
      r.eat();
      Pending<typename V::Object> members;
      bool first = true;
      std::string_view key;
      for (;;) {
        auto more = r.next_key(first, key);
        if (!more) return fail(std::move(more).error());
        if (!*more) break;
        SmallString k(key);  // the view does not outlive the value's strings
        if (auto e = r.parse_colon(); !e) return e;
        if (const int d = r.peek_nonws(); d != '[' && d != '{') {
          auto& m = members.add();
          m.first = std::move(k);
          if (auto e = read_into(r, m.second); !e) return e;
          continue;
        }
        V value;  // a nested array or object grows the stack under a reference
        if (auto e = read_into(r, value); !e) return e;
        members.push({std::move(k), std::move(value)});
      }
      r.leave();
      if (auto e = r.end_object(); !e) return e;
      put(out, members.take());  // sorted by the constructor of a sorted tree
      return {};
    }
    default: {
      if (c != '-' && (c < '0' || c > '9')) return fail(r.error_past_peek(text::kExpectedValue));
      auto n = r.parse_number();
      if (!n) return fail(std::move(n).error());
      put(out, *n);
      return {};
    }
  }
}

template <Order kOrder>
void write_value(Writer& w, const BasicValue<kOrder>& v) {
  using V = BasicValue<kOrder>;
  switch (v.type()) {
    case V::Type::null: w.null(); return;
    case V::Type::boolean: w.boolean(v.as_bool()); return;
    case V::Type::number: w.number(v.as_number()); return;
    case V::Type::string: w.string(v.as_string()); return;
    case V::Type::array:
      w.begin_array();
      for (const auto& e : v.as_array()) write_value(w, e);
      w.end_array();
      return;
    case V::Type::object:
      w.begin_object();
      for (const auto& [k, e] : v.as_object()) {
        w.key(k);
        write_value(w, e);
      }
      w.end_object();
      return;
  }
}

template <class To, class From>
To convert(const From& v) {
  switch (v.type()) {
    case From::Type::null: return To();
    case From::Type::boolean: return To(v.as_bool());
    case From::Type::number: return To(v.as_number());
    case From::Type::string: return To(v.as_string());
    case From::Type::array: {
      typename To::Array a;
      a.reserve(v.as_array().size());
      for (const auto& e : v.as_array()) a.push_back(convert<To>(e));
      return To(std::move(a));
    }
    case From::Type::object: {
      typename To::Object o;
      o.reserve(v.as_object().size());
      for (const auto& [k, e] : v.as_object()) o.emplace_back(k, convert<To>(e));
      return To(std::move(o));
    }
  }
  return To();
}

}  // namespace

template <Order kOrder>
BasicValue<kOrder>::BasicValue(Object o) {
  if constexpr (kOrder == Order::sorted) sort_members(o);
  v_ = std::move(o);
}

template <Order kOrder>
const BasicValue<kOrder>* BasicValue<kOrder>::find(std::string_view key) const {
  const Object& members = as_object();
  if constexpr (kOrder == Order::sorted) {
    auto it = std::lower_bound(members.begin(), members.end(), key,
                               [](const Member& m, std::string_view k) { return m.first < k; });
    return it != members.end() && it->first == key ? &it->second : nullptr;
  } else {
    for (const auto& m : members) {
      if (m.first == key) return &m.second;
    }
    return nullptr;
  }
}

template <Order kOrder>
void BasicValue<kOrder>::set(std::string_view key, BasicValue v) {
  Object& members = as_object();
  if constexpr (kOrder == Order::sorted) {
    auto it = std::lower_bound(members.begin(), members.end(), key,
                               [](const Member& m, std::string_view k) { return m.first < k; });
    if (it != members.end() && it->first == key) {
      it->second = std::move(v);
    } else {
      members.emplace(it, SmallString(key), std::move(v));
    }
  } else {
    members.emplace_back(SmallString(key), std::move(v));
  }
}

template <Order kOrder>
base::Result<BasicValue<kOrder>> BasicValue<kOrder>::read(Reader& r) {
  BasicValue out;
  if (auto e = read_into(r, out); !e) return fail(std::move(e).error());
  return out;
}

template <Order kOrder>
base::Result<void> BasicValue<kOrder>::read(Reader& r, BasicValue& out) {
  return read_into(r, out);
}

template <Order kOrder>
base::Result<BasicValue<kOrder>> BasicValue<kOrder>::from_slice(std::span<const std::uint8_t> b) {
  Reader r(b);
  auto v = read(r);
  if (!v) return v;
  if (auto e = r.end(); !e) return fail(std::move(e).error());
  return v;
}

template <Order kOrder>
base::Result<BasicValue<kOrder>> BasicValue<kOrder>::from_str(std::string_view text) {
  return from_slice({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

template <Order kOrder>
void BasicValue<kOrder>::write(Writer& w) const {
  write_value(w, *this);
}

template <Order kOrder>
std::string BasicValue<kOrder>::to_string() const {
  std::string out;
  Writer w(out);
  write(w);
  return out;
}

template <Order kOrder>
std::string BasicValue<kOrder>::to_pretty_string() const {
  std::string out;
  Writer w(out, Writer::Style::indented);
  write(w);
  return out;
}

Value to_sorted(const OrderedValue& v) { return convert<Value>(v); }
OrderedValue to_ordered(const Value& v) { return convert<OrderedValue>(v); }

template class BasicValue<Order::sorted>;
template class BasicValue<Order::received>;

}  // namespace json
