// json::SmallString: the text of a string in a value tree.
//
// Most strings in the trees the core reads are short: hex ids of 16 characters, names, kinds,
// keys of members. Up to kInline bytes are held in the object itself, so reading a list of ids
// costs no allocation for each id (std::string keeps only 15); longer texts take one heap block
// of their exact size. The text is fixed once built (assigning replaces it) and always followed
// by a NUL byte, so data() can be handed to C interfaces.
#pragma once

#include <compare>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace json {

class SmallString {
 public:
  static constexpr std::size_t kInline = 23;

  SmallString() noexcept { inline_[0] = '\0'; }
  // Built implicitly from any text, as a std::string is, so members are written {"key", value}.
  SmallString(std::string_view s) : size_(s.size()) {
    char* p = inline_;
    if (size_ > kInline) p = heap_ = new char[size_ + 1];
    if (size_ != 0) std::memcpy(p, s.data(), size_);
    p[size_] = '\0';
  }
  SmallString(const char* s) : SmallString(std::string_view(s)) {}
  SmallString(const std::string& s) : SmallString(std::string_view(s)) {}
  SmallString(const SmallString& o) : SmallString(o.view()) {}
  // Moving copies the object's bytes: an inline text moves with them, a heap text's pointer
  // changes owner. The moved-from string is empty.
  SmallString(SmallString&& o) noexcept : size_(o.size_) {
    std::memcpy(inline_, o.inline_, sizeof inline_);
    o.reset();
  }
  SmallString& operator=(const SmallString& o) {
    if (this != &o) *this = SmallString(o);
    return *this;
  }
  SmallString& operator=(SmallString&& o) noexcept {
    if (this != &o) {
      release();
      size_ = o.size_;
      std::memcpy(inline_, o.inline_, sizeof inline_);
      o.reset();
    }
    return *this;
  }
  ~SmallString() { release(); }

  const char* data() const { return size_ > kInline ? heap_ : inline_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data(), size_}; }
  operator std::string_view() const { return view(); }

  // Comparisons by bytes, with one overload for each kind of text met, so that no call needs a
  // conversion that another overload could also take.
  friend bool operator==(const SmallString& a, const SmallString& b) {
    return a.view() == b.view();
  }
  friend bool operator==(const SmallString& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SmallString& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const SmallString& a, const char* b) { return a.view() == b; }
  friend std::strong_ordering operator<=>(const SmallString& a, const SmallString& b) {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const SmallString& a, std::string_view b) {
    return a.view() <=> b;
  }
  friend std::strong_ordering operator<=>(const SmallString& a, const std::string& b) {
    return a.view() <=> std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const SmallString& a, const char* b) {
    return a.view() <=> std::string_view(b);
  }

 private:
  void release() {
    if (size_ > kInline) delete[] heap_;
  }
  void reset() {
    size_ = 0;
    inline_[0] = '\0';
  }

  std::size_t size_ = 0;
  union {
    char inline_[kInline + 1];
    char* heap_;
  };
};

}  // namespace json
