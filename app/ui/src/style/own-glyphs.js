// Glyphs of our own drawing, as the markup inside their <svg>: the suite shapes on 24 units
// (stroked by the glyph component), the "calm" shapes on 20 units (filled).
const STAR = "M12 2.8l2.84 5.76 6.36.92-4.6 4.49 1.08 6.33L12 17.3l-5.68 3 1.08-6.33-4.6-4.49 6.36-.92z";

export const OWN_SUITE = {
  lotus: '<path d="M12 20c-4 0-8-2.5-9-6 2.5-.5 5 .2 6.5 1.6M12 20c4 0 8-2.5 9-6-2.5-.5-5 .2-6.5 1.6"/>' +
    '<path d="M12 20c-2.6-2.2-3.6-5-3-8.2C9.6 8.6 11 6 12 4.5c1 1.5 2.4 4.1 3 7.3.6 3.2-.4 6-3 8.2z"/>',
  starf: `<path d="${STAR}" fill="currentColor"/>`,
  trid: '<path d="M4 6h16l-8 13z"/>',
};

export const OWN_FILLED = {
  calm_screener: '<path d="M3 4.5A1.5 1.5 0 0 1 4.5 3h11A1.5 1.5 0 0 1 17 4.5v1.2L12 11v5l-4 1.5V11L3 5.7z"/>',
  calm_person_no: '<path d="M8 3a3 3 0 1 1 0 6 3 3 0 0 1 0-6zM2 15c0-2.5 2.7-4 6-4 1 0 1.9.1 2.7.4A5 5 0 0 0 10.1 17H3a1 1 0 0 1-1-1zm12.5-4a3.5 3.5 0 1 1 0 7 3.5 3.5 0 0 1 0-7zm-1.8 1.5 3.6 3.6.7-.7-3.6-3.6z"/>',
  calm_news: '<path d="M3 4h11v11.5a1.5 1.5 0 0 0 1.5 1.5H4.5A1.5 1.5 0 0 1 3 15.5zm2 2v3h7V6zm0 5v1h7v-1zm0 2.5v1h7v-1zM15 7h2v8.5a1 1 0 0 1-2 0z"/>',
  calm_receipt: '<path d="M5 2h10v16l-2-1.3-1.5 1.3-1.5-1.3L8.5 18 7 16.7 5 18zm2 4v1h6V6zm0 3v1h6V9zm0 3v1h4v-1z"/>',
  calm_reply_later: '<path d="M8 4 3 8.5 8 13v-3c3 0 5.5.8 7 3.5 0-4-2.5-7-7-7.5zM14.5 12a3.5 3.5 0 1 1 0 7 3.5 3.5 0 0 1 0-7zm-.5 1.5V16h2.5v-1H15v-1.5z"/>',
  calm_aside: '<path d="M3 4.5A1.5 1.5 0 0 1 4.5 3h11A1.5 1.5 0 0 1 17 4.5v11a1.5 1.5 0 0 1-1.5 1.5h-11A1.5 1.5 0 0 1 3 15.5zM12 5v10h3V5z"/>',
  calm_bell: '<path d="M10 2.5a5 5 0 0 1 5 5v3l1.5 2.5v1h-13v-1L5 10.5v-3a5 5 0 0 1 5-5zM8 15.5h4a2 2 0 0 1-4 0z"/>',
  calm_hourglass: '<path d="M5 2h10v2c0 2.2-1.4 4.2-3.3 6 1.9 1.8 3.3 3.8 3.3 6v2H5v-2c0-2.2 1.4-4.2 3.3-6C6.4 8.2 5 6.2 5 4zm2 14h6c-.3-1.4-1.4-2.7-3-4-1.6 1.3-2.7 2.6-3 4z"/>',
  calm_in_a_row: '<path d="M2 6h4v8H2zm6 0h4v8H8zm6 0h4v8h-4z"/>',
  calm_truck: '<path d="M2 5h10v8h1V8h3l2 3v3h-1.3a2 2 0 0 1-3.4 0H8.7a2 2 0 0 1-3.4 0H2zm5 8.5a1 1 0 1 0 0 2 1 1 0 0 0 0-2zm8 0a1 1 0 1 0 0 2 1 1 0 0 0 0-2z"/>',
  calm_bank: '<path d="M10 2 18 6v1.5H2V6zM4 9h2v6H4zm5 0h2v6H9zm5 0h2v6h-2zM2 16h16v2H2z"/>',
  calm_cart: '<path d="M2 3h2.3l.6 2H18l-2 7H6.5l.4 1.5H16V15H5.8L3.2 4.5H2zm5 13a1.3 1.3 0 1 1 0 2.6A1.3 1.3 0 0 1 7 16zm7.5 0a1.3 1.3 0 1 1 0 2.6 1.3 1.3 0 0 1 0-2.6z"/>',
  calm_plane: '<path d="M17.5 2.5c.6.6.2 2-1 3.2L13.5 8.7l2 7.8-1.5 1.5-3.4-6.3-2.8 2.8.4 2.5-1.2 1.2-1.5-3-3-1.5 1.2-1.2 2.5.4 2.8-2.8L2.5 6.5 4 5l7.8 2 3-3c1.2-1.2 2.6-1.6 3.2-1z"/>',
  calm_bill: '<path d="M2 5h16v10H2zm8 2a3 3 0 1 0 0 6 3 3 0 0 0 0-6zM4 7v2a2 2 0 0 0 2-2zm12 6v-2a2 2 0 0 0-2 2z"/>',
  calm_lock_alert: '<path d="M6 8V6a4 4 0 1 1 8 0v2h1v9H5V8zm2 0h4V6a2 2 0 1 0-4 0zm1.2 2v4h1.6v-4zm0 5v1.4h1.6V15z"/>',
  calm_undo_small: '<path d="M8 6 4.5 9.5 8 13v-2.5h3.5a2.5 2.5 0 0 1 0 5H10V17h1.5a4 4 0 0 0 0-8H8z"/>',
};
