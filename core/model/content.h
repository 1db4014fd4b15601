// The contents devices encrypt for each other: the bodies of "msg", "msg.edit" and "reaction"
// events, with the attachments (`FileRef`) and import markers (`Imported`) a message carries.
// Attachments are also stored on their own, as the `files` column of `messages`. Writers leave
// out what the readers' defaults restore.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "base/result.h"
#include "core/model/call.h"
#include "core/model/fields.h"

namespace model {

struct FileRef {
  std::string blob;  // id of the encrypted file on the anchor
  std::string name;
  std::uint64_t size = 0;
  std::string mime;
  std::string key;  // the content key in Base64, kept as written
  std::uint32_t w = 0;  // image size in pixels, 0 when not given
  std::uint32_t h = 0;
  std::optional<std::string> thumb;  // small JPEG preview in Base64

  static constexpr std::string_view kJsonName = "FileRef";
  static constexpr auto json_fields() {
    return std::tuple{
        json::required("blob", &FileRef::blob),
        json::required("name", &FileRef::name),
        json::required("size", &FileRef::size),
        json::required("mime", &FileRef::mime),
        json::required("key", &FileRef::key),
        json::defaulted("w", &FileRef::w, [] { return std::uint32_t{0}; }),
        json::defaulted("h", &FileRef::h, [] { return std::uint32_t{0}; }),
        maybe("thumb", &FileRef::thumb).omit_when(no_value),
    };
  }

  static base::Result<FileRef> visit_str(json::Reader& r);
  static base::Result<FileRef> visit_slice(json::Reader& r);
  // Whole-text forms, for a single attachment given on its own.
  static base::Result<FileRef> from_str(std::string_view text);
  static base::Result<FileRef> from_slice(std::span<const std::uint8_t> bytes);
  // A command's argument: an object by keys, an array by position.
  static base::Result<FileRef> from_value(const json::Value& v);
  // A whole `files` cell: one array of attachments, then only whitespace.
  static base::Result<std::vector<FileRef>> read_list(std::string_view text);
  void serialize(std::string& out) const;
  std::string serialize() const;
  json::Value to_value() const;
  std::string diag() const;

  bool operator==(const FileRef&) const = default;
};

// A message brought over from another chat system.
struct Imported {
  std::string src;  // "teams", "whatsapp", "slack", "telegram", ...
  std::string id;   // the message's id there
  std::string author;
  std::string name;
  std::int64_t ts = 0;  // its time there, Unix ms

  static constexpr std::string_view kJsonName = "Imported";
  static constexpr auto json_fields() {
    return std::tuple{
        json::required("src", &Imported::src),
        json::required("id", &Imported::id),
        json::required("author", &Imported::author),
        json::defaulted("name", &Imported::name, [] { return std::string(); }),
        json::required("ts", &Imported::ts),
    };
  }

  static base::Result<Imported> visit_slice(json::Reader& r);
  static base::Result<Imported> from_slice(std::span<const std::uint8_t> bytes);
  void serialize(std::string& out) const;
  std::string serialize() const;
  std::string diag() const;

  bool operator==(const Imported&) const = default;
};

struct MsgContent {
  std::string text;
  std::optional<std::string> thread;  // id of the message that opened the thread
  std::vector<std::string> mentions;  // person ids; "@channel" mentions everyone
  std::vector<FileRef> files;
  std::optional<std::string> reply_to;
  std::optional<Imported> imported;
  std::optional<ScreenShare> screen;
  std::optional<Call> call;

  static constexpr std::string_view kJsonName = "MsgContent";
  static constexpr auto json_fields() {
    return std::tuple{
        json::required("text", &MsgContent::text),
        maybe("thread", &MsgContent::thread).omit_when(no_value),
        json::defaulted("mentions", &MsgContent::mentions,
                        [] { return std::vector<std::string>(); })
            .omit_if_empty(),
        json::defaulted("files", &MsgContent::files, [] { return std::vector<FileRef>(); })
            .omit_if_empty(),
        maybe("reply_to", &MsgContent::reply_to).omit_when(no_value),
        maybe("imported", &MsgContent::imported).omit_when(no_value),
        maybe("screen", &MsgContent::screen).omit_when(no_value),
        maybe("call", &MsgContent::call).omit_when(no_value),
    };
  }

  // A decrypted body: the record, then only whitespace.
  static base::Result<MsgContent> from_slice(std::span<const std::uint8_t> bytes);
  static base::Result<MsgContent> visit_slice(json::Reader& r);
  void serialize(std::string& out) const;
  std::string serialize() const;
  std::string diag() const;

  bool operator==(const MsgContent&) const = default;
};

struct EditContent {
  std::string target;  // id of the message edited
  std::string text;
  std::optional<ScreenShare> screen;
  std::optional<Call> call;

  static constexpr std::string_view kJsonName = "EditContent";
  static constexpr auto json_fields() {
    return std::tuple{
        json::required("target", &EditContent::target),
        json::required("text", &EditContent::text),
        maybe("screen", &EditContent::screen).omit_when(no_value),
        maybe("call", &EditContent::call).omit_when(no_value),
    };
  }

  static base::Result<EditContent> from_slice(std::span<const std::uint8_t> bytes);
  static base::Result<EditContent> visit_slice(json::Reader& r);
  void serialize(std::string& out) const;
  std::string serialize() const;
  std::string diag() const;

  bool operator==(const EditContent&) const = default;
};

struct ReactionContent {
  std::string target;
  std::string emoji;
  bool on = false;  // false takes the sender's reaction back

  static constexpr std::string_view kJsonName = "ReactionContent";
  static constexpr auto json_fields() {
    return std::tuple{
        json::required("target", &ReactionContent::target),
        json::required("emoji", &ReactionContent::emoji),
        json::required("on", &ReactionContent::on),
    };
  }

  static base::Result<ReactionContent> from_slice(std::span<const std::uint8_t> bytes);
  static base::Result<ReactionContent> visit_slice(json::Reader& r);
  void serialize(std::string& out) const;
  std::string serialize() const;
  std::string diag() const;

  bool operator==(const ReactionContent&) const = default;
};

// The body of "msg.delete": {"target":id}.
json::Value delete_body(std::string_view id);

// Whole-text collections of neighbouring columns and meta values: a list of strings
// (`mentions`, `anchor_hosts`) and a map of string lists (`reactions`, `former_names`; a key
// given twice keeps its last list).
base::Result<std::vector<std::string>> read_string_list(std::string_view text);
base::Result<std::map<std::string, std::vector<std::string>>> read_string_list_map(
    std::string_view text);

}  // namespace model
