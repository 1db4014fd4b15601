// The screens through which people and devices enter a company, in the dialog registry.
import { registerDialog } from "./dialogs.js";
import JoinDialog from "./join/JoinDialog.svelte";
import InviteDialog from "./invite/InviteDialog.svelte";
import MyDeviceDialog from "./mydevice/MyDeviceDialog.svelte";
import PersonFixDialog from "./people/PersonFixDialog.svelte";
import WelcomeWizard from "./welcome/WelcomeWizard.svelte";

registerDialog("join", JoinDialog);
registerDialog("invite", InviteDialog);
registerDialog("mydevice", MyDeviceDialog);
registerDialog("personfix", PersonFixDialog);
registerDialog("welcome", WelcomeWizard);
