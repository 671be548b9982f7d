import type { Commands as CoreCommands } from './contract.gen';
import { toCommandError } from './errors';
import type { PlannedCommands } from './planned';
import { invokeRaw } from './transport';

export { asOneBatch, hasNativeDialogs, invokeRaw, isBrowserTab, isInShell, listen } from './transport';
export { CommandError, errorMessageOf, errorText, isVariant, toCommandError, VALIDATION_MESSAGE_KEYS } from './errors';

export type Args = Record<string, unknown>;

// A command the core answers (generated) or one the page already calls ahead
// of it (planned.ts). A name in both is a planned command the core now has:
// it must leave planned.ts, or this line does not compile.
const noCommandBothPlannedAndAnswered: [keyof CoreCommands & keyof PlannedCommands] extends [never] ? true : never =
  true;
void noCommandBothPlannedAndAnswered;

type Commands = CoreCommands & PlannedCommands;
export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K]['args'];
export type CommandResult<K extends CommandName> = Commands[K]['result'];
// The argument object may be left out when the command takes none.
type ArgsOf<K extends CommandName> = Record<string, never> extends CommandArgs<K>
  ? [args?: CommandArgs<K>]
  : [args: CommandArgs<K>];

// Sends one command and turns every refusal into a CommandError.
export async function invokeCommand<T = unknown>(command: string, args: Args = {}): Promise<T> {
  try {
    return await invokeRaw<T>(command, args);
  } catch (refusal) {
    throw toCommandError(refusal);
  }
}

// Sends one command of the generated contract: its arguments and its result
// are typed as the core reads and writes them. Refusals become CommandErrors.
export function invoke<K extends CommandName>(command: K, ...args: ArgsOf<K>): Promise<CommandResult<K>> {
  return invokeCommand<CommandResult<K>>(command, (args[0] ?? {}) as Args);
}

// As invoke, with the refusal passed on exactly as the core sent it: the
// start-up and password commands refuse with plain texts that their screens
// sort themselves (refusals.ts).
export function invokeKeepingRefusal<K extends CommandName>(
  command: K,
  ...args: ArgsOf<K>
): Promise<CommandResult<K>> {
  return invokeRaw<CommandResult<K>>(command, (args[0] ?? {}) as Args);
}

// The integer given by the text's leading decimal digits. Fails at once, as a
// thrown TypeError, so that a bad identifier never reaches the core.
export function parseNumericId(text: string): number {
  const value = Number.parseInt(text, 10);
  if (!Number.isFinite(value)) throw new TypeError(`Invalid numeric id: ${text}`);
  return value;
}
