// The dialogs the main window can show, by `app.dialog` name (and "picker" for the picture
// picker). An entry that opens a name missing here stays hidden, so nothing opens a dialog that
// is not built.
const registry = new Map();

export function registerDialog(name, component) {
  registry.set(name, component);
}

export const hasDialog = (name) => registry.has(name);
export const dialogFor = (name) => registry.get(name) ?? null;
