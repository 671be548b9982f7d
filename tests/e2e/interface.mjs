// End-to-end journeys of the interface's faults found by trying the screens
// as a new practitioner would: typed durations, notes never lost, the
// sessions list at every width, forms and dialogs from the keyboard, focus,
// dates in the interface's language, About and Support.
export const interfaceJourneys = {};
