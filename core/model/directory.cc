/*
 * Reads, writes and describes the directory records and their signed wrapper. `Person`, `Device`,
 * `SpaceSettings` and `Directory` forward to the generic json templates. A signed directory is
 * read in two steps. First, `SignedDirectoryIn` keeps the body as a retained tree rather than a
 * `Directory`. Then `SignedDirectory::from_in` turns that tree into text, parses a `Directory`
 * from that text and keeps the text as `raw`. `signed_bytes` prefers `raw`, and `serialize`
 * re-reads those bytes to write `{"body":...,"sig":...}`.
 */
#include "core/model/directory.h"

#include "base/json/readers.h"
#include "core/model/write_to.h"

namespace model {

base::Result<Person> Person::from_str(std::string_view text) {
  return json::from_str<Person>(text);
}
void Person::serialize(std::string& out) const { write_to(out, *this); }
std::string Person::serialize() const { return json::serialize(*this); }
json::Value Person::to_value() const { return json::to_value(*this); }
std::string Person::diag() const { return json::diag_text(*this); }

base::Result<Device> Device::from_str(std::string_view text) {
  return json::from_str<Device>(text);
}
void Device::serialize(std::string& out) const { write_to(out, *this); }
std::string Device::serialize() const { return json::serialize(*this); }
std::string Device::diag() const { return json::diag_text(*this); }

base::Result<SpaceSettings> SpaceSettings::from_str(std::string_view text) {
  return json::from_str<SpaceSettings>(text);
}
base::Result<SpaceSettings> SpaceSettings::from_value(const json::Value& v) {
  return json::from_value<SpaceSettings>(v);
}
void SpaceSettings::serialize(std::string& out) const { write_to(out, *this); }
std::string SpaceSettings::serialize() const { return json::serialize(*this); }
std::string SpaceSettings::diag() const { return json::diag_text(*this); }

base::Result<Directory> Directory::from_str(std::string_view text) {
  return json::from_str<Directory>(text);
}
void Directory::serialize(std::string& out) const { write_to(out, *this); }
std::string Directory::serialize() const { return json::serialize(*this); }
std::string Directory::diag() const { return json::diag_text(*this); }

// Keeps the next value as an `OrderedValue` without reading it as a `Directory`. On a read error,
// the error is returned and `out` is left as it was.
base::Result<void> SignedDirectoryIn::RetainedBody::read(json::Reader& r,
                                                         json::OrderedValue& out) {
  auto v = json::read_retained_value(r);
  if (!v) return base::fail(std::move(v).error());
  out = std::move(*v);
  return {};
}

// The buffered-content counterpart of the reader overload, with the same contract: the value is
// converted into `out`, or the error is passed on.
base::Result<void> SignedDirectoryIn::RetainedBody::read(json::ContentView c,
                                                         json::OrderedValue& out) {
  auto v = json::content::to_json_value(c);
  if (!v) return base::fail(std::move(v).error());
  out = std::move(*v);
  return {};
}

base::Result<SignedDirectoryIn> SignedDirectoryIn::visit_str(json::Reader& r) {
  return json::visit<SignedDirectoryIn>(r);
}
base::Result<SignedDirectoryIn> SignedDirectoryIn::visit_content(json::ContentView c) {
  return json::from_content<SignedDirectoryIn>(c);
}

// `raw` is the exact text the `Directory` is parsed from. `signed_bytes` therefore returns the
// bytes behind `body`. A body that is not a valid `Directory` fails the whole read, and the
// signature is dropped with it.
base::Result<SignedDirectory> SignedDirectory::from_in(SignedDirectoryIn in) {
  std::string raw = in.body.to_string();
  auto body = Directory::from_str(raw);
  if (!body) return base::fail(std::move(body).error());
  return SignedDirectory{std::move(*body), std::move(in.sig), std::move(raw)};
}

// Text goes through the same two steps as content: first the retained read, then `from_in`.
base::Result<SignedDirectory> SignedDirectory::from_str(std::string_view text) {
  auto in = json::from_str<SignedDirectoryIn>(text);
  if (!in) return base::fail(std::move(in).error());
  return from_in(std::move(*in));
}

base::Result<SignedDirectory> SignedDirectory::from_content(json::ContentView c) {
  auto in = SignedDirectoryIn::visit_content(c);
  if (!in) return base::fail(std::move(in).error());
  return from_in(std::move(*in));
}

// Without `raw`, for example for a `SignedDirectory` built in code, the bytes come from a fresh
// `body.serialize()`. These bytes need not equal any text that was read or signed earlier.
std::string SignedDirectory::signed_bytes() const { return raw ? *raw : body.serialize(); }

base::Result<std::string> SignedDirectory::serialize() const {
  // Written from a re-read tree, not pasted: a `raw` that is not JSON must not make the stored
  // text unreadable.
  auto body_value = json::OrderedValue::from_str(signed_bytes());
  // If the signed bytes are not JSON, serializing fails as a whole and writes no partial text.
  if (!body_value) return base::fail(std::move(body_value).error());
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("body");
  // The body is written from the parsed tree, so the output holds a JSON value in the `body`
  // position.
  body_value->write(w);
  w.key("sig");
  // `sig` is written as a JSON string, with whatever escaping the writer applies.
  w.string(sig);
  w.end_object();
  return out;
}

// Built by hand, not through a generic template, because `SignedDirectory` has no field table
// here. The description covers the parsed body, the signature text and the optional `raw`.
std::string SignedDirectory::diag() const {
  json::Diag d;
  d.begin_record("SignedDirectory");
  d.field("body");
  json::Kind<Directory>::diag(d, body);
  d.field("sig");
  d.text(sig);
  d.field("raw");
  json::Kind<std::optional<std::string>>::diag(d, raw);
  d.end_record();
  return d.str();
}

}  // namespace model
