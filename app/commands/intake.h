// The files a message takes along: local paths, staged uploads and inline files.
//
// A staged upload is a file the page holds only as data, written piece by piece into
// <data>/staging/<id>/<safe name> by stage_chunk and then sent by its path; the start-up removes
// the whole staging folder. Pieces come in order: offset 0 starts the file again, any other
// offset must be where the file ends now. Nothing in memory tracks an upload: its folder is the
// only record.
//
// Runs on the thread that delivers the page's calls, with blocking file I/O; takes no lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/args.h"
#include "app/commands/table.h"
#include "app/views/views.h"
#include "core/client/messaging/send.h"

namespace commands {

inline constexpr std::string_view kStagingDir = "staging";
inline constexpr std::uint64_t kMaxFileSize = 536870912;  // 512 MiB, staged or by path
inline constexpr std::size_t kMaxUploadId = 64;
inline constexpr std::string_view kErrUploadId = "id";
inline constexpr std::string_view kErrOffset = "offset";
// The name of a path's file when the path has no last component.
inline constexpr std::string_view kUnnamedFile = "file";

// 1 to 64 of "A"-"Z", "a"-"z", "0"-"9" and "-". The empty id is refused: it would stage into
// the staging folder itself, and the release would then remove every pending upload.
bool valid_upload_id(std::string_view id);

// Writes one piece and answers the staged file's path. Errors: "id", "offset" (a non-zero
// offset that is not the file's size; nothing written), "file_too_big" (the file would pass
// 512 MiB; its upload folder is removed), the Base64 decoder's message, the system's text.
std::expected<std::string, std::string> stage_chunk(const std::filesystem::path& data_dir, std::string_view id,
                                                    std::string_view name, std::uint64_t offset,
                                                    std::string_view data);

// One entry per path, links followed; a path that cannot be read is no directory of size 0.
std::vector<views::PathEntry> inspect_paths(const std::vector<std::string>& paths);

// The last component of `path` ("/" only separates; empty and "." components do not count),
// as text with invalid UTF-8 replaced; nothing when there is none or it is "..".
std::optional<std::string> last_component(std::string_view path);

// The upload folder <data>/staging/<id> when `path` is lexically <data>/staging/<id>/<name>:
// a valid id, one more component, and no "." or ".." component anywhere. Any other path,
// even one whose text starts with the staging folder, is an ordinary file.
std::optional<std::filesystem::path> staged_folder(const std::filesystem::path& data_dir, std::string_view path);

struct Intake {
  std::vector<client::Attachment> files;  // paths first, then inline files, in order
  std::vector<std::filesystem::path> staged;  // upload folders to release after a send
};

// Reads every path, then decodes every inline file. The first failure is the answer: the
// system's text, "file_too_big" or the decoder's message.
std::expected<Intake, std::string> take_files(const std::filesystem::path& data_dir,
                                              const std::vector<std::string>& paths,
                                              const std::vector<InlineFile>& inline_files);

// Removes each upload folder that is still a real folder (never through a link); failures are
// silent.
void release_staged(const std::vector<std::filesystem::path>& staged);

Outcome body_stage_chunk(CallContext& ctx, const Args& args);
Outcome body_inspect_paths(CallContext& ctx, const Args& args);

}  // namespace commands
