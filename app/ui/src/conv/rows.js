// The message list's rows: day separators, the "New" line and groups of one author's messages.
// Kept apart from the components so the grouping rules can be checked without a page.
export const GROUP_GAP_MS = 300000;

const dayOf = (ts) => {
  const d = new Date(ts);
  return `${d.getFullYear()}-${d.getMonth() + 1}-${d.getDate()}`;
};

const own = (m, myId) => m.mine === true || (myId !== "" && m.person === myId);

// msgs oldest first; readAt is the conversation's last read order number when it was opened.
// Keys follow the data (day, first message id), so a refresh re-renders only changed groups.
export function buildRows(msgs, readAt = 0, myId = "", inThread = false) {
  const rows = [];
  let group = null;
  let day = "";
  let newShown = inThread || !(readAt > 0);
  for (const m of msgs ?? []) {
    const d = dayOf(m.ts);
    if (d !== day) {
      day = d;
      group = null;
      rows.push({ kind: "day", key: "d" + d, ts: m.ts });
    }
    if (!newShown && !own(m, myId) && !m.imported && m.n != null && m.n > readAt) {
      newShown = true;
      group = null;
      rows.push({ kind: "new", key: "new" });
    }
    const last = group?.msgs[group.msgs.length - 1];
    if (group && group.person === m.person && m.ts - last.ts < GROUP_GAP_MS) {
      group.msgs.push(m);
      continue;
    }
    group = { kind: "group", key: "g" + m.id, person: m.person, mine: own(m, myId), ts: m.ts, msgs: [m] };
    rows.push(group);
  }
  return rows;
}
