// screen-peer: a screen-sharing peer for tests, driven through standard input and output.
//
//   screen-peer host --identity F --share ID --token B64 --name NAME [--allow HEX=PERSON]...
//                    [--bind ADDR] [--limit N] [--fps F --size BYTES --key-every N] [--register]
//
// Runs a screen host. The permission check names PERSON for an allowed device and refuses any
// other with "not_member"; --register registers at the relays of the internet settings with
// the allowed devices. Prints {"ready":{"port":P,"addrs":[…]}}, then one line per host event.
// With --fps it feeds synthetic frames: the payload is the sequence number, the capture time
// (8 bytes each, big-endian), a CRC-32 of the rest (4 bytes) and filler; every key-every-th
// frame, and the first, is a key frame.
//
// Commands, one a line: viewers | relays (one JSON line each) | recheck | deny HEX REASON (the
// check now refuses that device) | seq (prints {"seq":N}, the last frame's) | frame KEY SIZE |
// end (awaits the end of the share, prints {"ended":true}) | quit.
//
//   screen-peer view --identity F --device HEX --share ID --token B64 [--addr A]...
//                    [--relay-delay MS] [--app V]
//   screen-peer view --space DIR --msg MSG [--bad-token] [--frames] [--dump FILE] [...]
//
// The second form views the share of message MSG as the device of the space folder DIR (a
// device that is not running) knows it: its identity, and the message's record once the
// record's device is one of the poster's; --bad-token alters the token. --frames prints
// {"frame":{"seq":S,"w":W,"h":H,"key":K}} for each packet in place of the counts (real
// pictures: nothing is checked); --dump appends each packet's payload to FILE.
//
// Connects as a viewer over the internet settings (view::connect) and prints
// {"connected":{"route":R,"remote":ADDR,"name":N,"kbps":K}}, or one of {"failed":TEXT},
// {"denied":TEXT}, {"wrong_peer":true} and exits 1. Then, once a second,
// {"packets":N,"keys":K,"bad":B,"first_seq":S,"last_seq":L} (L the highest), where B counts
// payloads that are not the synthetic one of their sequence and, after the first key frame,
// sequence numbers seen twice and those still missing before a delta frame (a key frame may
// overtake the delta frames before it, which fill their places when they come; the host skips
// a slow viewer's frames up to a key frame, which is not counted); and {"paused":B},
// {"ended":true}, {"closed":TEXT} as the link tells them (a last count follows the link's end). Commands: report SEQ LAT|null QUEUE FPS | key | bye |
// release (lets the link go without a word) | offset (prints {"offset":N}, null before the
// first pong) | quit.
//
//   screen-peer raw-host --identity F [--bind ADDR]
//
// A host of its own making for share control's tests: literal control frames with its own
// length prefix and media headers, no screen host code. Prints {"ready":{"port":P}}. Welcomes
// a viewer whatever its hello says when no other is connected (a second one gets denied
// "full"), answers its pings, and prints {"joined":HELLO}, {"got":TEXT} for every other frame
// but pings, and {"left":TEXT} when the viewer's connection ends. Commands: paused on|off |
// ended | frame KEY SIZE (the synthetic payload) | close CODE REASON | silent (the connection
// goes silent: nothing more is sent, the viewer meets its idle timeout) | quit.
//
// The end of input ends every mode as quit does.
#include <string>

#include "tools/screen-peer/peer.h"

int main(int argc, char** argv) {
  const std::string mode = argc >= 2 ? argv[1] : "";
  if (mode == "host") return screen_peer::run_host(argc, argv);
  if (mode == "view") return screen_peer::run_view(argc, argv);
  if (mode == "raw-host") return screen_peer::run_raw_host(argc, argv);
  return screen_peer::usage("the mode is host, view or raw-host");
}
