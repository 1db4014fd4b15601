// The one-line diagnostic text of records, for log lines and error texts that show an
// unexpected message:   SpaceInfo { id: "s1", name: "Acme", created: 5 }
// Texts are quoted with '"' and '\' escaped (control characters too, to stay on one line),
// lists are "[a, b]", maps "{"k": v}", tuples "(a, b)", an absent optional value is None and a
// present one Some(v), an enumeration value its variant name. A secret field shows only its
// length. It is no storage or wire format: nothing parses it.
//
// Log lines stay short: a text longer than 64 bytes shows its first 48 bytes (cut back to a
// UTF-8 boundary) then `…"` and " (N bytes)"; a list longer than 16 shows 16 elements then
// ", … (N items)".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace json {

class Diag {
 public:
  void begin_record(std::string_view name);
  void field(std::string_view key);
  void end_record();

  void begin_list() { open('['); }
  void end_list();
  void begin_tuple() { open('('); }
  void end_tuple() { close(')'); }
  void begin_map() { open('{'); }
  void map_key(std::string_view key);
  void end_map() { close('}'); }

  void text(std::string_view s);
  void raw(std::string_view s);  // numbers, flags, variant names
  void none() { raw("None"); }
  void begin_some();
  void end_some();
  void secret(std::size_t length);  // "<N bytes>"

  const std::string& str() const { return out_; }

 private:
  struct Frame {
    char close;  // '[', '(', '{' frames separate values; 'r' a record; 's' inside Some(...)
    bool empty = true;
    bool after_key = false;
    std::size_t items = 0;  // lists: elements begun so far
    std::size_t cut = 0;    // lists: where the elements past the shown ones start in out_
  };
  void before_value();
  void open(char bracket);
  void close(char bracket);

  static constexpr std::size_t kMaxText = 64;
  static constexpr std::size_t kShownText = 48;
  static constexpr std::size_t kMaxItems = 16;

  std::string out_;
  std::vector<Frame> frames_;
};

}  // namespace json
