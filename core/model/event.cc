/*
 * Entry points of the event records: each one passes the work to the json record machinery, which
 * the json_fields() tables drive. Event gets text, byte and cursor readers; all three records get
 * a buffered reader and a diagnostic text.
 */
#include "core/model/event.h"

namespace model {

base::Result<Event> Event::from_str(std::string_view text) { return json::from_str<Event>(text); }
base::Result<Event> Event::from_slice(std::span<const std::uint8_t> bytes) {
  return json::from_slice<Event>(bytes);
}
base::Result<Event> Event::visit_str(json::Reader& r) { return json::visit<Event>(r); }
// Buffered form: reads content that was already parsed, so its errors carry no line and column.
base::Result<Event> Event::visit_content(json::ContentView c) {
  return json::from_content<Event>(c);
}

void Event::serialize(std::string& out) const {
  json::Writer w(out);
  // Writes the members in json_fields() order and leaves enc out when it is absent, per its
  // omit_when; the signing bytes instead write an absent enc as null.
  json::Kind<Event>::write(w, *this);
}
std::string Event::serialize() const {
  std::string out;
  serialize(out);
  return out;
}
std::string Event::diag() const { return json::diag_text(*this); }

base::Result<Stored> Stored::visit_content(json::ContentView c) {
  return json::from_content<Stored>(c);
}
std::string Stored::diag() const { return json::diag_text(*this); }

base::Result<PushResult> PushResult::visit_content(json::ContentView c) {
  return json::from_content<PushResult>(c);
}
std::string PushResult::diag() const { return json::diag_text(*this); }

}  // namespace model
