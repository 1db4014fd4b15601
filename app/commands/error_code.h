// The one string a command answers for a failure of its own work: a short, stable code that
// the front-end turns into a text in the user's language, or the error's whole text when no
// code fits. The codes are the contract between the back-end's error sources (the core, the
// anchor's answers, the application's own checks) and the front-end's messages.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lib {

// In the order they are tried: a code that is a prefix of another ("anchor_old") stands after
// its longer forms.
inline constexpr std::array<std::string_view, 27> kErrorCodes{
    "no_pkexec",       "cancelled",          "wrong_anchor",   "anchor_old_rename",
    "anchor_old_persons", "anchor_old",      "cannot_remove_self", "cannot_remove_ai",
    "last_admin",      "already_removed",    "ai_name_empty",  "ai_name_long",
    "ai_name_taken",   "not_admin",          "not_ai",         "unknown_person",
    "no_space",        "offline",            "bad_code",       "unreachable",
    "already_member",  "no_key",             "file_too_big",   "timeout",
    "avatar_too_big",  "avatar_bad_image",   "avatar_unsupported",
};

// The anchor's refusal for members ("solo un admin puede ...") reads as "not_admin" before any
// code is looked for.
inline constexpr std::string_view kOnlyAdmin = "solo un admin";

// "message: cause: cause", without positions.
std::string error_text(const base::Error& e);

// The code of the first match (case-sensitive substring of error_text), else the whole text.
std::string error_code(const base::Error& e);
std::string error_code_of_text(std::string_view text);

// strerror(errnum) + " (os error N)": the operating system's refusal as the user reads it.
std::string system_error_text(int errnum);

}  // namespace lib
