// The front-end's side of the command boundary: invocation helpers, the current space added
// to most calls, the table of command methods and the texts of error codes.
import { invoke as shellInvoke } from "./shell/core.js";
import { translate } from "./i18n.svelte.js";

let transport = shellInvoke;
let currentSpace = "";

// Tests hand in a fake transport: (cmd, args) -> promise.
export function setTransport(fn) {
  transport = fn ?? shellInvoke;
}

// Invocations by command name, for the test mode's window.__vokraTest.
export const calls = {};

// The last invocations with their arguments, kept only for the test mode; Base64 data is
// replaced by its length.
export const callLog = [];
let logging = false;
const LOG_SIZE = 200;

export function logCalls(on) {
  logging = on === true;
}

const shrink = (v, key) => {
  if (key === "data" && typeof v === "string") return v.length;
  if (Array.isArray(v)) return v.map((x) => shrink(x));
  if (v && typeof v === "object") return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, shrink(x, k)]));
  return v;
};

export function invoke(cmd, args) {
  calls[cmd] = (calls[cmd] ?? 0) + 1;
  if (logging) {
    callLog.push(Object.freeze({ cmd, args: shrink(args ?? {}) }));
    if (callLog.length > LOG_SIZE) callLog.splice(0, callLog.length - LOG_SIZE);
  }
  return transport(cmd, args ?? {});
}

// `space` first, so that a caller's own `space` overrides the current one.
export function invokeInSpace(cmd, args) {
  return invoke(cmd, { space: currentSpace, ...args });
}

export function setSpace(id) {
  currentSpace = id ?? "";
}

export function getSpace() {
  return currentSpace;
}

export class TimeoutError extends Error {
  constructor() {
    super("timeout");
    this.name = "TimeoutError";
  }
}

// Races the promise against a timer; the timer is cleared whichever wins.
export function withTimeout(promise, ms) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new TimeoutError()), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

const sp = (cmd) => (args) => invokeInSpace(cmd, args);
const no = (cmd) => (args) => invoke(cmd, args);

export const api = {
  hasBattery: () => no("has_battery")(),
  pickAttach: () => no("pick_attach")(),
  galleryOpen: (root = null) => no("gallery_open")({ root }),
  galleryPage: (folder, offset, limit) => no("gallery_page")({ folder, offset, limit }),
  galleryLoad: (path) => no("gallery_load")({ path }),
  galleryPickFile: () => no("gallery_pick_file")(),
  galleryPickFolder: () => no("gallery_pick_folder")(),
  boot: () => sp("boot")(),
  snapshot: () => sp("snapshot")(),
  nearby: () => sp("nearby")(),
  avatars: () => sp("avatars")(),
  setAvatar: (person, data) => sp("set_avatar")({ person, data }),
  join: (anchor, host, code, name) => sp("join")({ anchor, host, code, name }),
  prepareJoin: () => sp("prepare_join")(),
  spaces: () => sp("spaces")(),
  createCompany: (name, admin) => no("create_company")({ name, admin }),
  switchSpace: (space) => no("switch_space")({ space }),
  leaveSpace: (space) => no("leave_space")({ space }),
  companies: () => no("companies")(),
  removePerson: (person) => sp("remove_person")({ person }),
  similarCompanies: (name) => no("similar_companies")({ name }),
  setAvatarIn: (space, person, data) => no("set_avatar")({ space, person, data }),
  renameAiIn: (space, person, name) => no("rename_ai")({ space, person, name }),
  messages: (channel, before = null, limit = 150) => sp("messages")({ channel, before, limit }),
  thread: (root) => sp("thread")({ root }),
  send: (channel, text, thread, mentions, paths, inline, replyTo = null) =>
    sp("send")({ channel, text, thread, mentions, paths, inline, replyTo }),
  stageChunk: (id, name, offset, data) => sp("stage_chunk")({ id, name, offset, data }),
  dragPath: (file) => sp("drag_path")({ file }),
  inspectPaths: (paths) => sp("inspect_paths")({ paths }),
  edit: (id, text) => sp("edit")({ id, text }),
  del: (id) => sp("delete")({ id }),
  react: (id, emoji) => sp("react")({ id, emoji }),
  markRead: (channel) => sp("mark_read")({ channel }),
  setActive: (channel) => sp("set_active")({ channel }),
  createChannel: (name, priv, members, topic) =>
    sp("create_channel")({ name, private: priv, members, topic }),
  openDm: (person) => sp("open_dm")({ person }),
  updateChannel: (channel, changes = {}) =>
    sp("update_channel")({
      channel,
      name: changes.name ?? null,
      topic: changes.topic ?? null,
      aiMode: changes.ai_mode ?? null,
    }),
  channelAction: (channel, action) => sp("channel_action")({ channel, action }),
  addMembers: (channel, persons) => sp("add_members")({ channel, persons }),
  setMuted: (channel, muted) => sp("set_muted")({ channel, muted }),
  search: (q, channel = null) => sp("search")({ q, channel }),
  activity: () => sp("activity")(),
  invite: (name, role, person, ttlMin = null) => sp("invite")({ name, role, person, ttlMin }),
  invites: (cancel = null) => sp("invites")({ cancel }),
  parseLink: (text) => no("parse_link")({ text }),
  ownDeviceLinks: (spaces) => no("own_device_links")({ spaces }),
  qrSvg: (text) => no("qr_svg")({ text }),
  openUrl: (url) => no("open_url")({ url }),
  takeLink: () => no("take_link")(),
  spaceSettings: (settings) => sp("space_settings")({ settings }),
  renameAi: (person, name) => sp("rename_ai")({ person, name }),
  revokeDevice: (key) => sp("revoke_device")({ key }),
  openFile: (file) => sp("open_file")({ file }),
  saveFile: (file) => sp("save_file")({ file }),
  imageData: (file) => sp("image_data")({ file }),
  typing: (channel) => sp("typing")({ channel }),
  setSettings: (s) => sp("set_settings")({ s }),
  ready: () => sp("ready")(),
  updateState: () => sp("update_state")(),
  updateCheck: () => sp("update_check")(),
  updateInstall: () => sp("update_install")(),
  updateManual: () => sp("update_manual")(),
  updateReveal: () => sp("update_reveal")(),
  quit: () => sp("quit_app")(),
};

