// Sending a message: the text, mentions and attachments checked, each attachment sealed into
// "outblobs", copied plain into "files/<blob>/" and queued in blob_out, then the content
// sealed under the channel's newest key and appended as an own `msg` event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"

namespace client {
class Client;

inline constexpr std::size_t kMaxAttachment = 536870912;
inline constexpr std::string_view kErrEmptyMessage = "mensaje vacío";
inline constexpr std::string_view kErrUnknownPerson = "unknown_person";
inline constexpr std::string_view kErrFileTooBig = "file_too_big";
inline constexpr std::string_view kMentionChannel = "@channel";
inline constexpr std::string_view kOutblobsDir = "outblobs";
inline constexpr std::string_view kFilesDir = "files";

struct Attachment {
  std::string name;  // as the user's file had it
  base::Bytes content;
};

struct SendRequest {
  std::string channel;
  std::string text;  // sent as given; trimmed only to test for emptiness
  std::optional<std::string> thread;
  std::optional<std::string> reply_to;
  std::vector<std::string> mentions;  // person ids or "@channel"
  std::vector<Attachment> files;
};

// The media type for a file name, from the text after its last "." (the whole name without
// one), ASCII lower-cased; "application/octet-stream" for anything not in the table.
std::string_view mime_for_name(std::string_view name);

// The new event's id. Errors: "mensaje vacío", "unknown_person", "file_too_big", "no_key"
// (checked before any file is written), file-system and store errors with their text.
// Attachments already handled stay queued when a later step fails. The caller holds no lock.
base::Result<std::string> send_message(Client& c, const SendRequest& req);

}  // namespace client
