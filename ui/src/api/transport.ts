// The one road from the page to the core. Two carriers exist and the page
// never needs to know which one it is on:
//
// - the desktop window: the web view's script message handler "ipc", which
//   takes the JSON text {"command": name, "payload": arguments} and replies
//   with the JSON text {"ok": boolean, "value": any}; the core pushes events by
//   calling window.__shellEmit(name, payload);
// - the loopback server (`tolvarin --serve`): POST /ipc/<command> with the
//   argument object as body and the run's token in the header
//   X-Tolvarin-Token, answered with HTTP 200 and the same {ok, value}
//   wrapper; events arrive as server-sent events on GET /events?token=….
//
// Both answer a refused command with ok = false and the refusal as value, so
// a refusal can be any JSON value (a CommandError object or a plain text).

export type EventHandler = (payload: unknown) => void;

export interface Transport {
  readonly kind: 'desktop' | 'loopback' | 'fake';
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  // Starts carrying one event name to `deliver` (called once per name, when
  // the page's first handler for it arrives); returns the stop.
  attach(event: string, deliver: EventHandler): () => void;
}

interface WireAnswer {
  ok: boolean;
  value: unknown;
}

interface IpcHandler {
  postMessage(message: string): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { ipc?: IpcHandler } };
    __shellEmit?: (name: string, payload: unknown) => void;
  }
}

export const TOKEN_HEADER = 'X-Tolvarin-Token';

// Reads the wrapper; anything else is a fault of the carrier, reported as an
// ordinary error so that the command client shows its text.
function settle(answer: unknown): unknown {
  const parsed = typeof answer === 'string' ? (JSON.parse(answer) as unknown) : answer;
  if (parsed === null || typeof parsed !== 'object' || typeof (parsed as WireAnswer).ok !== 'boolean') {
    throw new Error('the application shell sent an answer without its {ok, value} wrapper');
  }
  const wire = parsed as WireAnswer;
  if (wire.ok) return wire.value ?? null;
  // The refusal travels unchanged: the caller decides what it means.
  throw wire.value;
}

function desktopTransport(ipc: IpcHandler): Transport {
  const carried = new Map<string, EventHandler>();
  window.__shellEmit = (name, payload) => carried.get(name)?.(payload);
  return {
    kind: 'desktop',
    async invoke(command, args) {
      return settle(await ipc.postMessage(JSON.stringify({ command, payload: args })));
    },
    attach(event, deliver) {
      carried.set(event, deliver);
      return () => {
        carried.delete(event);
      };
    },
  };
}

function parseEventData(data: unknown): unknown {
  if (data === '' || data === undefined) return null;
  try {
    return JSON.parse(String(data)) as unknown;
  } catch {
    return data;
  }
}

