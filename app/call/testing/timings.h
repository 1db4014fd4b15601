// Test seams of call control: shorter waits, a thread start that fails, and a helper of the
// caller's own in the media helper's slot.
#pragma once

#include <memory>
#include <string>

#include "app/call/timings.h"

namespace call {
struct MediaHelper;
}

namespace call::testing {

void set_timings(const Timings& t);
// The next output thread of a media helper (or thread of a share) fails to start with the
// system's text of `errnum`, after `skip` starts that succeed; 0 takes the seam away.
void fail_thread_start(int errnum, int skip = 0);
// Puts `helper` in the media helper's slot (its input written by send_record, no output thread
// started); take_media_helper_if empties it again.
void put_media_helper(std::shared_ptr<MediaHelper> helper);

}  // namespace call::testing
