// The page's entry: marks the platform, then mounts the share bar for "#sharebar" and the main
// window otherwise.
import { mount } from "svelte";
import "./style/index.css";
import MainApp from "./main/MainApp.svelte";
import ShareBarRoot from "./ShareBarRoot.svelte";
import "./settings/register.js";
import "./onboarding.js";
import "./navigation.js";

document.documentElement.dataset.os = /Windows/.test(navigator.userAgent) ? "windows" : "linux";

const target = document.getElementById("app");
mount(location.hash === "#sharebar" ? ShareBarRoot : MainApp, { target });
