import fc from 'fast-check';
import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';

import {element} from './element';
import {FIXTURE_NOW} from './fixtures';
import type * as Frame from './frame';
import {patchChildren} from './patch';
import type {PageState, Status, UpdateCheckState} from './types';

vi.mock('./bridge', () => ({
  invoke: vi.fn(() => new Promise(() => {})),
  listen: vi.fn(),
  appVersion: vi.fn(),
  openFolderDialog: vi.fn(),
}));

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
  });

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
  let frame: typeof Frame;

  beforeEach(async () => {
    vi.useFakeTimers({toFake: ['Date']});
    vi.setSystemTime(FIXTURE_NOW * 1000);
    document.body.innerHTML = '<main id="app"></main>';
    vi.resetModules();
    frame = await import('./frame');
  });

  afterEach(() => {
    vi.useRealTimers();
  });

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
    fc.assert(
        fc.property(fc.array(pageState, {minLength: 1, maxLength: 5}), (states) => {
          const live = document.getElementById('app')!;
          for (const state of states) {
            Object.assign(frame.page, state);
            frame.renderPage();
            const whole = document.createElement('main');
            whole.id = 'app';
            live.replaceWith(whole);
            frame.renderPage();
            whole.replaceWith(live);
            expectSame(live, whole, properties(whole));
          }
          live.replaceChildren();
        }),
        {numRuns: 40});
  }, 60_000);
});
