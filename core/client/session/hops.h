// The points one message passes on its way through a live session, for the latency benchmark:
// it installs a sink and timestamps each point. Unset, as in the product, a point costs one
// atomic load and records nothing.
#pragma once

namespace client {
class Client;

enum class Hop {
  writer_woken,   // the writer saw the push wake-up
  push_read,      // the writer read the owed events from the store
  push_written,   // the push frame is written to the control stream
  events_read,    // the reader decoded an events frame
  ingest_begun,   // its ingest started on the blocking pool
  ingest_done,    // its ingest (with its notifications) finished
};

using HopSink = void (*)(const Client& c, Hop hop);

void set_hop_sink(HopSink sink);
void mark_hop(const Client& c, Hop hop);

}  // namespace client
