// The screen-share store's names the conversation reads, idle until sharing is built.
class ScreenShare {
  available = $state.raw(false);
  st = $state.raw(Object.freeze({ sharing: false, starting: false, space: "", channel: "", viewers: Object.freeze([]) }));
  pick = $state.raw("");
  opening = $state.raw(Object.freeze([]));
}

export const screenShare = new ScreenShare();

export const sharingHere = (ch) => screenShare.st.sharing && screenShare.st.channel === ch;
export const watchShare = async () => {};
export const stopShare = async () => {};
export const sharedChannelName = () => "";
