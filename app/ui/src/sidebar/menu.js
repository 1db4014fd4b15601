// The menu of a conversation, shared by the conversation list and the details panel, and the
// operations behind its items.
import { api, errText } from "../api.js";
import { translate } from "../i18n.svelte.js";
import { aiName, app, ask, isAdmin, openChannel, toast } from "../state.svelte.js";
import { copyText } from "../conv/bubble.js";
import { makeOpenLink } from "../text/actions.js";
import { dropHash } from "../dialogs/names.js";

const sep = { sep: true, label: "" };

// Answers whether the action went through; a failure is shown as a toast.
async function action(c, what) {
  try {
    await api.channelAction(c.id, what);
    return true;
  } catch (e) {
    toast(errText(e));
    return false;
  }
}

async function update(c, changes) {
  try {
    await api.updateChannel(c.id, changes);
  } catch (e) {
    toast(errText(e));
  }
}

export function toggleMute(c) {
  api.setMuted(c.id, !c.muted).catch((e) => console.error("set_muted:", e));
}

function renamePrompt(c) {
  app.prompt = Object.freeze({
    title: translate("rename_channel", "Rename #%1$s", c.name),
    label: translate("channel_name", "Channel name"),
    value: c.name,
    ok: translate("rename", "Rename"),
    run: (name) => update(c, { name: dropHash(name) }),
  });
}

function topicPrompt(c) {
  app.prompt = Object.freeze({
    title: translate("change_topic", "Change description"),
    label: translate("channel_topic", "What this channel is for"),
    value: c.topic ?? "",
    ok: translate("save", "Save"),
    run: (topic) => update(c, { topic }),
  });
}

function deletePrompt(c) {
  app.prompt = Object.freeze({
    title: translate("delete_channel_title", "Delete #%1$s for everyone", c.name),
    label: translate("delete_channel_type", "To confirm, write the name of the channel: %1$s", c.name),
    value: "",
    mustType: c.name,
    danger: true,
    ok: translate("delete_channel", "Delete channel"),
    hint: translate("delete_channel_hint", "Its messages and files are deleted for everyone, also from the anchor. It cannot be undone. If you only want to close it, archive it."),
    run: () => action(c, "delete"),
  });
}

async function openThen(c, run) {
  await openChannel(c.id);
  run();
}

// The items of the menu of conversation `c`, in their order.
export function channelMenu(c) {
  const admin = isAdmin();
  const common = [
    c.muted
      ? { label: translate("unmute", "Turn notifications on"), icon: "bell", run: () => toggleMute(c) }
      : { label: translate("mute", "Mute"), icon: "bell", run: () => toggleMute(c) },
    { label: translate("mark_read", "Mark as read"), icon: "check", disabled: !(c.unread > 0), run: () => action(c, "read") },
    { label: translate("copy_link", "Copy link"), icon: "copy", run: () => copyText(makeOpenLink(app.space, c.id)) },
  ];
  if (c.kind === "dm") {
    return [...common, sep, {
      label: translate("hide_dm", "Hide from the list"), icon: "eye",
      run: async () => {
        if ((await action(c, "hide")) && app.current === c.id) app.current = "";
      },
    }];
  }
  const items = [];
  if (!c.archived) {
    items.push({ label: translate("rename", "Rename"), icon: "edit", run: () => renamePrompt(c) });
    items.push({ label: translate("change_topic", "Change description"), icon: "info", run: () => topicPrompt(c) });
  }
  items.push(...common);
  if (c.kind === "private" && !c.archived) {
    items.push({ label: translate("add_member", "Add people to this channel"), icon: "person_add", run: () => openThen(c, () => (app.dialog = "addmember")) });
  }
  if (admin) {
    items.push({ label: translate("ai_what_reads", "What %1$s reads", aiName()), icon: "spark", run: () => openThen(c, () => (app.side = "details")) });
  }
  items.push(sep);
  if (c.kind === "private") {
    items.push({
      label: translate("leave_channel", "Leave channel"), icon: "arrow_l",
      run: () => ask(translate("leave_channel_q", "Leave #%1$s? To come back, someone in it has to add you.", c.name),
        translate("leave_channel", "Leave channel"), () => action(c, "leave")),
    });
  }
  if (admin) {
    if (c.archived) {
      items.push({ label: translate("unarchive", "Reopen"), icon: "refresh", run: () => action(c, "unarchive") });
    } else {
      items.push({
        label: translate("archive", "Archive"), icon: "download",
        run: () => ask(translate("archive_q", "Archive #%1$s? Nobody will be able to write in it until an admin reopens it. Nothing is lost.", c.name),
          translate("archive", "Archive"), () => action(c, "archive")),
      });
    }
    items.push({ label: translate("delete_channel", "Delete channel"), icon: "close", danger: true, run: () => deletePrompt(c) });
  }
  return items;
}
