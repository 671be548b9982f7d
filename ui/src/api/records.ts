// Views of the contract's records for screens that read only part of one
// (a row built by a screen or a test need not carry what is never shown).
// The members and their types still come from the generated record.

// `T` with the members `K` left optional.
export type WithOptional<T, K extends keyof T> = Omit<T, K> & Partial<Pick<T, K>>;

// `T` with only the members `K` required.
export type Requiring<T, K extends keyof T> = Pick<T, K> & Partial<T>;
