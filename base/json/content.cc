#include "base/json/content.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json/reader.h"

namespace json {

base::Result<Content> Content::read(Reader& r) {
  r.peek_nonws();
  const std::size_t begin = r.offset();
  if (auto e = r.check_kept_value(); !e) return base::fail(std::move(e).error());
  Content c;
  const auto bytes = r.input().subspan(begin, r.offset() - begin);
  c.text_.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  c.holds_text_ = true;
  return c;
}

base::Result<Content> Content::from_slice(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  auto c = read(r);
  if (!c) return c;
  if (auto e = r.end(); !e) return base::fail(std::move(e).error());
  return c;
}

base::Result<Content> Content::from_str(std::string_view text) {
  return from_slice({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// ---------------------------------------------------------------- walking checked text
//
// The text was checked before any view was made over it, so these walks only look for where
// things end: a string at its closing quote, an array or object at its matching bracket.

namespace {

bool is_ws(std::uint8_t c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

const std::uint8_t* skip_ws(const std::uint8_t* p, const std::uint8_t* e) {
  while (p < e && is_ws(*p)) ++p;
  return p;
}

// `p` on the opening quote; returns one past the closing quote. Checked text holds no control
// byte and every backslash starts a whole escape, so only quotes and backslashes matter.
const std::uint8_t* end_of_string(const std::uint8_t* p, const std::uint8_t* e) {
  ++p;
  for (;;) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    while (e - p >= 16) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
          _mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash))));
      if (mask != 0) {
        p += __builtin_ctz(mask);
        break;
      }
      p += 16;
    }
#endif
    while (p < e && *p != '"' && *p != '\\') ++p;
    if (p >= e) return e;
    if (*p == '"') return p + 1;
    p += 2;  // the backslash and the escaped byte; \u's hex digits are plain
  }
}

// `p` on the value's first byte; returns one past its last byte.
const std::uint8_t* end_of_value(const std::uint8_t* p, const std::uint8_t* e) {
  switch (*p) {
    case '"': return end_of_string(p, e);
    case '[':
    case '{': {
      std::size_t depth = 0;
      while (p < e) {
        switch (*p) {
          case '"': p = end_of_string(p, e); continue;
          case '[': case '{': ++depth; break;
          case ']': case '}':
            if (--depth == 0) return p + 1;
            break;
          default: break;
        }
        ++p;
      }
      return e;
    }
    default:
      // A number or a literal: up to the next separator.
      while (p < e && *p != ',' && *p != ']' && *p != '}' && !is_ws(*p)) ++p;
      return p;
  }
}

}  // namespace

// ---------------------------------------------------------------- ContentView

ContentView ContentView::of_text(std::span<const std::uint8_t> value) {
  ContentView v;
  v.backing_ = Backing::text;
  v.p_ = value.data();
  v.n_ = value.size();
  return v;
}

ContentView ContentView::of_members(std::span<const ContentMember> members) {
  ContentView v;
  v.backing_ = Backing::members;
  v.entries_ = members.data();
  v.n_ = members.size();
  return v;
}

ContentView ContentView::of_elements(std::span<const ContentMember> elements) {
  ContentView v = of_members(elements);
  v.backing_ = Backing::elements;
  return v;
}

ContentView::Type ContentView::type() const {
  switch (backing_) {
    case Backing::node: return node_->type();
    case Backing::members: return Type::object;
    case Backing::elements: return Type::array;
    case Backing::text: break;
  }
  switch (*p_) {
    case 'n': return Type::null;
    case 't': case 'f': return Type::boolean;
    case '"': return Type::string;
    case '[': return Type::array;
    case '{': return Type::object;
    default: return Type::number;
  }
}

bool ContentView::as_bool() const {
  if (backing_ == Backing::node) return node_->as_bool();
  return *p_ == 't';
}

Number ContentView::as_number() const {
  if (backing_ == Backing::node) return node_->as_number();
  Reader r(std::span<const std::uint8_t>(p_, n_));
  auto n = r.parse_number();
  return n ? *n : Number();
}

namespace {

// A checked string's contents: a view of the text when it holds no escape, else decoded into
// `decoded`.
std::string_view string_at(std::span<const std::uint8_t> s, std::string& decoded) {
  const auto* inner = s.data() + 1;
  const std::size_t len = s.size() - 2;
  if (!std::memchr(inner, '\\', len)) return {reinterpret_cast<const char*>(inner), len};
  Reader r(s);
  auto v = r.parse_string();
  decoded.assign(v ? *v : std::string_view());
  return decoded;
}

}  // namespace

std::string_view ContentView::as_string() const {
  if (backing_ == Backing::node) return node_->as_string();
  return string_at({p_, n_}, decoded_);
}

ContentView::TreeView(const TreeView& o)
    : backing_(o.backing_),
      node_(o.node_),
      p_(o.p_),
      n_(o.n_),
      entries_(o.entries_),
      // A walk the other view owns dies with it; one borrowed from an ancestor is shared.
      places_(o.own_places_ ? nullptr : o.places_),
      place_(o.own_places_ ? 0 : o.place_),
      decoded_(o.decoded_),
      tree_(o.tree_) {}

ContentView& ContentView::operator=(const TreeView& o) {
  if (this != &o) *this = TreeView(o);
  return *this;
}

ContentView::~TreeView() = default;

namespace {
// How many levels of arrays below the walked value have their children placed too; a deeper
// array walks itself when it is read, so a large array far down (an event's body, read whole
// into its own tree) is never placed value by value. Objects are placed at every depth: they
// are the records read field by field (an event inside a stored event, its sealed content),
// and walking them here spares each one a second walk and a walk of its own.
constexpr std::size_t kPlacedLevels = 2;
}  // namespace

