/*
 * Defines the read, write and diagnostic members of Call and ScreenShare, each forwarding to the
 * shared json templates for its type. Text and byte slices have separate entry points but the same
 * visit, so both inputs are checked against one field list. Writing into a caller's string goes
 * through write_to, while the returning serialize and diag use json::serialize and
 * json::diag_text.
 */
#include "core/model/call.h"

#include "core/model/write_to.h"

namespace model {

base::Result<Call> Call::from_str(std::string_view text) { return json::from_str<Call>(text); }
base::Result<Call> Call::from_slice(std::span<const std::uint8_t> bytes) {
  return json::from_slice<Call>(bytes);
}
base::Result<Call> Call::visit_str(json::Reader& r) { return json::visit<Call>(r); }
base::Result<Call> Call::visit_slice(json::Reader& r) { return json::visit<Call>(r); }
void Call::serialize(std::string& out) const { write_to(out, *this); }
std::string Call::serialize() const { return json::serialize(*this); }
// diag_text applies the as_secret mark, so the join token is not written out in full here.
std::string Call::diag() const { return json::diag_text(*this); }

base::Result<ScreenShare> ScreenShare::from_str(std::string_view text) {
  return json::from_str<ScreenShare>(text);
}
base::Result<ScreenShare> ScreenShare::from_slice(std::span<const std::uint8_t> bytes) {
  return json::from_slice<ScreenShare>(bytes);
}
base::Result<ScreenShare> ScreenShare::visit_str(json::Reader& r) {
  return json::visit<ScreenShare>(r);
}
base::Result<ScreenShare> ScreenShare::visit_slice(json::Reader& r) {
  return json::visit<ScreenShare>(r);
}
void ScreenShare::serialize(std::string& out) const { write_to(out, *this); }
std::string ScreenShare::serialize() const { return json::serialize(*this); }
std::string ScreenShare::diag() const { return json::diag_text(*this); }

}  // namespace model
