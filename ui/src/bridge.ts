// The page's only way to the program. In the program's window the web view
// carries a script message handler with reply under `HANDLER_NAME`: a message
// `{command, args}` posted to it resolves with the command's reply as JSON
// text, or rejects with the command's error text. The program delivers events
// by calling `window[EVENT_FUNCTION](name, payloadJson)`.

export const HANDLER_NAME = 'tallowmarch';
export const EVENT_FUNCTION = '__tallowmarchEvent';

export const NO_BRIDGE_TEXT =
    'The Tallowmarch program is not reachable: this page works only inside the program\'s window.';

export type Json = null|boolean|number|string|Json[]|{[key: string]: Json};
export type JsonObject = {
  [key: string]: Json
};

export interface BridgeMessage {
  command: string;
  args: JsonObject;
}

interface ScriptMessageHandler {
  postMessage(message: BridgeMessage): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: {messageHandlers?: Record<string, ScriptMessageHandler|undefined>};
    __tallowmarchEvent?: (name: string, payloadJson: string) => void;
  }
}

export type EventHandler<T = unknown> = (payload: T) => void;

// What the page needs of the program: this module in the program's window,
// a fake in tests.
export interface Bridge {
  invoke(command: string, args?: JsonObject): Promise<unknown>;
  // May return a promise that resolves once the handler is registered.
  listen(name: string, handler: (payload: unknown) => void): unknown;
  appVersion(): Promise<string>;
  openFolderDialog(title: string): Promise<string|null>;
}

// WebKit rejects with an Error carrying the program's text; the page works
// with the text alone.
function rejectionText(reason: unknown): string {
  return reason instanceof Error ? reason.message : String(reason);
}

// Resolves with the command's parsed JSON reply; rejects with a text, never
// with an Error.
export async function invoke<T = unknown>(command: string, args: JsonObject = {}): Promise<T> {
  const handler = window.webkit?.messageHandlers?.[HANDLER_NAME];
  if (handler === undefined) {
    throw NO_BRIDGE_TEXT;
  }
  let reply: unknown;
  try {
    reply = await handler.postMessage({command, args});
  } catch (reason) {
    throw rejectionText(reason);
  }
  if (typeof reply !== 'string') {
    throw `The reply to "${command}" is not JSON text.`;
  }
  try {
    return JSON.parse(reply) as T;
  } catch {
    throw `The reply to "${command}" is not valid JSON.`;
  }
}

// The program's built-in commands: their names hold a ".", and the program
// runs them only for its own page.

// Resolves with the program's version text.
export function appVersion(): Promise<string> {
  return invoke<string>('app.version');
}

// Opens the folder chooser under `title`; resolves with the chosen folder's
// path, or null when the player cancels.
export function openFolderDialog(title: string): Promise<string|null> {
  return invoke<string|null>('dialog.open', {directory: true, title});
}

const handlers = new Map<string, Set<EventHandler>>();

// Registers `handler` for the events named `name`; the returned function
// unregisters it.
export function listen<T = unknown>(name: string, handler: EventHandler<T>): () => void {
  let named = handlers.get(name);
  if (named === undefined) {
    named = new Set();
    handlers.set(name, named);
  }
  // A handler registered twice is kept twice, each with its own unregistering.
  const entry: EventHandler = (payload) => handler(payload as T);
  named.add(entry);
  return () => {
    named.delete(entry);
  };
}

function deliver(name: string, payloadJson: string): void {
  const named = handlers.get(name);
  if (named === undefined || named.size === 0) {
    return;
  }
  const payload = JSON.parse(payloadJson) as unknown;
  // A copy, so that a handler that unregisters itself or another one does
  // not change who receives this event.
  for (const handler of [...named]) {
    handler(payload);
  }
}

window[EVENT_FUNCTION] = deliver;
