// The names of the two glyph sets. Suite glyphs (outlined, 24 units, stroked in the current
// colour) name their lucide-static shape, or null for a drawing of our own; filled glyphs (20
// units) take the Fluent shape of their name (a "_f" suffix: the filled variant), except the
// drawings of our own.
export const SUITE_SOURCES = {
  alert: "triangle-alert", archive: "archive", arrowR: "arrow-right", at: "at-sign", attach: "paperclip",
  back: "arrow-left", bell: "bell", bold: "bold", bolt: "zap", calendar: "calendar", camera: "camera",
  chat: "message-square", check: "check", chevD: "chevron-down", chevL: "chevron-left", chevR: "chevron-right",
  clock: "clock", cloud: "cloud", code: "code", dock: "panel-bottom", edit: "pencil", flag: "flag",
  folder: "folder", globe: "globe", grip: "grip-vertical", h1: "heading-1", home: "house", image: "image",
  inbox: "inbox", info: "info", key: "key", link: "link", list: "list", lock: "lock", lotus: null,
  mail: "mail", menu: "menu", mic: "mic", monitor: "monitor", moon: "moon", more: "ellipsis",
  note: "sticky-note", open: "external-link", page: "file-text", pen: "pen", people: "users", pin: "pin",
  plus: "plus", quote: "quote", reply: "reply", scan: "scan", search: "search", settings: "settings",
  share: "share-2", shield: "shield", sidebar: "panel-left", sparkle: "sparkle", star: "star", starf: null,
  sun: "sun", sync: "refresh-cw", table: "table", terminal: "terminal", text: "type", todo: "list-todo",
  trash: "trash-2", tri: "triangle", trid: null, undo: "undo-2", video: "video", wave: "audio-waveform", x: "x",
};

export const FILLED_NAMES = [
  "tag_f", "warning", "copy", "arrow_up", "home", "arrow_reset", "add", "alert", "apps", "archive_arrow_back",
  "archive", "arrow_clockwise", "arrow_download", "arrow_forward", "arrow_left", "arrow_maximize",
  "arrow_reply_all", "arrow_reply_down", "arrow_reply", "arrow_right", "arrow_sort_down_lines", "arrow_sort",
  "arrow_sync", "arrow_undo", "attach", "calendar_ltr", "calendar", "checkbox_unchecked", "checkmark_circle_f",
  "checkmark", "chevron_down", "chevron_left", "chevron_right", "chevron_up", "circle_f", "clock", "cloud_sync",
  "color", "compose", "dark_theme", "data_bar_vertical", "delete", "desktop", "dismiss", "document_edit",
  "document_one_page", "document_pdf", "document", "drafts", "emoji", "error_circle", "eye_off", "eye", "filter",
  "flag_f", "flag", "folder_add", "folder_arrow_right", "folder_open", "folder", "globe", "grid", "hand_wave",
  "highlight", "image_off", "image", "info", "key", "keyboard", "lightbulb", "link", "lock_closed", "mail_add",
  "mail_alert", "mail_clock", "mail_f", "mail_inbox_all", "mail_inbox_arrow_down", "mail_inbox_checkmark",
  "mail_inbox_dismiss", "mail_inbox", "mail_multiple", "mail_read", "mail", "mail_unread_f", "mail_unread",
  "mail_warning", "maximize", "more_horizontal", "navigation", "open", "paint_brush", "panel_bottom",
  "panel_left", "panel_right", "people", "people_team", "person_add", "person", "pin_f", "pin",
  "plug_disconnected", "print", "question_circle", "ribbon", "search", "send", "settings", "shield_checkmark_f",
  "shield_checkmark", "shield_dismiss", "shield_error", "shield", "signature", "sparkle", "square_multiple",
  "star_f", "star", "subtract", "tab_desktop", "table", "tag", "text_align_left", "text_bold",
  "text_bullet_list_ltr", "text_bullet_list", "text_color", "text_font", "text_italic", "text_quote",
  "text_strikethrough", "text_underline", "weather_moon", "weather_sunny", "window_multiple", "window_new",
  "arrow_down", "calm_screener", "calm_person_no", "calm_news", "calm_receipt", "calm_reply_later", "calm_aside",
  "calm_bell", "calm_hourglass", "calm_in_a_row", "calm_truck", "calm_bank", "calm_cart", "calm_plane",
  "calm_bill", "calm_lock_alert", "calm_undo_small", "phone",
];
