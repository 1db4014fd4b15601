/*
 * Encodes one call message as a control frame by reusing the screen share's framing.
 */
#include "call/wire/frame.h"

namespace call::wire {

base::Result<base::Bytes> encode_frame(const Msg& m) {
  return screen::wire::frame_of(serialize(m));
}

}  // namespace call::wire
