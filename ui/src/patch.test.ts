import fc from 'fast-check';
import {afterEach, beforeEach, describe, expect, it} from 'vitest';

import type {Bridge} from './bridge';
import {element} from './element';
import {FIXTURE_NOW} from './fixtures';
import {makeFrame} from './frame';
import {patchChildren} from './patch';
import {type FakeClock, fakeClock, fakeProgram, startedPage} from './testing';
import type {PageState, Status, UpdateCheckState} from './types';

// What a drawing shows beyond its nodes: the builder's properties, which no
// attribute carries (a box's checked state).
function properties(root: Element): string {
  return [...root.querySelectorAll('input, button')]
      .map((node) => `${(node as HTMLInputElement).checked}/${(node as HTMLButtonElement).disabled}`)
      .join(' ');
}

// Equal as the DOM defines it (tags, attributes in any order, texts), with
// the markup of both in the message when they are not.
function expectSame(live: Element, expected: Element, expectedProperties: string): void {
  expect(live.isEqualNode(expected), `${live.innerHTML}\n!=\n${expected.innerHTML}`).toBe(true);
  expect(properties(live)).toBe(expectedProperties);
}

describe('patchChildren', () => {
  // Trees from a few tags, classes and texts, so that successive trees share
  // parts and rows move, appear and vanish between them.
  const tree: fc.Arbitrary<HTMLElement> = fc.letrec<{node: HTMLElement}>((tie) => ({
    node: fc.oneof(
        {depthSize: 'small'},
        fc.record({
            checked: fc.constantFrom(undefined, true, false),
            title: fc.constantFrom(undefined, 't'),
          }).map(({checked, title}) => element('input', {type: 'checkbox', checked, title})),
        fc.record({
            tag: fc.constantFrom('div', 'p', 'li', 'span'),
            cls: fc.constantFrom(undefined, 'a', 'b'),
            title: fc.constantFrom(undefined, 't', 'u'),
            kids: fc.array(
                fc.oneof({depthSize: 'small'}, fc.constantFrom('x', 'y', 'z'), tie('node')),
                {maxLength: 4}),
          }).map(({tag, cls, title, kids}) =>
                   element(tag, cls === undefined ? {title} : {class: cls, title}, kids))),
  })).node;

  it('leaves the live tree equal to each new drawing, whatever came before', () => {
    fc.assert(fc.property(fc.array(tree, {minLength: 1, maxLength: 6}), (drawings) => {
      const live = document.createElement('div');
      for (const drawing of drawings) {
        const wrapper = document.createElement('div');
        wrapper.append(drawing);
        const expected = wrapper.cloneNode(true) as Element;
        const expectedProperties = properties(wrapper);
        patchChildren(live, wrapper);
        expectSame(live, expected, expectedProperties);
      }
    }));
  }, 60_000);

  it('keeps the nodes that show the same, also when a row is added before them', () => {
    const list = (rows: string[]) => element('ul', {}, rows.map((row) => element('li', {}, [row])));
    const live = document.createElement('div');
    patchChildren(live, element('div', {}, [list(['b', 'c'])]));
    const [b, c] = [...live.querySelectorAll('li')];
    patchChildren(live, element('div', {}, [list(['a', 'b', 'c'])]));
    expect([...live.querySelectorAll('li')].slice(1)).toEqual([b, c]);
    expect(live.textContent).toBe('abc');
  });

  it('hands a kept element the listeners of its new drawing and drops the ones it lost', () => {
    const pressed: string[] = [];
    const draw = (folder: string|null) => element('div', {}, [element(
        'button', folder === null ? {} : {onclick: () => pressed.push(folder)}, ['Remove'])]);
    const live = document.createElement('div');
    patchChildren(live, draw('/games/a'));
    const button = live.querySelector('button')!;
    patchChildren(live, draw('/games/b'));
    expect(live.querySelector('button')).toBe(button);
    button.click();
    patchChildren(live, draw(null));
    button.click();
    expect(pressed).toEqual(['/games/b']);
  });
});

