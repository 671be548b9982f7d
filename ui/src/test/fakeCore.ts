import { setTransport, type EventHandler } from '@/api/transport';

// A stand-in core behind the real command client: each handler answers one
// command; a handler that throws `refusal(value)` makes the call refused
// with that value exactly as the shell would deliver it. Calls to commands
// without a handler are refused with the shell's "not found" text, except
// `set_telemetry_consent`, which the page sends whenever its layout shows and
// which the core always accepts, and the account reads of the account gate,
// which answer "signed in, no profile" (a handler given for any of them
// replaces it).
export class Refusal {
  constructor(readonly value: unknown) {}
}

export const refusal = (value: unknown) => new Refusal(value);

export type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeCore {
  calls: { command: string; args: Record<string, unknown> }[];
  callsOf(command: string): Record<string, unknown>[];
  on(command: string, handler: Handler): void;
  emit(event: string, payload: unknown): void;
}

// `kind` "loopback" plays the page in a browser tab of the loopback server
// (no native pickers); otherwise the page is in the desktop window.
export function installFakeCore(handlers: Record<string, Handler> = {}, { kind = 'fake' }: { kind?: 'fake' | 'loopback' } = {}): FakeCore {
  const table = new Map<string, Handler>([
    ['set_telemetry_consent', () => null],
    ['get_account_status', () => ({ signed_in: true })],
    ['get_practitioner_profile', () => null],
    ...Object.entries(handlers),
  ]);
  const streams = new Map<string, EventHandler>();
  const held = new Map<string, unknown[]>();
  const calls: FakeCore['calls'] = [];
  setTransport({
    kind,
    async invoke(command, args) {
      calls.push({ command, args });
      const handler = table.get(command);
      if (!handler) {
        if (command.startsWith('plugin:event|')) return null;
        throw `Command ${command} not found`;
      }
      try {
        return (await handler(args)) ?? null;
      } catch (thrown) {
        if (thrown instanceof Refusal) throw thrown.value;
        throw thrown;
      }
    },
    attach(event, deliver) {
      streams.set(event, deliver);
      // As the desktop window does, an event nobody listened to yet waits
      // for its first listener, and reaches it once the listening is set up.
      const waiting = held.get(event) ?? [];
      held.delete(event);
      if (waiting.length > 0) queueMicrotask(() => waiting.forEach((payload) => deliver(payload)));
      return () => streams.delete(event);
    },
  });
  return {
    calls,
    callsOf: (command) => calls.filter((c) => c.command === command).map((c) => c.args),
    on: (command, handler) => table.set(command, handler),
    emit: (event, payload) => {
      const stream = streams.get(event);
      if (stream) stream(payload);
      else held.set(event, [...(held.get(event) ?? []), payload]);
    },
  };
}

// A promise the test settles by hand, for commands that must stay pending.
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
