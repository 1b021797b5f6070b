// The page state and its drawing: a redraw brings the document to the page
// drawn afresh from the state, keeping every element that already shows what
// it should (see patch.ts); the content column, and so its scroll offset, is
// always kept. Rows of the content whose texts are unchanged stay on screen
// without being drawn again, and a redraw that only the footer needs draws
// only the footer.
import {element} from './element';
import {KeptRows, patchChildren, patchNode} from './patch';
import type {PageState} from './types';
import type {Keep} from './views';

export interface Clock {
  // Whole seconds since the Unix epoch.
  nowSeconds(): number;
  // Calls `tick` every `ms` milliseconds until the returned function is called.
  every(ms: number, tick: () => void): () => void;
  // Calls `draw` once before the next frame is painted.
  frame(draw: () => void): void;
}

export const systemClock: Clock = {
  nowSeconds: () => Math.floor(Date.now() / 1000),
  every: (ms, tick) => {
    const id = setInterval(tick, ms);
    return () => clearInterval(id);
  },
  frame: (draw) => {
    requestAnimationFrame(draw);
  },
};

export function newPageState(): PageState {
  return {
    currentStatus: null,
    readyUpdate: null,
    updateState: {kind: 'idle'},
    appVersion: '',
    autostartOn: false,
    menuOpen: false,
    signInBusy: false,
    signInError: null,
    installBusy: false,
  };
}

// Asks for a redraw after a change of the page state: of the whole page, or
// of the footer alone when nothing else reads what changed.
export type Redraw = (only?: 'footer') => void;

// The three parts of the page, each drawn from the page state.
export interface Parts {
  header(): HTMLElement;
  content(now: number, keep: Keep): Node[];
  footer(): HTMLElement;
}

type Asked = 'nothing'|'footer'|'page';

export class Screen {
  private asked: Asked = 'nothing';
  private readonly rows = new KeptRows();
  // The code of the sign-in that the page last drew, so that its banner is
  // brought into view once, when it appears.
  private drawnCode: string|null = null;

  constructor(
      private readonly page: PageState, private readonly parts: Parts,
      private readonly clock: Clock) {}

  // Every change of the page state asks for a redraw; the page draws once in
  // the next frame however many changes come before it, so a stream of
  // download progress costs one drawing a frame.
  readonly redraw: Redraw = (only) => {
    const wanted: Asked = only === 'footer' ? 'footer' : 'page';
    if (this.asked === 'nothing') {
      this.asked = wanted;
      this.clock.frame(() => {
        if (this.asked !== 'nothing') {
          this.render(this.asked);
        }
      });
    } else if (wanted === 'page') {
      this.asked = 'page';
    }
  };

  // Draws at once what a redraw asks for; a footer alone needs a page drawn
  // before it.
  render(part: 'footer'|'page' = 'page'): void {
    this.asked = 'nothing';
    const app = document.getElementById('app');
    if (app === null) {
      return;
    }
    // The footer is the page's last part; a search for it would walk the
    // whole content.
    const footer = app.lastElementChild;
    if (part === 'footer' && footer?.tagName === 'FOOTER') {
      patchNode(footer, this.parts.footer());
      return;
    }
    const keep: Keep = (rows) => this.rows.body(rows);
    const drawing = element('div', {}, [
      this.parts.header(),
      element('div', {class: 'content'}, this.parts.content(this.clock.nowSeconds(), keep)),
      this.parts.footer(),
    ]);
    patchChildren(app, drawing);
    this.rows.settle();
    const code = this.page.currentStatus?.signing_in?.code ?? null;
    if (code !== null && code !== this.drawnCode) {
      app.querySelector('.code')?.closest('.banner')?.scrollIntoView({block: 'nearest'});
    }
    this.drawnCode = code;
  }
}
