import {describe, expect, it} from 'vitest';

import {makeStatus} from '../e2e/fixtures.mjs';

import {percentText} from './chrome';
import {byText, find, footerCheck, menuBox, openMenu, pageUnderTest, press, toggle} from './testing';

const t = pageUnderTest();
const {started} = t;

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
    expect(percentText(downloaded, total)).toBe(text);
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
    t.program.emit('status', makeStatus());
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
    expect(t.program.calls.at(-1)).toBe('sign_out');
    expect(find('.menu')).toBeNull();
    await t.program.refuse('sign_out', 'Not signed in');
    expect(find('.content')!.textContent).not.toContain('Not signed in');
  });
});

describe('check rows', () => {
  it.each([
    ['Check for updates automatically', true, 'set_auto_update {"autoUpdate":false}'],
    ['Start Tallowmarch with my computer', false, 'set_autostart {"enabled":true}'],
    ['Use staging servers (signs you out)', false, 'set_staging {"staging":true}'],
  ])('"%s" calls its command and flips back on a rejection', async (text, was, call) => {
    const frame = await started(makeStatus({dev_tools: true}));
    openMenu();
    const box = menuBox(text);
    expect(box.checked).toBe(was);
    toggle(box);
    expect(t.program.calls.at(-1)).toBe(call);
    await t.program.refuse(call.split(' ')[0]!, 'Access denied');
    expect(box.checked).toBe(was);
    expect(find('.menu')).not.toBeNull();
    expect(frame.page.autostartOn).toBe(false);
  });

  it('keeps autostart on once set_autostart succeeds, with no redraw', async () => {
    const frame = await started(makeStatus());
    openMenu();
    const box = menuBox('Start Tallowmarch with my computer');
    toggle(box);
    await t.program.answer('set_autostart');
    expect(frame.page.autostartOn).toBe(true);
    expect(menuBox('Start Tallowmarch with my computer')).toBe(box);
    t.clock.ticks[0]!.tick();
    expect(menuBox('Start Tallowmarch with my computer').checked).toBe(true);
  });
});
