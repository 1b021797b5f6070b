// Brings a live part of the document to a freshly drawn tree while keeping
// every node that already shows what the drawing asks for. A kept node keeps
// what the player is doing with it: a press between its down and up, focus,
// a selection, a drag of a scroll bar and the scroll offset. The result has
// the same tags, attributes, texts and builder properties as putting the
// drawn tree in place, and acts through the drawn tree's listeners.
import {takeExtras} from './element';

// A hash of what a node shows: its tag, attributes and texts, its children's
// in order. A drawn tree is hashed once, bottom up; a live node carries the
// hash of the drawing it was last brought to. The hash only picks which live
// node a drawn one takes: a taken node is always brought to the drawing in
// full, so a stale hash (a script set an attribute) or a collision costs a
// node its identity, never the result.
const signatures = new WeakMap<Node, number>();

function mix(hash: number, text: string): number {
  let h = hash;
  for (let i = 0; i < text.length; ++i) {
    h = Math.imul(h ^ text.charCodeAt(i), 16777619);
  }
  return Math.imul(h ^ 0x1f, 16777619);
}

function signature(node: Node): number {
  const known = signatures.get(node);
  if (known !== undefined) {
    return known;
  }
  let hash = mix(2166136261, String(node.nodeType));
  if (node instanceof Element) {
    hash = mix(hash, node.tagName);
    for (const name of node.getAttributeNames()) {
      hash = mix(mix(hash, name), node.getAttribute(name) ?? '');
    }
    for (const child of node.childNodes) {
      hash = Math.imul(hash ^ signature(child), 16777619);
    }
  } else {
    hash = mix(hash, node.nodeValue ?? '');
  }
  signatures.set(node, hash);
  return hash;
}

function sameKind(live: Node, drawn: Node): boolean {
  if (live.nodeType !== drawn.nodeType) {
    return false;
  }
  return !(live instanceof Element) || live.tagName === (drawn as Element).tagName;
}

function patchAttributes(live: Element, drawn: Element): void {
  for (const name of live.getAttributeNames()) {
    if (!drawn.hasAttribute(name)) {
      live.removeAttribute(name);
    }
  }
  for (const name of drawn.getAttributeNames()) {
    const value = drawn.getAttribute(name) ?? '';
    if (live.getAttribute(name) !== value) {
      live.setAttribute(name, value);
    }
  }
}

function patchNode(live: Node, drawn: Node): void {
  signatures.set(live, signature(drawn));
  if (!(live instanceof Element)) {
    if (live.nodeValue !== drawn.nodeValue) {
      live.nodeValue = drawn.nodeValue;
    }
    return;
  }
  patchAttributes(live, drawn as Element);
  takeExtras(live, drawn as Element);
  patchChildren(live, drawn);
}

// Each drawn child takes, in this order of preference: a live child that
// shows exactly the same (the first unclaimed one, so a row that moves down
// when another is added before it keeps its node); else the live child at
// its own position when that is of the same tag and unclaimed, brought to
// the drawing; else itself, moved from the drawing into the document.
export function patchChildren(live: Node, drawn: Node): void {
  const liveKids = [...live.childNodes];
  const drawnKids = [...drawn.childNodes];
  const chosen: (Node|null)[] = drawnKids.map(() => null);
  const claimed = new Set<Node>();

  const bySignature = new Map<number, Node[]>();
  for (const kid of liveKids) {
    const key = signature(kid);
    const list = bySignature.get(key);
    if (list === undefined) {
      bySignature.set(key, [kid]);
    } else {
      list.push(kid);
    }
  }
  drawnKids.forEach((kid, index) => {
    const match = bySignature.get(signature(kid))?.shift();
    if (match !== undefined) {
      chosen[index] = match;
      claimed.add(match);
    }
  });
  drawnKids.forEach((kid, index) => {
    const there = liveKids[index];
    if (chosen[index] === null && there !== undefined && !claimed.has(there) &&
        sameKind(there, kid)) {
      chosen[index] = there;
      claimed.add(there);
    }
  });

  for (const kid of liveKids) {
    if (!claimed.has(kid)) {
      live.removeChild(kid);
    }
  }
  drawnKids.forEach((kid, index) => {
    const node = chosen[index] ?? kid;
    if (node !== kid) {
      patchNode(node, kid);
    }
    // Only a node out of place moves: moving takes focus and a press away.
    const at = live.childNodes[index] ?? null;
    if (at !== node) {
      live.insertBefore(node, at);
    }
  });
}
