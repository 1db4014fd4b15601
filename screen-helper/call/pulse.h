// The PulseAudio host of the sound device layer (on PipeWire desktops it is served by
// pipewire-pulse). One threaded main loop and one context per process, connected on first use
// to the server libpulse finds ($PULSE_SERVER, else the user's), never spawning one; a context
// that failed is replaced at the next use. A server that cannot be reached is a host without
// devices.
//
// Microphones are the sources (monitors of sinks included), speakers the sinks; ids are
// "pulse:" + the server's name for them, names their descriptions. Streams take the device's
// own sample spec and channel map, and ask for 40 ms of latency handled in 10 ms pieces (the
// server's default buffers hold two seconds). Thread-safe.
#pragma once

#include "screen-helper/call/audio_device.h"

namespace call::audio {

// The process's PulseAudio host.
Host& pulse_host();

}  // namespace call::audio
