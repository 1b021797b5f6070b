import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';

import {makeStatus} from '../e2e/fixtures.mjs';

import type {JsonObject} from './bridge';
import type * as Frame from './frame';
import type {Status} from './types';

type Settle = {
  resolve: (value: unknown) => void,
  reject: (reason: unknown) => void
};

// A program that records every call and settles each one only when the test
// says so.
function fakeProgram() {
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
  const bridge: Frame.Bridge = {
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

function settled(): Promise<void> { return new Promise((resolve) => setTimeout(resolve, 0)); }

// Frames come at once, unless the test holds them to count the drawings.
function fakeClock() {
  const ticks: {ms: number, tick: () => void}[] = [];
  const frames: (() => void)[] = [];
  const control = {hold: false};
  const clock: Frame.Clock = {
    nowSeconds: () => 1_750_000_000,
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

const app = () => document.getElementById('app')!;
const find = <T extends Element = HTMLElement>(selector: string) =>
    app().querySelector<T>(selector);
const byText =
    (selector: string, text: string) => [...app().querySelectorAll<HTMLElement>(selector)].find(
        (node) => node.textContent === text);
const updateLine = () => find('footer .update-state')!;
const footerCheck = () =>
    byText('footer button', 'Check for updates') as HTMLButtonElement | undefined;

let frame: typeof Frame;
let program: ReturnType<typeof fakeProgram>;
let clock: ReturnType<typeof fakeClock>;
let stop: AbortController;

beforeEach(async () => {
  document.body.innerHTML = '<main id="app"></main>';
  vi.resetModules();
  frame = await import('./frame');
  program = fakeProgram();
  clock = fakeClock();
  stop = new AbortController();
});

afterEach(() => {
  stop.abort();
});

function start() {
  return frame.startPage({bridge: program.bridge, clock: clock.clock, signal: stop.signal});
}

// Runs the start-up sequence with these replies.
async function started(
    status: Status|null = null,
    {update = null as unknown, version = '0.2.0-beta.1', autostart = false} = {}) {
  const done = start();
  for (const name of ['listen status', 'listen update', 'listen update-progress', 'listen update-failed']) {
    await program.answer(name);
  }
  await program.answer('update_ready', update);
  await program.answer('app.version', version);
  await program.answer('autostart', autostart);
  await program.answer('status', status);
  await done;
}

function press(target: Element, key?: string) {
  if (key === undefined) {
    target.dispatchEvent(new MouseEvent('mousedown', {bubbles: true}));
  } else {
    target.dispatchEvent(new KeyboardEvent('keydown', {key, bubbles: true}));
  }
}

function openMenu() { find<HTMLButtonElement>('.menu-wrap .dots')!.click(); }

function menuBox(text: string): HTMLInputElement {
  return byText('.menu label.check', text)!.querySelector('input')!;
}

function toggle(box: HTMLInputElement) {
  box.checked = !box.checked;
  box.dispatchEvent(new Event('change', {bubbles: true}));
}

describe('percentText', () => {
  it.each([
    [1, 3, '33%'],
    [0, 3, '0%'],
    [2, 3, '66%'],
    [3, 3, '100%'],
    [5, 3, '100%'],
    // Division first, in double precision: 57 / 100 * 100 is just below 57.
    [57, 100, '56%'],
    [1, null, ''],
    [1, 0, ''],
  ])('%d of %s gives "%s"', (downloaded, total, text) => {
    expect(frame.percentText(downloaded, total)).toBe(text);
  });
});

describe('startPage', () => {
  it('runs its steps in order, each after the one before, and draws the frame', async () => {
    const done = start();
    const expected = [
      'listen status', 'listen update', 'listen update-progress', 'listen update-failed',
      'update_ready', 'app.version', 'autostart', 'status'
    ];
    for (const [index, name] of expected.entries()) {
      await settled();
      expect(program.calls).toEqual(expected.slice(0, index + 1));
      if (index === 0) {
        expect(find('.content')!.textContent).toBe('Starting\u2026');
        expect(find('footer span')!.textContent).toBe('');
        expect(footerCheck()?.disabled).toBe(false);
      }
      await program.answer(name, name === 'app.version' ? '0.2.0-beta.1' : null);
    }
    await done;
    expect(find('footer span')!.textContent).toBe('Version 0.2.0-beta.1');
    expect(clock.ticks.map((tick) => tick.ms)).toEqual([30_000]);
  });

  it('handles events from their subscription on, and a null status keeps the Status an event gave',
     async () => {
       const done = start();
       await program.answer('listen status');
       program.emit('status', makeStatus({signed_in: true, error: 'Disk full'}));
       expect(find('.content')!.textContent).toContain('Disk full');
       await program.answer('listen update');
       await program.answer('listen update-progress');
       program.emit('update-progress', {version: '0.3.0', downloaded: 1, total: 3});
       await program.answer('listen update-failed');
       expect(updateLine().textContent).toBe('Downloading 0.3.0\u2026 33%');
       await program.answer('update_ready');
       await program.answer('app.version', '0.2.0-beta.1');
       await program.answer('autostart', false);
       await program.answer('status', null);
       await done;
       expect(frame.page.currentStatus?.error).toBe('Disk full');
       expect(find('.content')!.textContent).toContain('Disk full');
     });

  it('keeps the start banner on a null status until the first event', async () => {
    await started(null);
    expect(find('.content')!.textContent).toBe('Starting\u2026');
    program.emit('status', makeStatus());
    expect(find('.content')!.textContent).not.toContain('Starting');
  });

  it('ends at a rejected step, keeping the subscriptions already made', async () => {
    const done = start();
    for (const name of ['listen status', 'listen update', 'listen update-progress', 'listen update-failed']) {
      await program.answer(name);
    }
    await program.answer('update_ready', {version: '0.3.0', notes: null});
    await program.answer('app.version', '0.2.0-beta.1');
    await program.refuse('autostart', 'Access denied');
    await done;
    expect(program.calls).not.toContain('status');
    expect(clock.ticks).toEqual([]);
    program.emit('status', makeStatus());
    expect(find('.content')!.textContent).toContain('Sign in to share');
    expect(updateLine().textContent).toBe('0.3.0 is ready');
    openMenu();
    press(document.body, 'Escape');
    press(document.body);
    expect(find('.menu')).not.toBeNull();
  });

  it('redraws every 30 seconds, keeping the open menu and the content scroll offset', async () => {
    await started(makeStatus());
    openMenu();
    const before = find('.content')!;
    before.scrollTop = 120;
    clock.ticks[0]!.tick();
    expect(find('.content')).toBe(before);
    expect(find('.content')!.scrollTop).toBe(120);
    expect(find('.menu')).not.toBeNull();
  });
});

describe('redraws', () => {
  it('draw once in the next frame however many changes come before it', async () => {
    await started(makeStatus());
    clock.control.hold = true;
    const footer = find('footer')!;
    for (let downloaded = 1; downloaded <= 40; ++downloaded) {
      program.emit('update-progress', {version: '0.3.0', downloaded, total: 40});
    }
    program.emit('status', makeStatus({signed_in: true, error: 'Disk full'}));
    expect(clock.frames).toHaveLength(1);
    expect(updateLine().textContent).toBe('');
    clock.frames.shift()!();
    expect(updateLine().textContent).toBe('Downloading 0.3.0\u2026 100%');
    expect(find('.content')!.textContent).toContain('Disk full');
    expect(find('footer')).toBe(footer);
    program.emit('update-progress', {version: '0.3.0', downloaded: 1, total: 2});
    expect(clock.frames).toHaveLength(1);
  });

  it('keep a box the player changed, so a rejection flips back the box on screen', async () => {
    await started(makeStatus());
    openMenu();
    const box = menuBox('Start Tallowmarch with my computer');
    toggle(box);
    program.emit('status', makeStatus());
    expect(menuBox('Start Tallowmarch with my computer')).toBe(box);
    await program.refuse('set_autostart', 'Access denied');
    expect(box.checked).toBe(false);
  });
});

describe('events', () => {
  it.each([
    [
      'progress with a size', [['update-progress', {version: '0.3.0', downloaded: 50, total: 200}]],
      'Downloading 0.3.0\u2026 25%', true
    ],
    [
      'progress without a size',
      [['update-progress', {version: '0.3.0', downloaded: 50, total: null}]],
      'Downloading 0.3.0\u2026 ', true
    ],
    [
      'an update after progress',
      [
        ['update-progress', {version: '0.3.0', downloaded: 1, total: 2}],
        ['update', {version: '0.3.0', notes: 'Faster scans'}]
      ],
      '0.3.0 is ready', undefined
    ],
    [
      'a download that ended without an update',
      [
        ['update-progress', {version: '0.3.0', downloaded: 2, total: 2}],
        ['update-failed', {error: 'Couldn\'t check for updates: Invalid signature'}]
      ],
      'Couldn\'t check for updates: Invalid signature', false
    ],
    [
      'a failed install of the ready update',
      [
        ['update', {version: '0.3.0', notes: null}],
        ['update-failed', {error: 'The update did not start (it ended with code 1)'}]
      ],
      'The update did not start (it ended with code 1)', false
    ],
  ] as const)('%s sets the footer\'s update line', async (_, events, text, checkDisabled) => {
    await started(makeStatus());
    for (const [name, payload] of events) {
      program.emit(name, payload);
    }
    expect(updateLine().textContent).toBe(text);
    expect(footerCheck()?.disabled).toBe(checkDisabled);
  });
});

describe('header and menu', () => {
  it('draws the mark, the wordmark and a staging badge only on staging', async () => {
    await started(makeStatus({staging: true}));
    const mark = find<HTMLImageElement>('header img.mark')!;
    expect(mark.getAttribute('src')).toMatch(/^data:image\/svg\+xml,/);
    expect(decodeURIComponent(mark.getAttribute('src')!)).toContain('viewBox="0 0 64 64"');
    expect(mark.getAttribute('alt')).toBe('');
    expect(find('header .wordmark')!.textContent).toBe('Tallowmarch');
    expect(find('header .badge.warning')!.textContent).toBe('Staging');
    program.emit('status', makeStatus());
    expect(find('header .badge')).toBeNull();
  });

  it('opens on its button, stays open on a check row, closes on a press outside and on Escape',
     async () => {
       await started(makeStatus());
       const dots = () => find<HTMLButtonElement>('.menu-wrap .dots')!;
       expect(dots().textContent).toBe('\u22ef');
       expect(dots().getAttribute('aria-expanded')).toBe('false');
       openMenu();
       expect(dots().className).toBe('ghost dots open');
       expect(dots().getAttribute('aria-expanded')).toBe('true');
       expect(find('.menu')!.getAttribute('role')).toBe('menu');

       press(menuBox('Check for updates automatically'));
       expect(find('.menu')).not.toBeNull();
       press(find('.content')!);
       expect(find('.menu')).toBeNull();

       openMenu();
       press(document.body, 'Enter');
       expect(find('.menu')).not.toBeNull();
       press(document.body, 'Escape');
       expect(find('.menu')).toBeNull();
       press(document.body, 'Escape');
       expect(find('.menu')).toBeNull();

       openMenu();
       openMenu();
       expect(find('.menu')).toBeNull();
     });

  it.each([
    ['no Status', null, {signIn: true, autoUpdate: true, staging: false}],
    [
      'signed out', makeStatus({auto_update: false}),
      {signIn: true, autoUpdate: false, staging: false}
    ],
    [
      'a sign-in under way', makeStatus({signing_in: {code: 'ABCD-0001', url: 'https://x.test/d'}}),
      {signIn: false, autoUpdate: true, staging: false}
    ],
    [
      'dev tools', makeStatus({dev_tools: true, staging: true}),
      {signIn: true, autoUpdate: true, staging: true}
    ],
  ])('with %s offers the rows it should', async (_, status, rows) => {
    await started(status);
    openMenu();
    expect((byText('.menu button.item', 'Sign in') as HTMLButtonElement).disabled)
        .toBe(!rows.signIn);
    expect(menuBox('Check for updates automatically').checked).toBe(rows.autoUpdate);
    expect(menuBox('Start Tallowmarch with my computer').checked).toBe(false);
    const staging = byText('.menu label.check', 'Use staging servers (signs you out)');
    expect(staging !== undefined).toBe(rows.staging);
    if (rows.staging) {
      expect(menuBox('Use staging servers (signs you out)').checked).toBe(true);
    }
    expect(footerCheck() !== undefined).toBe(!rows.staging);
  });

  it.each([
    ['an account', 'Mira#1234', 'Mira#1234'],
    ['no account name', null, 'Battle.net account'],
  ])('signed in with %s shows it and signs out, closing the menu', async (_, account, shown) => {
    await started(makeStatus({signed_in: true, account}));
    openMenu();
    expect(find('.menu-account .label')!.textContent).toBe('Signed in as');
    expect(find('.menu-account')!.lastElementChild!.textContent).toBe(shown);
    expect(byText('.menu button.item', 'Sign in')).toBeUndefined();
    byText('.menu button.item', 'Sign out')!.click();
    expect(program.calls.at(-1)).toBe('sign_out');
    expect(find('.menu')).toBeNull();
    await program.refuse('sign_out', 'Not signed in');
    expect(find('.content')!.textContent).not.toContain('Not signed in');
  });
});

describe('check rows', () => {
  it.each([
    ['Check for updates automatically', true, 'set_auto_update {"autoUpdate":false}'],
    ['Start Tallowmarch with my computer', false, 'set_autostart {"enabled":true}'],
    ['Use staging servers (signs you out)', false, 'set_staging {"staging":true}'],
  ])('"%s" calls its command and flips back on a rejection', async (text, was, call) => {
    await started(makeStatus({dev_tools: true}));
    openMenu();
    const box = menuBox(text);
    expect(box.checked).toBe(was);
    toggle(box);
    expect(program.calls.at(-1)).toBe(call);
    await program.refuse(call.split(' ')[0]!, 'Access denied');
    expect(box.checked).toBe(was);
    expect(find('.menu')).not.toBeNull();
    expect(frame.page.autostartOn).toBe(false);
  });

  it('keeps autostart on once set_autostart succeeds, with no redraw', async () => {
    await started(makeStatus());
    openMenu();
    const box = menuBox('Start Tallowmarch with my computer');
    toggle(box);
    await program.answer('set_autostart');
    expect(frame.page.autostartOn).toBe(true);
    expect(menuBox('Start Tallowmarch with my computer')).toBe(box);
    clock.ticks[0]!.tick();
    expect(menuBox('Start Tallowmarch with my computer').checked).toBe(true);
  });
});

describe('flows', () => {
  it('signs in from the menu, busy while the call is open, keeping a rejection\'s text',
     async () => {
       await started(makeStatus());
       openMenu();
       byText('.menu button.item', 'Sign in')!.click();
       expect(find('.menu')).toBeNull();
       expect(program.calls.at(-1)).toBe('sign_in');
       expect(frame.page.signInBusy).toBe(true);
       openMenu();
       expect((byText('.menu button.item', 'Sign in') as HTMLButtonElement).disabled).toBe(true);

       await program.refuse('sign_in', 'Tallowmarch is busy; try again in a moment');
       expect(frame.page).toMatchObject({
         signInBusy: false,
         signInError: 'Tallowmarch is busy; try again in a moment'
       });
       expect(find('.content')!.textContent).toContain('Tallowmarch is busy');

       frame.startSignIn();
       expect(frame.page.signInError).toBeNull();
       await program.answer('sign_in');
       expect(frame.page).toMatchObject({signInBusy: false, signInError: null});
     });

  it.each([
    [
      'no update', (p: ReturnType<typeof fakeProgram>) => p.answer('check_update', null),
      'You have the latest version', 'update-state positive', false
    ],
    [
      'an update',
      (p: ReturnType<typeof fakeProgram>) =>
          p.answer('check_update', {version: '0.3.0', notes: null}),
      '0.3.0 is ready', 'update-state', undefined
    ],
    [
      'a rejection',
      (p: ReturnType<typeof fakeProgram>) =>
          p.refuse('check_update', 'The update server did not answer'),
      'The update server did not answer', 'update-state negative', false
    ],
  ])('checks for updates: %s', async (_, settle, text, classes, checkDisabled) => {
    await started(makeStatus());
    footerCheck()!.click();
    expect(program.calls.at(-1)).toBe('check_update');
    expect(updateLine().textContent).toBe('Checking for updates\u2026');
    expect(footerCheck()!.disabled).toBe(true);
    await settle(program);
    expect(updateLine().textContent).toBe(text);
    expect(updateLine().className).toBe(classes);
    expect(footerCheck()?.disabled).toBe(checkDisabled);
  });

  it('a check that downloads shows the progress, then the update', async () => {
    await started(makeStatus());
    frame.checkForUpdates();
    program.emit('update-progress', {version: '0.3.0', downloaded: 2, total: 4});
    expect(updateLine().textContent).toBe('Downloading 0.3.0\u2026 50%');
    program.emit('update', {version: '0.3.0', notes: null});
    await program.answer('check_update', {version: '0.3.0', notes: null});
    expect(frame.page.readyUpdate).toEqual({version: '0.3.0', notes: null});
    expect(frame.page.updateState).toEqual({kind: 'idle'});
  });

  it('installs an update: the button stays disabled until a rejection re-enables it', async () => {
    await started(makeStatus(), {update: {version: '0.3.0', notes: null}});
    const button = document.createElement('button');
    frame.flows.installUpdate(button);
    expect(button.disabled).toBe(true);
    expect(program.calls.at(-1)).toBe('install_update');
    await program.refuse('install_update', 'No update is ready');
    expect(button.disabled).toBe(false);
    expect(frame.page.updateState).toEqual({kind: 'failed', error: 'No update is ready'});
    expect(updateLine().textContent).toBe('0.3.0 is ready');
  });

  it('sends one install call while one is open, whatever redraws come between presses',
     async () => {
       await started(makeStatus(), {update: {version: '0.3.0', notes: null}});
       const install = () => byText('.banner button.primary', 'Restart to update') as HTMLButtonElement;
       install().click();
       program.emit('status', makeStatus({error: 'Disk full'}));
       clock.ticks[0]!.tick();
       expect(install().disabled).toBe(true);
       install().disabled = false;
       install().click();
       expect(program.calls.filter((call) => call === 'install_update')).toHaveLength(1);
       await program.refuse('install_update', 'The installer did not start');
       expect(install().disabled).toBe(false);
       install().click();
       expect(program.calls.filter((call) => call === 'install_update')).toHaveLength(2);
     });

  it.each([
    [
      'a chosen folder adds it', '/home/player/Games/World of Warcraft',
      ['add_path {"path":"/home/player/Games/World of Warcraft"}']
    ],
    ['a cancelled dialog does nothing', null, []],
  ])('adds a game folder: %s', async (_, reply, after) => {
    await started(makeStatus());
    frame.flows.pickGameFolder();
    expect(program.calls.at(-1))
        .toBe('dialog.open {"title":"Choose your World of Warcraft folder"}');
    const before = program.calls.length;
    await program.answer('dialog.open', reply);
    expect(program.calls.slice(before)).toEqual(after);
  });
});