const ContentView::Places& ContentView::places() const {
  if (places_ && places_->at[place_].count != kUnwalked) return *places_;
  own_places_ = std::make_unique<Places>();
  Places& t = *own_places_;
  t.base = p_;
  places_ = &t;
  place_ = 0;
  cursor_ = 0;
  cursor_place_ = 0;
  const std::uint8_t* e = p_ + n_;
  const auto off = [&](const std::uint8_t* q) { return static_cast<std::uint32_t>(q - p_); };
  t.at.push_back(Place{0, 0, off(e), 0, 0});
  struct Open {
    std::uint32_t place;
    std::uint32_t last;  // the last child placed, 0 for none
    bool object;
  };
  std::vector<Open> open;
  open.push_back(Open{0, 0, *p_ == '{'});
  const std::uint8_t* p = skip_ws(p_ + 1, e);
  while (p < e && !open.empty()) {
    if (*p == ']' || *p == '}') {
      t.at[open.back().place].end = off(p + 1);
      open.pop_back();
      p = skip_ws(p + 1, e);
      if (p < e && *p == ',') p = skip_ws(p + 1, e);
      continue;
    }
    Open& top = open.back();
    Place c{off(p), 0, 0, 0, 0};
    if (top.object) {
      p = skip_ws(end_of_string(p, e), e);  // the key, then the colon
      p = skip_ws(p + 1, e);
    }
    c.value = off(p);
    const auto i = static_cast<std::uint32_t>(t.at.size());
    if (top.last) t.at[top.last].next = i;
    top.last = i;
    ++t.at[top.place].count;
    const bool container = p < e && (*p == '[' || *p == '{');
    if (container && (*p == '{' || open.size() < kPlacedLevels + 1)) {
      const bool object = *p == '{';
      t.at.push_back(c);
      open.push_back(Open{i, 0, object});
      p = skip_ws(p + 1, e);
      continue;
    }
    if (container) c.count = kUnwalked;
    p = end_of_value(p, e);
    c.end = off(p);
    t.at.push_back(c);
    p = skip_ws(p, e);
    if (p < e && *p == ',') p = skip_ws(p + 1, e);
  }
  return t;
}

std::uint32_t ContentView::child_place(std::size_t i) const {
  const Places& t = places();
  if (i == 0 || i < cursor_ || cursor_place_ == 0) {
    cursor_ = 0;
    cursor_place_ = place_ + 1;
  }
  while (cursor_ < i) {
    cursor_place_ = t.at[cursor_place_].next;
    ++cursor_;
  }
  return cursor_place_;
}

ContentView ContentView::at_place(std::uint32_t i) const {
  const Place& c = places_->at[i];
  ContentView v = of_text({places_->base + c.value, c.end - c.value});
  v.places_ = places_;
  v.place_ = i;
  return v;
}

std::size_t ContentView::size() const {
  switch (backing_) {
    case Backing::node:
      return node_->is_array() ? node_->as_array().size() : node_->as_object().size();
    case Backing::members:
    case Backing::elements: return n_;
    case Backing::text: break;
  }
  return places().at[place_].count;
}

ContentView ContentView::element(std::size_t i) const {
  switch (backing_) {
    case Backing::node: return ContentView(node_->as_array()[i]);
    case Backing::members:
    case Backing::elements: return of_text(entries_[i].value);
    case Backing::text: break;
  }
  return at_place(child_place(i));
}

ContentView ContentView::member(std::size_t i) const {
  switch (backing_) {
    case Backing::node: return ContentView(node_->as_object()[i].second);
    case Backing::members:
    case Backing::elements: return of_text(entries_[i].value);
    case Backing::text: break;
  }
  return at_place(child_place(i));
}

std::string_view ContentView::key(std::size_t i) const {
  switch (backing_) {
    case Backing::node: return node_->as_object()[i].first;
    case Backing::members:
    case Backing::elements: return entries_[i].key;
    case Backing::text: break;
  }
  const Place& c = places_->at[child_place(i)];
  const std::uint8_t* k = places_->base + c.key;
  // Only the colon and spacing lie between the key's closing quote and its value.
  const std::uint8_t* k_end = places_->base + c.value - 1;
  while (*k_end != '"') --k_end;
  return string_at({k, static_cast<std::size_t>(k_end + 1 - k)}, decoded_);
}

std::optional<std::span<const std::uint8_t>> ContentView::text() const {
  if (backing_ != Backing::text) return std::nullopt;
  return std::span<const std::uint8_t>(p_, n_);
}

namespace {

OrderedValue parse_checked(std::span<const std::uint8_t> text) {
  auto v = OrderedValue::from_slice(text);
  return v ? std::move(*v) : OrderedValue();
}

}  // namespace

const OrderedValue& ContentView::tree() const {
  if (backing_ == Backing::node) return *node_;
  if (!tree_) {
    if (backing_ == Backing::text) {
      tree_ = std::make_shared<const OrderedValue>(parse_checked({p_, n_}));
    } else if (backing_ == Backing::members) {
      OrderedValue::Object members;
      members.reserve(n_);
      for (std::size_t i = 0; i < n_; ++i) {
        members.emplace_back(entries_[i].key, parse_checked(entries_[i].value));
      }
      tree_ = std::make_shared<const OrderedValue>(OrderedValue(std::move(members)));
    } else {
      OrderedValue::Array elements;
      elements.reserve(n_);
      for (std::size_t i = 0; i < n_; ++i) elements.push_back(parse_checked(entries_[i].value));
      tree_ = std::make_shared<const OrderedValue>(OrderedValue(std::move(elements)));
    }
  }
  return *tree_;
}

}  // namespace json
