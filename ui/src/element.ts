// The one element builder every view is made with.

export type Child = Node|string|false|null|undefined|0;
export type AttributeValue = string|number|boolean|null|undefined|((event: Event) => void);

// Attributes in the order given: "on…" with a function is a listener of the
// rest of the name; "class" the class list; a boolean the property of that
// name; anything else but null or undefined an attribute with its text.
// Children that are false, null, empty text or 0 are left out.
export function element(
    tag: string, attributes: Record<string, AttributeValue> = {}, children: Child[] = []): HTMLElement {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (name.startsWith('on') && typeof value === 'function') {
      node.addEventListener(name.slice(2), value);
    } else if (name === 'class') {
      node.className = String(value);
    } else if (typeof value === 'boolean') {
      (node as unknown as Record<string, boolean>)[name] = value;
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
