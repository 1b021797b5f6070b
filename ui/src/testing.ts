// The page's tests: fakes of the program and the clock, a page started
// with them, and what a test reads and does on it.
import {afterEach, beforeEach} from 'vitest';

import type {Bridge, JsonObject} from './bridge';
import {type Frame, startPage} from './frame';
import type {Clock} from './page';
import type {Status} from './types';

type Settle = {
  resolve: (value: unknown) => void,
  reject: (reason: unknown) => void
};

export function settled(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

// A program that records every call and settles each one only when the test
// says so.
export function fakeProgram() {
  const calls: string[] = [];
  const open = new Map<string, Settle[]>();
  const handlers = new Map<string, (payload: unknown) => void>();
  const call = (name: string, args: JsonObject = {}): Promise<unknown> => {
    calls.push(Object.keys(args).length === 0 ? name : `${name} ${JSON.stringify(args)}`);
    return new Promise((resolve, reject) => {
      open.set(name, [...(open.get(name) ?? []), {resolve, reject}]);
    });
  };
  const take = (name: string): Settle => {
    const settle = open.get(name)?.shift();
    if (settle === undefined) {
      throw new Error(`no open call of ${name}`);
    }
    return settle;
  };
  const bridge: Bridge = {
    invoke: call,
    listen: (name, handler) => {
      handlers.set(name, handler);
      return call(`listen ${name}`);
    },
    appVersion: () => call('app.version') as Promise<string>,
    openFolderDialog: (title) => call('dialog.open', {title}) as Promise<string|null>,
  };
  return {
    bridge,
    calls,
    async answer(name: string, value: unknown = null) {
      take(name).resolve(value);
      await settled();
    },
    async refuse(name: string, text: string) {
      take(name).reject(text);
      await settled();
    },
    emit(name: string, payload: unknown) { handlers.get(name)?.(payload); },
  };
}

export type FakeProgram = ReturnType<typeof fakeProgram>;

// Frames come at once, unless the test holds them to count the drawings.
export function fakeClock(now = 1_750_000_000) {
  const ticks: {ms: number, tick: () => void}[] = [];
  const frames: (() => void)[] = [];
  // `read`: the time the page last asked for.
  const control = {hold: false, now, read: now};
  const clock: Clock = {
    nowSeconds: () => {
      control.read = control.now;
      return control.now;
    },
    every: (ms, tick) => {
      ticks.push({ms, tick});
      return () => {};
    },
    frame: (draw) => {
      if (control.hold) {
        frames.push(draw);
      } else {
        draw();
      }
    },
  };
  return {clock, ticks, frames, control};
}

export type FakeClock = ReturnType<typeof fakeClock>;

export const START_CALLS =
    ['listen status', 'listen update', 'listen update-progress', 'listen update-failed'];

// A page started into `#app` with the fakes: the start-up sequence run with
// these replies.
export async function startedPage(
    program: FakeProgram, clock: FakeClock, signal: AbortSignal, status: Status|null = null,
    {update = null as unknown, version = '0.2.0-beta.1', autostart = false} = {}): Promise<Frame> {
  const done = startPage({bridge: program.bridge, clock: clock.clock, signal});
  for (const name of START_CALLS) {
    await program.answer(name);
  }
  await program.answer('update_ready', update);
  await program.answer('app.version', version);
  await program.answer('autostart', autostart);
  await program.answer('status', status);
  return done;
}

// A page under test in `#app`, with a new program and clock for each test:
// `started` runs its start-up sequence with these replies.
export function pageUnderTest() {
  const t = {
    program: fakeProgram(),
    clock: fakeClock(),
    stop: new AbortController(),
    started: (status: Status|null = null, replies = {}) =>
        startedPage(t.program, t.clock, t.stop.signal, status, replies),
  };
  beforeEach(() => {
    document.body.innerHTML = '<main id="app"></main>';
    t.program = fakeProgram();
    t.clock = fakeClock();
    t.stop = new AbortController();
  });
  afterEach(() => {
    t.stop.abort();
  });
  return t;
}

// What a test reads and does on the page.
export const app = () => document.getElementById('app')!;
export const find = <T extends Element = HTMLElement>(selector: string) =>
    app().querySelector<T>(selector);
export const byText =
    (selector: string, text: string) => [...app().querySelectorAll<HTMLElement>(selector)].find(
        (node) => node.textContent === text);
export const updateLine = () => find('footer .update-state')!;
export const footerCheck = () =>
    byText('footer button', 'Check for updates') as HTMLButtonElement | undefined;

export function press(target: Element, key?: string) {
  if (key === undefined) {
    target.dispatchEvent(new MouseEvent('mousedown', {bubbles: true}));
  } else {
    target.dispatchEvent(new KeyboardEvent('keydown', {key, bubbles: true}));
  }
}

export function openMenu() { find<HTMLButtonElement>('.menu-wrap .dots')!.click(); }

export function menuBox(text: string): HTMLInputElement {
  return byText('.menu label.check', text)!.querySelector('input')!;
}

export function toggle(box: HTMLInputElement) {
  box.checked = !box.checked;
  box.dispatchEvent(new Event('change', {bubbles: true}));
}
