/*
 * Sends a message. It checks the text, the mentions and that the channel has a key, then handles
 * each attachment in turn. For each one it seals the bytes under a fresh random key into the
 * outblobs folder, writes a plain copy under the files folder and queues the blob id in blob_out.
 * Finally the serialized content is encrypted for the channel and appended as a msg event. The
 * store mutex is held only for the key lookup and each blob_out insert; file writes and encryption
 * run without it.
 */
#include "core/client/messaging/send.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/client/client.h"
#include "core/client/codec.h"
#include "core/client/error_code.h"
#include "core/client/events/append.h"
#include "core/client/events/body_crypto.h"
#include "core/client/messaging/blob_crypto.h"
#include "core/client/messaging/thumbnail.h"
#include "core/client/meta.h"
#include "core/client/names.h"
#include "core/client/sql.h"
#include "core/model/content.h"
#include "core/model/unicode.h"
#include "core/store/rows.h"

namespace client {
namespace {

namespace fs = std::filesystem;

// Table entries must be lower case, because mime_for_name lower-cases the extension and compares
// it exactly; the scan is linear and stops at the first match.
struct MimeEntry {
  std::string_view ext;
  std::string_view mime;
};
constexpr std::array<MimeEntry, 17> kMimeTable{{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"webp", "image/webp"},
    {"pdf", "application/pdf"},
    {"txt", "text/plain"},
    {"log", "text/plain"},
    {"csv", "text/plain"},
    {"zip", "application/zip"},
    {"doc", "application/msword"},
    {"docx", "application/msword"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.ms-excel"},
    {"mp4", "video/mp4"},
    {"mp3", "audio/mpeg"},
}};
// Returned for any extension not in the table, including the empty one of a name ending in "."
// (for example "notes.").
constexpr std::string_view kMimeDefault = "application/octet-stream";

// Message text is "<what> <path>: <error text>", and the kind is io.
base::Error io_error(std::string_view what, const fs::path& p, const std::error_code& ec) {
  return base::Error(std::string(what) + " " + p.string() + ": " + ec.message(), base::ErrorKind::io);
}

// Truncates any existing file. A failure to open, write or flush gives the same generic io_error
// code, since the stream state carries no specific cause.
base::Result<void> write_whole(const fs::path& p, std::span<const std::uint8_t> bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (out) out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (out) out.flush();
  if (!out) return base::fail(io_error("escribir", p, std::make_error_code(std::errc::io_error)));
  return {};
}

// An empty list passes even with no directory loaded. Otherwise every mention except "@channel"
// must equal some person's id, and the first unknown one fails the whole send.
base::Result<void> check_mentions(Client& c, const std::vector<std::string>& mentions) {
  if (mentions.empty()) return {};
  auto dir = c.directory.get();
  if (!dir) return fail_code(kErrUnknownPerson);
  for (const auto& m : mentions) {
    if (m == kMentionChannel) continue;
    bool known = std::any_of(dir->persons.begin(), dir->persons.end(),
                             [&](const model::Person& p) { return p.id == m; });
    if (!known) return fail_code(kErrUnknownPerson);
  }
  return {};
}

base::Result<model::FileRef> store_attachment(Client& c, std::string_view channel,
                                              const Attachment& a) {
  // Checked before any key, encryption or file exists, so an oversized attachment leaves nothing
  // on disk.
  if (a.content.size() > kMaxAttachment) return fail_code(kErrFileTooBig);
  std::array<std::uint8_t, 32> key{};
  randombytes_buf(key.data(), key.size());
  auto sealed = encrypt_blob(key, a.content);
  if (!sealed) {
    sodium_memzero(key.data(), key.size());
    return base::fail(std::move(sealed).error());
  }
  // The sealed blob goes to outblobs/<id>, where the id comes from the sealed bytes.
  const fs::path outblob = c.folder() / kOutblobsDir / sealed->id;
  std::error_code ec;
  // The blob id is the digest of these bytes, so a file already there is the same blob.
  if (!fs::exists(outblob, ec)) {
    if (auto w = write_whole(outblob, sealed->bytes); !w) return base::fail(std::move(w).error());
  }
  // Drops the sealed copy before the plain copy is written, so a large attachment is not held
  // twice in memory.
  sealed->bytes = base::Bytes();
  const fs::path folder = c.folder() / kFilesDir / sealed->id;
  fs::create_directories(folder, ec);
  // create_directories does not treat an already existing folder as an error, so only real
  // failures end here.
  if (ec) return base::fail(io_error("crear carpeta", folder, ec));
  if (auto w = write_whole(folder / safe_file_name(a.name), a.content); !w) {
    return base::fail(std::move(w).error());
  }
  {
    // INSERT OR IGNORE: a blob id already queued adds no second row.
    std::lock_guard lock(c.store_mutex());
    if (auto q = run_sql(c.db(), "INSERT OR IGNORE INTO blob_out(id, channel) VALUES(?,?)",
                         {sealed->id, channel});
        !q)
      return base::fail(std::move(q).error());
  }
  model::FileRef ref;
  ref.blob = sealed->id;
  ref.name = a.name;
  ref.size = a.content.size();
  ref.mime = std::string(mime_for_name(a.name));
  // Thumbnails are tried only for image types; when make_thumbnail gives nothing, w, h and thumb
  // stay unset and the send goes on.
  if (ref.mime.starts_with("image/")) {
    if (auto thumb = make_thumbnail(a.content)) {
      ref.w = thumb->w;
      ref.h = thumb->h;
      ref.thumb = encode_base64(thumb->jpeg);
    }
  }
  // The key is copied into the reference as base64 before the local array is wiped.
  ref.key = encode_base64(key);
  sodium_memzero(key.data(), key.size());
  return ref;
}

}  // namespace

// Example: "Photo.JPG" gives ext "JPG", lowered to "jpg", so image/jpeg. "archive.tar.gz" gives
// "gz", so the default. "README" has no dot, so the whole name "readme" is looked up and the
// default is returned.
std::string_view mime_for_name(std::string_view name) {
  auto dot = name.rfind('.');
  std::string ext(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (char& ch : ext) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  for (const auto& e : kMimeTable) {
    if (e.ext == ext) return e.mime;
  }
  return kMimeDefault;
}

base::Result<std::string> send_message(Client& c, const SendRequest& req) {
  // Text that is only white space counts as empty, but is still allowed when files are attached.
  if (text::trim(req.text).empty() && req.files.empty()) return fail_code(kErrEmptyMessage);
  if (auto m = check_mentions(c, req.mentions); !m) return base::fail(std::move(m).error());
  // A channel without key would fail only after every attachment was sealed and queued,
  // leaving uploads no message refers to; refuse before anything is written.
  {
    std::lock_guard lock(c.store_mutex());
    auto key = store::latest_channel_key(c.db(), req.channel);
    // Two layers: a store error fails as is, while a lookup that finds no key yields kErrNoKey
    // below.
    if (!key) return base::fail(std::move(key).error());
    if (!*key) return fail_code(kErrNoKey);
  }
  model::MsgContent content;
  content.text = req.text;
  content.thread = req.thread;
  content.reply_to = req.reply_to;
  content.mentions = req.mentions;
  // Attachments are stored in request order, and content.files keeps that order.
  for (const auto& a : req.files) {
    auto ref = store_attachment(c, req.channel, a);
    if (!ref) return base::fail(std::move(ref).error());
    content.files.push_back(std::move(*ref));
  }
  const std::string json = content.serialize();
  // The same JSON that was serialized is what gets encrypted under the channel key and carried as
  // the event body.
  auto enc = encrypt_body(c, req.channel,
                          std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
  if (!enc) return base::fail(std::move(enc).error());
  auto appended = append_event(c, req.channel, model::EventKind::msg, json::Value(), std::move(*enc));
  if (!appended) return base::fail(std::move(appended).error());
  return std::move(appended->id);
}

}  // namespace client
