// The conversation list, side panels, views, search and the small dialogs of the main window,
// registered under the names `MainApp` renders them by.
import { registerDialog } from "./dialogs.js";
import Sidebar from "./sidebar/Sidebar.svelte";
import ThreadPanel from "./side/ThreadPanel.svelte";
import ChannelDetails from "./side/ChannelDetails.svelte";
import ActivityView from "./views/ActivityView.svelte";
import PeopleView from "./views/PeopleView.svelte";
import SearchDialog from "./search/SearchDialog.svelte";
import NewChannelDialog from "./dialogs/NewChannelDialog.svelte";
import NewDmDialog from "./dialogs/NewDmDialog.svelte";
import AiInfoDialog from "./dialogs/AiInfoDialog.svelte";
import AddMembersDialog from "./dialogs/AddMembersDialog.svelte";

registerDialog("sidebar", Sidebar);
registerDialog("side:thread", ThreadPanel);
registerDialog("side:details", ChannelDetails);
registerDialog("view:activity", ActivityView);
registerDialog("view:people", PeopleView);
registerDialog("search", SearchDialog);
registerDialog("newchannel", NewChannelDialog);
registerDialog("newdm", NewDmDialog);
registerDialog("aiinfo", AiInfoDialog);
registerDialog("addmember", AddMembersDialog);