// Error code -> [key, English text].
export const ERROR_TEXTS = {
  offline: ["err_offline", "No connection to the anchor right now. Try again when it is back."],
  bad_code: ["err_bad_code", "That code is not valid or has expired. Ask for a new one."],
  unreachable: ["err_unreachable", "The anchor does not answer there. Write the address your admin gave you, for example 192.168.1.20, or pick your company in the list."],
  already_member: ["err_already_member", "This computer is already in that company."],
  unknown_person: ["err_unknown_person", "That person is not in this company."],
  avatar_too_big: ["err_avatar_too_big", "That image is too heavy even after shrinking it. Try another one."],
  avatar_bad_image: ["err_avatar_bad_image", "That file is not a picture. Use a PNG, JPEG or WebP image."],
  avatar_unsupported: ["err_avatar_unsupported", "Your company anchor has to be updated to version 0.1.2 or later to use photos."],
  no_key: ["err_no_key", "The key of this channel has not arrived yet. It will in a moment."],
  file_too_big: ["err_file_too_big", "The file is too big (512 MB max)."],
  timeout: ["err_timeout", "The anchor took too long to answer."],
  channel_name_empty: ["err_channel_name_empty", "Write a name for the channel."],
  channel_name_long: ["err_channel_name_long", "The name is too long (80 characters max)."],
  not_allowed: ["err_not_allowed", "That file or folder has not been opened from here."],
  anchor_old: ["err_anchor_old", "Your company anchor has to be updated to version 0.3.0 or later to do this."],
  anchor_old_rename: ["err_anchor_old_rename", "Your company anchor has to be updated to version 0.3.6 or later to change the name of the AI."],
  ai_name_empty: ["err_ai_name_empty", "Write a name for the AI."],
  ai_name_long: ["err_ai_name_long", "The name is too long (40 characters max)."],
  ai_name_taken: ["err_ai_name_taken", "Someone in the company already has that name. Choose another one."],
  not_admin: ["err_not_admin", "Only an admin can do this."],
  not_ai: ["err_not_ai", "Only the name of the AI can be changed from here."],
  anchor_old_persons: ["err_anchor_old_persons", "Your company anchor has to be updated to version 0.3.8 or later to do this."],
  cannot_remove_self: ["err_cannot_remove_self", "You cannot remove yourself. Another admin can, or use «Leave the company»."],
  cannot_remove_ai: ["err_cannot_remove_ai", "The AI cannot be removed from here."],
  last_admin: ["err_last_admin", "The company needs at least one admin."],
  already_removed: ["err_already_removed", "That person is no longer in the company."],
  link_too_new: ["err_link_too_new", "This link comes from a newer version of Vokra. Update the app and open it again."],
  link_bad: ["err_link_bad", "This link is incomplete or damaged. Copy it again or scan the QR."],
};

// The whole text is the code; a text that merely contains one is shown as it stands.
export function errText(error) {
  const text = String(error?.message ?? error);
  const row = Object.hasOwn(ERROR_TEXTS, text) ? ERROR_TEXTS[text] : null;
  return row ? translate(row[0], row[1]) : text;
}
