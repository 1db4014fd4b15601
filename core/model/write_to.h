// Appends the compact writing of a record to a caller's buffer.
#pragma once

#include <string>

#include "base/json/kind.h"
#include "base/json/record.h"
#include "base/json/writer.h"

namespace model {

template <class T>
void write_to(std::string& out, const T& v) {
  json::Writer w(out);
  json::Kind<T>::write(w, v);
}

}  // namespace model

// Defines the text and buffered readers and the writers of a record that declares them all
// (from_str, visit_str, from_content, visit_content, both serialize, diag).
#define VOKRA_RECORD_FORMS(T)                                                             \
  base::Result<T> T::from_str(std::string_view text) { return json::from_str<T>(text); }  \
  base::Result<T> T::visit_str(json::Reader& r) { return json::visit<T>(r); }            \
  base::Result<T> T::from_content(json::ContentView c) { return json::from_content<T>(c); } \
  base::Result<T> T::visit_content(json::ContentView c) {                                 \
    return json::from_content<T>(c);                                                      \
  }                                                                                       \
  void T::serialize(std::string& out) const { write_to(out, *this); }                     \
  std::string T::serialize() const { return json::serialize(*this); }                     \
  std::string T::diag() const { return json::diag_text(*this); }
