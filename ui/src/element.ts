// The one element builder every view is made with.

export type Child = Node|string|false|null|undefined|0;
export type Listener = (event: Event) => void;
export type AttributeValue = string|number|boolean|null|undefined|Listener;

// What the builder set on an element beyond its attributes: the listeners by
// event name and the boolean properties. A redraw that keeps an element hands
// it the listeners and properties of its new drawing (see patch.ts).
interface Extras {
  listeners: Map<string, Listener>;
  properties: Map<string, boolean>;
}

const extras = new WeakMap<Node, Extras>();

function extrasOf(node: Node): Extras {
  let found = extras.get(node);
  if (found === undefined) {
    found = {listeners: new Map(), properties: new Map()};
    extras.set(node, found);
  }
  return found;
}

// Each event name gets one listener on the element that calls whatever
// function the latest drawing gave it, so a kept element acts as drawn now.
function listen(node: Element, type: string, listener: Listener): void {
  const {listeners} = extrasOf(node);
  if (!listeners.has(type)) {
    node.addEventListener(type, (event) => extras.get(node)?.listeners.get(type)?.(event));
  }
  listeners.set(type, listener);
}

function setProperty(node: Element, name: string, value: boolean): void {
  const target = node as unknown as Record<string, boolean>;
  if (target[name] !== value) {
    target[name] = value;
  }
}

// Makes `live` carry the listeners and properties that `drawn` was built
// with; a property the new drawing no longer sets goes back to the value a
// fresh element has.
export function takeExtras(live: Element, drawn: Element): void {
  const from = extras.get(drawn);
  const to = extras.get(live);
  if (from === undefined && to === undefined) {
    return;
  }
  const listeners = from?.listeners ?? new Map<string, Listener>();
  const properties = from?.properties ?? new Map<string, boolean>();
  for (const type of to?.listeners.keys() ?? []) {
    if (!listeners.has(type)) {
      to?.listeners.delete(type);
    }
  }
  for (const [type, listener] of listeners) {
    listen(live, type, listener);
  }
  const fresh = document.createElement(live.tagName) as unknown as Record<string, boolean>;
  for (const name of to?.properties.keys() ?? []) {
    if (!properties.has(name)) {
      setProperty(live, name, fresh[name] ?? false);
    }
  }
  for (const [name, value] of properties) {
    setProperty(live, name, value);
  }
  extrasOf(live).properties = new Map(properties);
}

// Attributes in the order given: "on…" with a function is a listener of the
// rest of the name; "class" the class list; a boolean the property of that
// name; anything else but null or undefined an attribute with its text.
// Children that are false, null, empty text or 0 are left out.
export function element(
    tag: string, attributes: Record<string, AttributeValue> = {}, children: Child[] = []): HTMLElement {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (name.startsWith('on') && typeof value === 'function') {
      listen(node, name.slice(2), value);
    } else if (name === 'class') {
      node.className = String(value);
    } else if (typeof value === 'boolean') {
      setProperty(node, name, value);
      extrasOf(node).properties.set(name, value);
    } else if (value !== null && value !== undefined && typeof value !== 'function') {
      node.setAttribute(name, String(value));
    }
  }
  for (const child of children) {
    if (child === false || child === null || child === undefined || child === '' || child === 0) {
      continue;
    }
    node.append(typeof child === 'string' ? document.createTextNode(child) : child);
  }
  return node;
}
