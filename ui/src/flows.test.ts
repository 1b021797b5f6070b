import {describe, expect, it} from 'vitest';

import {makeStatus} from '../e2e/fixtures.mjs';

import {byText, type FakeProgram, pageUnderTest, find, footerCheck, openMenu, updateLine} from './testing';

const t = pageUnderTest();
const {started} = t;

describe('flows', () => {
  it('signs in from the menu, busy while the call is open, keeping a rejection\'s text',
     async () => {
       const frame = await started(makeStatus());
       openMenu();
       byText('.menu button.item', 'Sign in')!.click();
       expect(find('.menu')).toBeNull();
       expect(t.program.calls.at(-1)).toBe('sign_in');
       expect(frame.page.signInBusy).toBe(true);
       openMenu();
       expect((byText('.menu button.item', 'Sign in') as HTMLButtonElement).disabled).toBe(true);

       await t.program.refuse('sign_in', 'Tallowmarch is busy; try again in a moment');
       expect(frame.page).toMatchObject({
         signInBusy: false,
         signInError: 'Tallowmarch is busy; try again in a moment'
       });
       expect(find('.content')!.textContent).toContain('Tallowmarch is busy');

       frame.flows.startSignIn();
       expect(frame.page.signInError).toBeNull();
       await t.program.answer('sign_in');
       expect(frame.page).toMatchObject({signInBusy: false, signInError: null});
     });

  it.each([
    [
      'no update', (p: FakeProgram) => p.answer('check_update', null),
      'You have the latest version', 'update-state positive', false
    ],
    [
      'an update', (p: FakeProgram) => p.answer('check_update', {version: '0.3.0', notes: null}),
      '0.3.0 is ready', 'update-state', undefined
    ],
    [
      'a rejection',
      (p: FakeProgram) => p.refuse('check_update', 'The update server did not answer'),
      'The update server did not answer', 'update-state negative', false
    ],
  ])('checks for updates: %s', async (_, settle, text, classes, checkDisabled) => {
    await started(makeStatus());
    footerCheck()!.click();
    expect(t.program.calls.at(-1)).toBe('check_update');
    expect(updateLine().textContent).toBe('Checking for updates\u2026');
    expect(footerCheck()!.disabled).toBe(true);
    await settle(t.program);
    expect(updateLine().textContent).toBe(text);
    expect(updateLine().className).toBe(classes);
    expect(footerCheck()?.disabled).toBe(checkDisabled);
  });

  it('a check that downloads shows the progress, then the update', async () => {
    const frame = await started(makeStatus());
    frame.flows.checkForUpdates();
    t.program.emit('update-progress', {version: '0.3.0', downloaded: 2, total: 4});
    expect(updateLine().textContent).toBe('Downloading 0.3.0\u2026 50%');
    t.program.emit('update', {version: '0.3.0', notes: null});
    await t.program.answer('check_update', {version: '0.3.0', notes: null});
    expect(frame.page.readyUpdate).toEqual({version: '0.3.0', notes: null});
    expect(frame.page.updateState).toEqual({kind: 'idle'});
  });

  it('installs an update: the button stays disabled until a rejection re-enables it', async () => {
    const frame = await started(makeStatus(), {update: {version: '0.3.0', notes: null}});
    const button = document.createElement('button');
    frame.flows.installUpdate(button);
    expect(button.disabled).toBe(true);
    expect(t.program.calls.at(-1)).toBe('install_update');
    await t.program.refuse('install_update', 'No update is ready');
    expect(button.disabled).toBe(false);
    expect(frame.page.updateState).toEqual({kind: 'failed', error: 'No update is ready'});
    expect(updateLine().textContent).toBe('0.3.0 is ready');
  });

  it('sends one install call while one is open, whatever redraws come between presses',
     async () => {
       await started(makeStatus(), {update: {version: '0.3.0', notes: null}});
       const install = () =>
           byText('.banner button.primary', 'Restart to update') as HTMLButtonElement;
       install().click();
       t.program.emit('status', makeStatus({error: 'Disk full'}));
       t.clock.ticks[0]!.tick();
       expect(install().disabled).toBe(true);
       install().disabled = false;
       install().click();
       expect(t.program.calls.filter((call) => call === 'install_update')).toHaveLength(1);
       await t.program.refuse('install_update', 'The installer did not start');
       expect(install().disabled).toBe(false);
       install().click();
       expect(t.program.calls.filter((call) => call === 'install_update')).toHaveLength(2);
     });

  it.each([
    [
      'a chosen folder adds it', '/home/player/Games/World of Warcraft',
      ['add_path {"path":"/home/player/Games/World of Warcraft"}']
    ],
    ['a cancelled dialog does nothing', null, []],
  ])('adds a game folder: %s', async (_, reply, after) => {
    const frame = await started(makeStatus());
    frame.flows.pickGameFolder();
    expect(t.program.calls.at(-1))
        .toBe('dialog.open {"title":"Choose your World of Warcraft folder"}');
    const before = t.program.calls.length;
    await t.program.answer('dialog.open', reply);
    expect(t.program.calls.slice(before)).toEqual(after);
  });

  it.each([
    ['with arguments', ['set_share', {share: false}], 'set_share {"share":false}'],
    ['without', ['sync_now'], 'sync_now'],
  ] as const)(
      'sends a view\'s command %s and drops its rejection', async (_, [command, args], call) => {
        const frame = await started(makeStatus());
        frame.flows.send(command, args);
        expect(t.program.calls.at(-1)).toBe(call);
        await t.program.refuse(command, 'Tallowmarch is busy; try again in a moment');
        expect(find('.content')!.textContent).not.toContain('Tallowmarch is busy');
      });
});
