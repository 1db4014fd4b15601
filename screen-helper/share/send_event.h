// How the share sub-command tells the application what happens: one JSON object as a record
// of kind 2.
#pragma once

#include "base/json/value.h"
#include "screen-helper/pipe/writer.h"

namespace share {

// Writes `event` compactly, members in key order, as one kind-2 record. A failed write is
// ignored: the share loop learns of a closed pipe from its next video record.
void send_event(const json::Value& event, helper_pipe::Output& out = helper_pipe::output());

}  // namespace share