describe('the page, drawn over itself', () => {
  // A program that never answers.
  const silent: Bridge = {
    invoke: () => new Promise(() => {}),
    listen: () => undefined,
    appVersion: () => new Promise(() => {}),
    openFolderDialog: () => new Promise(() => {}),
  };
  let clock: FakeClock;
  let stop: AbortController;

  beforeEach(() => {
    document.body.innerHTML = '<main id="app"></main>';
    clock = fakeClock(FIXTURE_NOW);
    stop = new AbortController();
  });

  afterEach(() => {
    stop.abort();
  });

  // The page that a new frame draws from this state into an empty document,
  // at the time the live page was last drawn.
  function rebuilt(state: PageState): Element {
    const live = document.getElementById('app')!;
    const whole = document.createElement('main');
    whole.id = 'app';
    live.replaceWith(whole);
    const frame = makeFrame(silent, fakeClock(clock.control.read).clock);
    Object.assign(frame.page, state);
    frame.screen.render();
    whole.replaceWith(live);
    return whole;
  }

  function expectRebuilt(state: PageState): void {
    const whole = rebuilt(state);
    expectSame(document.getElementById('app')!, whole, properties(whole));
  }

  const pick = <T>(...values: T[]) => fc.constantFrom(...values);
  const ago = pick(0, 30, 61, 3000, 7200, 90000, 200000);
  const path = pick(
      '/games/wow', '/games/wow/_retail_', '/games/wow2/_classic_',
      '/home/player/.local/share/Steam/steamapps/compatdata/2437951/pfx/drive_c/Program_Files/World_of_Warcraft/_classic_era_');
  const market = pick('EU-Silvermoon-Alliance', 'US-Area52-Horde', 'R123-Aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-Neutral');
  const text = pick('Signed out', 'Shared a scan', 'Downloaded prices for 3 markets');

  const status: fc.Arbitrary<Status> = fc.record({
    share: fc.boolean(),
    auto_update: fc.boolean(),
    staging: fc.boolean(),
    dev_tools: fc.boolean(),
    paths: fc.uniqueArray(pick('/games/wow', '/games/wow2', '/mnt/old'), {maxLength: 3}),
    installs: fc.array(
        fc.record({
          path,
          flavor: pick('_retail_'),
          addon: fc.boolean(),
          accounts: fc.array(pick('A', 'B'), {maxLength: 2}),
          needs_restart: fc.boolean(),
        }),
        {maxLength: 3}),
    uploads: fc.array(
        fc.record({
          id: pick('scan-1', 'scan-2'),
          market,
          time: ago.map((age) => FIXTURE_NOW - age),
          auctions: pick(0, 1234, 98765),
          status: pick('pending', 'uploaded', 'duplicate', 'refused', 'skipped', 'other'),
          at: fc.constant(FIXTURE_NOW),
          note: pick(null, 'A note'),
        }),
        {maxLength: 10}),
    markets: fc.array(
        fc.record({
          key: market,
          generated: ago.map((age) => FIXTURE_NOW - age),
          items: pick(0, 5, 41250),
        }),
        {maxLength: 6}),
    last_download: pick(null, 0, FIXTURE_NOW - 400),
    activity: fc.array(fc.record({at: ago.map((age) => FIXTURE_NOW - age), text}), {maxLength: 12}),
    error: pick(null, '', 'Disk full'),
    account: pick(null, 'Mira#1234'),
    signed_in: fc.boolean(),
    signing_in: pick(null, {code: 'ABCD-0001', url: 'https://x.test/d'}),
  });

  const updateState: fc.Arbitrary<UpdateCheckState> = fc.oneof(
      pick<UpdateCheckState>({kind: 'idle'}, {kind: 'checking'}, {kind: 'latest'}),
      fc.record({
        kind: fc.constant('downloading' as const),
        version: pick('0.3.0'),
        downloaded: pick(0, 50, 100),
        total: pick(null, 0, 200),
      }),
      fc.record({kind: fc.constant('failed' as const), error: pick('No update is ready')}));

  const pageState: fc.Arbitrary<PageState> = fc.record({
    currentStatus: fc.option(status, {freq: 5}),
    readyUpdate: fc.option(fc.record({version: pick('0.3.0'), notes: pick(null, 'Faster.\n  Fewer.')})),
    updateState,
    appVersion: pick('', '0.2.0-beta.1'),
    autostartOn: fc.boolean(),
    menuOpen: fc.boolean(),
    signInBusy: fc.boolean(),
    signInError: pick(null, 'Tallowmarch is busy'),
    installBusy: fc.boolean(),
  });

  // The live page after each state, against the page drawn whole into an
  // empty document.
  it('shows after every redraw what a whole redraw of the same state shows', () => {
    fc.assert(fc.property(fc.array(pageState, {minLength: 1, maxLength: 5}), (states) => {
      const frame = makeFrame(silent, clock.clock);
      for (const state of states) {
        Object.assign(frame.page, state);
        frame.screen.render();
        expectRebuilt(frame.page);
      }
      document.getElementById('app')!.replaceChildren();
    }), {numRuns: 40});
  }, 60_000);

  // Statuses whose rows repeat, within one Status and from one to the next.
  const repeating: fc.Arbitrary<Status> =
      fc.record(
            {
              base: status,
              markets: fc.array(
                  pick(
                      {key: 'EU-Silvermoon-Alliance', generated: FIXTURE_NOW - 30, items: 5},
                      {key: 'US-Area52-Horde', generated: FIXTURE_NOW - 7200, items: 41250},
                      {key: 'US-Area52-Horde', generated: FIXTURE_NOW - 7200, items: 0}),
                  {maxLength: 8}),
              uploads: fc
                           .array(
                               pick(
                                   {
                                     id: 'scan-1',
                                     market: 'US-Area52-Horde',
                                     time: FIXTURE_NOW - 61,
                                     auctions: 1234,
                                     status: 'pending',
                                     at: FIXTURE_NOW,
                                     note: null
                                   },
                                   {
                                     id: 'scan-2',
                                     market: 'US-Area52-Horde',
                                     time: FIXTURE_NOW - 61,
                                     auctions: 1234,
                                     status: 'refused',
                                     at: FIXTURE_NOW,
                                     note: 'A note'
                                   }),
                               {maxLength: 10}),
            })
          .map(({base, markets, uploads}) => ({...base, markets, uploads}));
  const anyStatus = fc.oneof(status, repeating);

  // What the program and the clock do to a page, as the page meets it: rows
  // kept from the Status before, rows that move, times that age, a footer
  // drawn alone, several changes in one frame.
  const step = fc.oneof(
      anyStatus.map((payload) => ({kind: 'status' as const, payload})),
      fc.constantFrom(
          {kind: 'same' as const}, {kind: 'reversed' as const}, {kind: 'tick' as const},
          {kind: 'menu' as const}, {kind: 'frame' as const}),
      fc.record({
        kind: fc.constant('progress' as const),
        downloaded: pick(0, 50, 100),
        total: pick(null, 0, 200),
      }),
      fc.record({
        kind: fc.constant('update' as const),
        notes: pick(null, 'Faster.\n  Fewer.'),
      }),
      fc.record({kind: fc.constant('failed' as const), error: pick('Invalid signature')}),
      fc.record({kind: fc.constant('time' as const), seconds: pick(1, 45, 3600, 90000)}));

  it('keeps unchanged rows and draws a footer alone, showing what a whole redraw shows',
     async () => {
       await fc.assert(
           fc.asyncProperty(
               anyStatus, fc.array(step, {minLength: 1, maxLength: 12}),
               async (first, steps) => {
                 document.body.innerHTML = '<main id="app"></main>';
                 clock = fakeClock(FIXTURE_NOW);
                 const program = fakeProgram();
                 const frame = await startedPage(program, clock, stop.signal, first);
                 clock.control.hold = true;
                 const flush = () => {
                   while (clock.frames.length > 0) {
                     clock.frames.shift()!();
                   }
                   expectRebuilt(frame.page);
                 };
                 let last = first;
                 for (const change of steps) {
                   switch (change.kind) {
                     case 'status':
                       last = change.payload;
                       program.emit('status', last);
                       break;
                     case 'same':
                       program.emit('status', JSON.parse(JSON.stringify(last)));
                       break;
                     case 'reversed':
                       last = {
                         ...last,
                         markets: [...last.markets].reverse(),
                         uploads: [...last.uploads].reverse()
                       };
                       program.emit('status', last);
                       break;
                     case 'progress':
                       program.emit(
                           'update-progress',
                           {version: '0.3.0', downloaded: change.downloaded, total: change.total});
                       break;
                     case 'update':
                       program.emit('update', {version: '0.3.0', notes: change.notes});
                       break;
                     case 'failed':
                       program.emit('update-failed', {error: change.error});
                       break;
                     case 'time':
                       clock.control.now += change.seconds;
                       break;
                     case 'tick':
                       clock.ticks[0]!.tick();
                       break;
                     case 'menu':
                       document.querySelector<HTMLButtonElement>('.menu-wrap .dots')!.click();
                       break;
                     case 'frame':
                       flush();
                       break;
                   }
                 }
                 flush();
                 stop.abort();
                 stop = new AbortController();
               }),
           {numRuns: 60});
     },
     60_000);
});
