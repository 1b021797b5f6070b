// Brings a live part of the document to a freshly drawn tree while keeping
// every node that already shows what the drawing asks for. A kept node keeps
// what the player is doing with it: a press between its down and up, focus,
// a selection, a drag of a scroll bar and the scroll offset. The result has
// the same tags, attributes, texts and builder properties as putting the
// drawn tree in place, and acts through the drawn tree's listeners.
//
// A drawing may also hold stand-ins for live subtrees whose data has not
// changed since they were drawn (see `KeptRows`): such a subtree is put in
// the stand-in's place as it is, neither drawn again nor compared.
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

// Stand-ins in a drawing, each for the live node it keeps, and the live
// nodes that a stand-in of the drawing being brought in claims: no other
// drawn node may take one of those.
const standIns = new WeakMap<Node, Node>();
const reserved = new WeakSet<Node>();
// The live node each drawn node was brought to, so that a kept row learns
// which live node now shows it.
const broughtTo = new WeakMap<Node, Node>();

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

// Brings one live node to a drawn one of the same kind (tag).
export function patchNode(live: Node, drawn: Node): void {
  broughtTo.set(drawn, live);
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

// Each drawn child takes, in this order of preference: the live node it
// stands in for, as it is; a live child that shows exactly the same (the
// first unclaimed one, so a row that moves down when another is added
// before it keeps its node); else the live child at its own position when
// that is of the same tag and unclaimed, brought to the drawing; else
// itself, moved from the drawing into the document. A live node that a
// stand-in anywhere in the drawing keeps is taken by nothing else.
export function patchChildren(live: Node, drawn: Node): void {
  const liveKids = [...live.childNodes];
  const drawnKids = [...drawn.childNodes];
  const chosen: (Node|null)[] = drawnKids.map(() => null);
  const claimed = new Set<Node>();

  drawnKids.forEach((kid, index) => {
    const kept = standIns.get(kid);
    if (kept !== undefined) {
      chosen[index] = kept;
      claimed.add(kept);
    }
  });
  const bySignature = new Map<number, Node[]>();
  for (const kid of liveKids) {
    if (reserved.has(kid)) {
      continue;
    }
    const key = signature(kid);
    const list = bySignature.get(key);
    if (list === undefined) {
      bySignature.set(key, [kid]);
    } else {
      list.push(kid);
    }
  }
  drawnKids.forEach((kid, index) => {
    if (chosen[index] !== null) {
      return;
    }
    const match = bySignature.get(signature(kid))?.shift();
    if (match !== undefined) {
      chosen[index] = match;
      claimed.add(match);
    }
  });
  drawnKids.forEach((kid, index) => {
    const there = liveKids[index];
    if (chosen[index] === null && there !== undefined && !claimed.has(there) &&
        !reserved.has(there) && sameKind(there, kid)) {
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
    if (node !== kid && !standIns.has(kid)) {
      patchNode(node, kid);
    }
    // Only a node out of place moves: moving takes focus and a press away.
    const at = live.childNodes[index] ?? null;
    if (at !== node) {
      live.insertBefore(node, at);
    }
  });
}

// A table row as a page keeps it: `key` names everything the row shows and
// the table it belongs to.
export interface Row {
  key: string;
  draw: () => Node;
}

// The table bodies of a page that stay in the document while their rows are
// unchanged, and the rows that stay while their data is unchanged: `body`
// gives the body drawn before for the same rows, as a stand-in, or a new
// body whose rows are stand-ins for the rows drawn before with the same keys
// and new rows for the rest; `settle`, after the drawing has been brought
// in, notes which live node shows each key. A key serves once per drawing
// (a second row with the same data is drawn anew), and only the keys of the
// latest drawing are kept. A kept row must hold nothing the player can
// change (no control).
export class KeptRows {
  private bodies = new Map<string, Node>();
  private rows = new Map<string, Node>();
  private usedBodies = new Map<string, Node>();
  private usedRows = new Map<string, Node>();

  body(rows: Row[]): Node {
    const key = rows.map((row) => row.key).join('\n');
    const kept = this.bodies.get(key);
    if (kept !== undefined && !this.usedBodies.has(key)) {
      const standIn = standInFor(kept);
      this.usedBodies.set(key, standIn);
      // Its rows stay with it, and so do their keys.
      [...kept.childNodes].forEach((live, index) => {
        const rowKey = rows[index]?.key;
        if (rowKey !== undefined && !this.usedRows.has(rowKey)) {
          this.usedRows.set(rowKey, live);
        }
      });
      return standIn;
    }
    const body = document.createElement('tbody');
    body.append(...rows.map((row) => this.row(row)));
    if (!this.usedBodies.has(key)) {
      this.usedBodies.set(key, body);
    }
    return body;
  }

  private row({key, draw}: Row): Node {
    const kept = this.rows.get(key);
    if (kept !== undefined && !this.usedRows.has(key)) {
      const standIn = standInFor(kept);
      this.usedRows.set(key, standIn);
      return standIn;
    }
    const node = draw();
    if (!this.usedRows.has(key)) {
      this.usedRows.set(key, node);
    }
    return node;
  }

  settle(): void {
    this.bodies = settled(this.usedBodies);
    this.rows = settled(this.usedRows);
    this.usedBodies = new Map();
    this.usedRows = new Map();
  }
}

function standInFor(kept: Node): Node {
  const standIn = document.createComment('');
  standIns.set(standIn, kept);
  signatures.set(standIn, signature(kept));
  reserved.add(kept);
  return standIn;
}

// The live node that shows each key once the drawing is in the document.
function settled(used: Map<string, Node>): Map<string, Node> {
  const live = new Map<string, Node>();
  for (const [key, node] of used) {
    const kept = standIns.get(node);
    if (kept !== undefined) {
      reserved.delete(kept);
      // The stand-in's parent was drawn anew and went into the document
      // whole, stand-in and all.
      if (node.isConnected) {
        node.parentNode?.replaceChild(kept, node);
      }
      live.set(key, kept);
    } else {
      live.set(key, broughtTo.get(node) ?? node);
    }
  }
  return live;
}
