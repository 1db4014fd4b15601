// The welcome wizard's steps and its footer buttons.
export const LAST_STEP = 4;

export const stepShown = (welcomeStep) => Math.min(LAST_STEP, Math.max(1, Number(welcomeStep) || 0));

export const showBack = (step, joined) => step > 1 && (joined || step > 2);

// Before a company is joined the wizard is left only through step 1's choices or "Skip".
export const showNext = (joined) => joined === true;

// Where each hand-off returns when its dialog closes.
export const HANDOFF_STEP = Object.freeze({ create: 2, mydevice: 3, invite: 4 });

// The settings to save on finishing, or null when `welcome_done` was already set.
export function finishedSettings(settings) {
  if (!settings || settings.welcome_done === true) return null;
  return { ...settings, welcome_done: true };
}