function loopbackTransport(token: string, origin: string): Transport {
  let source: EventSource | null = null;
  let attachedCount = 0;
  return {
    kind: 'loopback',
    async invoke(command, args) {
      const response = await fetch(`${origin}/ipc/${encodeURIComponent(command)}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', [TOKEN_HEADER]: token },
        body: JSON.stringify(args),
      });
      if (!response.ok) {
        throw new Error(`the application server refused the call (HTTP ${response.status})`);
      }
      return settle(await response.text());
    },
    attach(event, deliver) {
      source ??= new EventSource(`${origin}/events?token=${encodeURIComponent(token)}`);
      const listener = (message: MessageEvent) => deliver(parseEventData(message.data));
      source.addEventListener(event, listener);
      attachedCount += 1;
      return () => {
        source?.removeEventListener(event, listener);
        attachedCount -= 1;
        if (attachedCount === 0 && source) {
          source.close();
          source = null;
        }
      };
    },
  };
}

// The token the loopback server put into the page, else the `token`
// parameter of the page's address.
export function readPageToken(doc: Document = document, href: string = window.location.href): string | null {
  const meta = doc.querySelector<HTMLMetaElement>('meta[name="tolvarin-token"]');
  const fromMeta = meta?.content.trim();
  if (fromMeta) return fromMeta;
  try {
    const fromAddress = new URL(href).searchParams.get('token')?.trim();
    return fromAddress ? fromAddress : null;
  } catch {
    return null;
  }
}

export function detectTransport(): Transport | null {
  if (typeof window === 'undefined') return null;
  const ipc = window.webkit?.messageHandlers?.ipc;
  if (ipc && typeof ipc.postMessage === 'function') return desktopTransport(ipc);
  const token = readPageToken();
  if (token) return loopbackTransport(token, window.location.origin);
  return null;
}

let current: Transport | null | undefined;

function transport(): Transport | null {
  if (current === undefined) current = detectTransport();
  return current;
}

// Tests put a stand-in core here; null means "no shell".
export function setTransport(next: Transport | null | undefined): void {
  for (const entry of handlers.values()) entry.detach();
  handlers.clear();
  current = next;
}

// Whether the page runs inside the application (desktop window or loopback
// server). Operations that need the shell are skipped otherwise.
export function isInShell(): boolean {
  return transport() !== null;
}

// Whether the host can show its own file and folder pickers: the desktop
// window can, the loopback server (a browser tab) has none.
export function hasNativeDialogs(): boolean {
  const t = transport();
  return t !== null && t.kind !== 'loopback';
}

// Told the name of every command the core accepted.
export type AcceptedListener = (command: string) => void;
const accepted = new Set<AcceptedListener>();

// Listens to every accepted command, whichever screen or helper sent it;
// returns the stop. A listener hears a command before its caller has the
// answer, so what the listener does about it (marking kept answers stale)
// is done before the caller goes on.
export function onCommandAccepted(listener: AcceptedListener): () => void {
  accepted.add(listener);
  return () => {
    accepted.delete(listener);
  };
}

// While a batch runs (invoices drawn and saved one after the other, a status
// applied to several rows at once), each command it got accepted is told
// once, when the batch ends, rather than after every call: what the batch
// changes is read again once, not once per call.
let batches = 0;
const heldBack = new Set<string>();

export async function asOneBatch<T>(work: () => Promise<T>): Promise<T> {
  batches += 1;
  try {
    return await work();
  } finally {
    batches -= 1;
    if (batches === 0) {
      const commands = [...heldBack];
      heldBack.clear();
      for (const command of commands) announce(command);
    }
  }
}

function announce(command: string): void {
  if (batches > 0) {
    heldBack.add(command);
    return;
  }
  for (const listener of [...accepted]) {
    try {
      listener(command);
    } catch (error) {
      console.error(`[transport] a listener of ${command} failed`, error);
    }
  }
}

// Whether the page runs in a browser tab of the loopback server, where a file
// handed to the system's viewer may open nowhere the practitioner sees (a
// computer without a desktop viewer): what can be shown is shown in the page.
export function isBrowserTab(): boolean {
  return transport()?.kind === 'loopback';
}

// The shell's invoke channel itself: resolves with the result, rejects with
// the refusal exactly as delivered.
export function invokeRaw<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const t = transport();
  if (!t) return Promise.reject(new Error('the application shell is not available'));
  return t.invoke(command, args).then((value) => {
    announce(command);
    return value as T;
  });
}

// Page-side fan-out: any number of handlers per event name over one carried
// stream per name.
const handlers = new Map<string, { set: Set<EventHandler>; detach: () => void }>();

function deliver(event: string, payload: unknown): void {
  const entry = handlers.get(event);
  if (!entry) return;
  for (const handler of [...entry.set]) {
    try {
      handler(payload);
    } catch (error) {
      console.error(`[events] a handler of ${event} failed`, error);
    }
  }
}

// Listens to one event of the core; returns the stop. The shell's event
// facility is told when the page starts and stops listening to a name, so
// that events it held back until the page was ready reach it; a shell
// without that facility still delivers.
export function listen(event: string, handler: EventHandler): () => void {
  const t = transport();
  if (!t) return () => {};
  let entry = handlers.get(event);
  if (!entry) {
    const created = { set: new Set<EventHandler>(), detach: () => {} };
    handlers.set(event, created);
    created.detach = t.attach(event, (payload) => deliver(event, payload));
    invokeRaw('plugin:event|listen', { event }).catch(() => {});
    entry = created;
  }
  entry.set.add(handler);
  let stopped = false;
  return () => {
    if (stopped) return;
    stopped = true;
    const current = handlers.get(event);
    if (!current) return;
    current.set.delete(handler);
    if (current.set.size === 0) {
      handlers.delete(event);
      current.detach();
      invokeRaw('plugin:event|unlisten', { event }).catch(() => {});
    }
  };
}
