/*
 * Gives the message content records their out-of-line reading, writing and diagnostic entry
 * points. Each is a one-line call into the generic json templates, which take the record type and
 * its `json_fields` table. `FileRef` has the most entry points: text, bytes, reader and value
 * readers, plus a list reader. The other records keep only the forms they need. `delete_body`
 * builds the "msg.delete" body by hand, and the two collection readers parse whole texts of string
 * lists and list maps.
 */
#include "core/model/content.h"

#include "core/model/write_to.h"

namespace model {

// Both visit forms have the same body; any difference between them comes only from the `Reader`
// the caller passes in.
base::Result<FileRef> FileRef::visit_str(json::Reader& r) { return json::visit<FileRef>(r); }
base::Result<FileRef> FileRef::visit_slice(json::Reader& r) { return json::visit<FileRef>(r); }
// Whole-text reading: the tests show that trailing whitespace passes, and any other trailing
// character makes the read fail.
base::Result<FileRef> FileRef::from_str(std::string_view text) {
  return json::from_str<FileRef>(text);
}
base::Result<FileRef> FileRef::from_slice(std::span<const std::uint8_t> bytes) {
  return json::from_slice<FileRef>(bytes);
}
// Reads from an already parsed tree, so its errors carry no line or column. For example, a
// three-element array fails with "expected struct FileRef with 8 elements" and no position.
base::Result<FileRef> FileRef::from_value(const json::Value& v) {
  return json::from_value<FileRef>(v);
}
// Each element may be in object or positional form independently. The tests read
// `[["b","n",1,"m","k"],{...}]` into two attachments.
base::Result<std::vector<FileRef>> FileRef::read_list(std::string_view text) {
  return json::from_str<std::vector<FileRef>>(text);
}
// The first overload appends to the caller's `out` through `write_to`; the second returns a fresh
// string from `json::serialize`.
void FileRef::serialize(std::string& out) const { write_to(out, *this); }
std::string FileRef::serialize() const { return json::serialize(*this); }
// The tests show the tree's text lists keys alphabetically (`blob`, `h`, `key`, ...). `w` and `h`
// appear even when they are 0, and an absent `thumb` is left out.
json::Value FileRef::to_value() const { return json::to_value(*this); }
std::string FileRef::diag() const { return json::diag_text(*this); }

base::Result<Imported> Imported::visit_slice(json::Reader& r) { return json::visit<Imported>(r); }
base::Result<Imported> Imported::from_slice(std::span<const std::uint8_t> bytes) {
  return json::from_slice<Imported>(bytes);
}
void Imported::serialize(std::string& out) const { write_to(out, *this); }
std::string Imported::serialize() const { return json::serialize(*this); }
std::string Imported::diag() const { return json::diag_text(*this); }

// The tests show the input is one record followed only by whitespace; `{"text":"x"} x` fails with
// "trailing characters".
base::Result<MsgContent> MsgContent::from_slice(std::span<const std::uint8_t> bytes) {
  return json::from_slice<MsgContent>(bytes);
}
base::Result<MsgContent> MsgContent::visit_slice(json::Reader& r) {
  return json::visit<MsgContent>(r);
}
void MsgContent::serialize(std::string& out) const { write_to(out, *this); }
std::string MsgContent::serialize() const { return json::serialize(*this); }
std::string MsgContent::diag() const { return json::diag_text(*this); }

base::Result<EditContent> EditContent::from_slice(std::span<const std::uint8_t> bytes) {
  return json::from_slice<EditContent>(bytes);
}
base::Result<EditContent> EditContent::visit_slice(json::Reader& r) {
  return json::visit<EditContent>(r);
}
void EditContent::serialize(std::string& out) const { write_to(out, *this); }
std::string EditContent::serialize() const { return json::serialize(*this); }
std::string EditContent::diag() const { return json::diag_text(*this); }

base::Result<ReactionContent> ReactionContent::from_slice(std::span<const std::uint8_t> bytes) {
  return json::from_slice<ReactionContent>(bytes);
}
base::Result<ReactionContent> ReactionContent::visit_slice(json::Reader& r) {
  return json::visit<ReactionContent>(r);
}
void ReactionContent::serialize(std::string& out) const { write_to(out, *this); }
std::string ReactionContent::serialize() const { return json::serialize(*this); }
std::string ReactionContent::diag() const { return json::diag_text(*this); }

// The id is copied into the value, so the result does not depend on `id`'s storage. An empty id
// still yields `{"target":""}`.
json::Value delete_body(std::string_view id) {
  json::Value::Object o;
  o.emplace_back("target", json::Value(std::string(id)));
  return json::Value(std::move(o));
}

// Duplicates and order are kept: `["a","a","@channel"]` reads as three entries.
base::Result<std::vector<std::string>> read_string_list(std::string_view text) {
  return json::from_str<std::vector<std::string>>(text);
}

// `std::map` sorts the keys, and a key given twice keeps its last list.
// `{"b":["p1"],"a":[],"b":["p2"]}` gives "a" first and "b" → ["p2"]. A top-level array is
// rejected.
base::Result<std::map<std::string, std::vector<std::string>>> read_string_list_map(
    std::string_view text) {
  return json::from_str<std::map<std::string, std::vector<std::string>>>(text);
}

}  // namespace model
