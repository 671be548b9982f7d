import type { CommandName, Commands } from './contract.gen';
import { toCommandError } from './errors';
import { invokeRaw } from './transport';

export { invokeRaw, isInShell, listen } from './transport';
export { CommandError, errorMessageOf, errorText, isVariant, toCommandError, VALIDATION_MESSAGE_KEYS } from './errors';

export type Args = Record<string, unknown>;

export type CommandArgs<K extends CommandName> = Commands[K]['args'];
export type CommandResult<K extends CommandName> = Commands[K]['result'];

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
export function invoke<K extends CommandName>(
  command: K,
  ...args: Record<string, never> extends CommandArgs<K> ? [args?: CommandArgs<K>] : [args: CommandArgs<K>]
): Promise<CommandResult<K>> {
  return invokeCommand<CommandResult<K>>(command, (args[0] ?? {}) as Args);
}

// The integer given by the text's leading decimal digits. Fails at once, as a
// thrown TypeError, so that a bad identifier never reaches the core.
export function parseNumericId(text: string): number {
  const value = Number.parseInt(text, 10);
  if (!Number.isFinite(value)) throw new TypeError(`Invalid numeric id: ${text}`);
  return value;
}
