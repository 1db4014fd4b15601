// Registers the settings window, the two photo dialogs and the picture chooser with the main
// window, which uncovers the entries that open them.
import { registerDialog } from "../dialogs.js";
import SettingsDialog from "./SettingsDialog.svelte";
import AvatarEditor from "../avatar/AvatarEditor.svelte";
import AiAvatarDialog from "../avatar/AiAvatarDialog.svelte";
import ImagePicker from "../picker/ImagePicker.svelte";

registerDialog("settings", SettingsDialog);
registerDialog("avatar", AvatarEditor);
registerDialog("aiavatar", AiAvatarDialog);
registerDialog("picker", ImagePicker);
