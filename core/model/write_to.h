// Appends the compact writing of a record to a caller's buffer.
#pragma once

#include <string>

#include "core/json/kind.h"
#include "core/json/writer.h"

namespace model {

template <class T>
void write_to(std::string& out, const T& v) {
  json::Writer w(out);
  json::Kind<T>::write(w, v);
}

}  // namespace model
