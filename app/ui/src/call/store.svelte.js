// The call client's names the conversation reads, idle until calls are built: `available`
// stays false, so call buttons and bands are not shown.
class CallStore {
  available = $state.raw(false);
  view = $state.raw("");
  busy = $state.raw(false);
  phase = $state.raw("idle");
  channel = $state.raw("");
}

export const call = new CallStore();

export const inCall = () => ["ringing_out", "joining", "in_call"].includes(call.phase);
export const callHere = (ch) => inCall() && call.channel === ch;
// The call open in a conversation (from its messages), or null.
export const openIn = () => null;
export const startCall = async () => {};
export const previewJoin = async () => {};
