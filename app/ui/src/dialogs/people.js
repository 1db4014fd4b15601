// The persons the small dialogs offer.
import { livePersons, myId } from "../state.svelte.js";

// Live persons other than the user; the AI only where `withAi`.
export const othersLive = (withAi) => livePersons().filter((p) => p.id !== myId() && (withAi || p.role !== "ia"));

// The checked ids in the order they were checked.
export const toggleId = (list, id, on) => (on ? [...list.filter((x) => x !== id), id] : list.filter((x) => x !== id));
