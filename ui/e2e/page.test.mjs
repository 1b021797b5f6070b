import assert from 'node:assert/strict';
import {after, before, describe, it} from 'node:test';

import {errorStatus, richStatus, signedOut, signingIn} from './fixtures.mjs';
import {calls, emit, launchBrowser, openPage, reply, screenshot, serveDist, setAnswer, settle} from './support.mjs';

let server;
let browser;

before(async () => {
  server = await serveDist();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

const menu = (page) => page.locator('.menu');
const menuButton = (page) => page.locator('.menu-wrap .dots');
const menuRow = (page, text) => page.locator('.menu label.check', {hasText: text});
const updateLine = (page) => page.locator('footer .update-state');
const footerCheck = (page) => page.locator('footer button', {hasText: 'Check for updates'});
const commandsCalled = async (page) => (await calls(page)).map((call) => call.command);

describe('the menu', () => {
  it('opens on its button, stays open on a check row, closes on a press outside and on Escape',
     async () => {
       const page = await openPage(browser, server, {status: reply(signedOut())});
       await menuButton(page).click();
       await menu(page).waitFor();
       assert.equal(await menuButton(page).getAttribute('aria-expanded'), 'true');

       await menuRow(page, 'Check for updates automatically').click();
       assert.equal(await menu(page).count(), 1);
       assert.deepEqual(
           (await calls(page)).at(-1), {command: 'set_auto_update', args: {autoUpdate: false}});

       await page.locator('header .wordmark').click();
       assert.equal(await menu(page).count(), 0);

       await menuButton(page).click();
       await page.keyboard.press('Escape');
       assert.equal(await menu(page).count(), 0);
       assert.equal(await menuButton(page).getAttribute('aria-expanded'), 'false');
       await page.close();
     });

  it('flips a check row back when its command is rejected', async () => {
    const page = await openPage(
        browser, server, {status: reply(signedOut()), set_autostart: {reject: 'Access denied'}});
    await menuButton(page).click();
    const box = menuRow(page, 'Start Tallowmarch with my computer').locator('input');
    await box.click();
    await page.waitForFunction(() => window.__program.calls.at(-1).command === 'set_autostart');
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
    assert.equal(await box.isChecked(), false);
    assert.equal(await menu(page).count(), 1);
    await page.close();
  });
});

describe('the flows', () => {
  it('signs in: busy while the call is open, the code from the Status, a rejection shown',
     async () => {
       const page =
           await openPage(browser, server, {status: reply(signedOut()), sign_in: {hold: true}});
       await screenshot(page, 'signed-out');
       await menuButton(page).click();
       await page.locator('.menu button.item', {hasText: 'Sign in'}).click();
       assert.equal(await menu(page).count(), 0);
       assert.equal((await commandsCalled(page)).at(-1), 'sign_in');

       const busy = page.locator('.banner button.primary');
       assert.equal(await busy.isDisabled(), true);
       const look = await busy.evaluate((node) => {
         const style = getComputedStyle(node);
         return {
           opacity: style.opacity,
           background: style.backgroundColor,
           radius: style.borderRadius
         };
       });
       assert.deepEqual(look, {opacity: '0.55', background: 'rgb(227, 183, 92)', radius: '0px'});

       await emit(page, 'status', signingIn());
       await page.locator('.code', {hasText: 'ABCD-0001'}).waitFor();
       await menuButton(page).click();
       assert.equal(
           await page.locator('.menu button.item', {hasText: 'Sign in'}).isDisabled(), true);
       await page.keyboard.press('Escape');
       await screenshot(page, 'signing-in');

       await emit(page, 'status', signedOut());
       await settle(page, 'sign_in', {reject: 'Tallowmarch is busy; try again in a moment'});
       await page.locator('.banner', {hasText: 'Tallowmarch is busy; try again in a moment'})
           .waitFor();
       assert.equal(await page.locator('.banner button.primary').isDisabled(), false);
       await page.close();
     });

  it('checks for updates: checking, downloading, ready', async () => {
    const page =
        await openPage(browser, server, {status: reply(richStatus()), check_update: {hold: true}});
    await footerCheck(page).click();
    assert.equal(await updateLine(page).textContent(), 'Checking for updates\u2026');
    assert.equal(await footerCheck(page).isDisabled(), true);

    await emit(
        page, 'update-progress', {version: '0.3.0', downloaded: 2_000_000, total: 5_000_000});
    assert.equal(await updateLine(page).textContent(), 'Downloading 0.3.0\u2026 40%');
    await screenshot(page, 'update-downloading');

    const update = {version: '0.3.0', notes: 'Faster scans.\n  Fewer prompts.\nSmaller downloads.'};
    await emit(page, 'update', update);
    await settle(page, 'check_update', reply(update));
    assert.equal(await updateLine(page).textContent(), '0.3.0 is ready');
    assert.equal(await footerCheck(page).count(), 0);
    await page.locator('.banner button.primary', {hasText: 'Restart to update'}).waitFor();
    await screenshot(page, 'update-ready');
    await page.close();
  });

  for (const [outcome, answer, text, colour] of [
           ['no update', reply(null), 'You have the latest version', 'rgb(95, 203, 138)'],
           [
             'a failure', {reject: 'The update server did not answer'},
             'The update server did not answer', 'rgb(240, 112, 90)'
           ],
  ]) {
    it(`checks for updates with ${outcome}: the footer says so in its colour`, async () => {
      const page =
          await openPage(browser, server, {status: reply(signedOut()), check_update: answer});
      await footerCheck(page).click();
      await page.locator('footer .update-state', {hasText: text}).waitFor();
      assert.equal(await updateLine(page).evaluate((node) => getComputedStyle(node).color), colour);
      assert.equal(await footerCheck(page).isDisabled(), false);
      await page.close();
    });
  }

  it('installs an update: the button is disabled while the call is open and enabled after a rejection',
     async () => {
       const page = await openPage(browser, server, {
         status: reply(richStatus()),
         update_ready: reply({version: '0.3.0', notes: null}),
         install_update: {hold: true},
       });
       const install = page.locator('.banner button.primary', {hasText: 'Restart to update'});
       await install.click();
       assert.equal(await install.isDisabled(), true);
       assert.equal(await install.evaluate((node) => getComputedStyle(node).opacity), '0.55');
       assert.equal((await commandsCalled(page)).at(-1), 'install_update');
       await settle(page, 'install_update', {reject: 'No update is ready'});
       await page.waitForFunction(
           () => !document.querySelector('.banner button.primary')?.disabled);
       assert.equal(await updateLine(page).textContent(), '0.3.0 is ready');
       await page.close();
     });

  it('adds a game folder the player chose, and nothing when the dialog is cancelled', async () => {
    const page = await openPage(browser, server, {
      status: reply(richStatus()),
      'dialog.open': reply('/home/player/Games/World of Warcraft'),
    });
    const add = page.locator('.card button', {hasText: 'Add game folder'});
    await add.click();
    await page.waitForFunction(() => window.__program.calls.at(-1).command === 'add_path');
    assert.deepEqual((await calls(page)).slice(-2), [
      {
        command: 'dialog.open',
        args: {directory: true, title: 'Choose your World of Warcraft folder'}
      },
      {command: 'add_path', args: {path: '/home/player/Games/World of Warcraft'}},
    ]);

    await setAnswer(page, 'dialog.open', reply(null));
    await add.click();
    await page.waitForFunction(() => window.__program.calls.at(-1).command === 'dialog.open');
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
    assert.equal((await commandsCalled(page)).at(-1), 'dialog.open');
    await page.close();
  });
});

describe('the style sheet', () => {
  it('keeps header and footer fixed while only the content scrolls', async () => {
    const viewport = {width: 600, height: 420};
    const page = await openPage(browser, server, {status: reply(richStatus())}, viewport);
    await screenshot(page, 'signed-in-600x420');
    const boxes = () => page.evaluate(() => {
      const box = (selector) => document.querySelector(selector).getBoundingClientRect();
      const content = document.querySelector('.content');
      return {
        header: [box('header').top, box('header').height],
        footer: [box('footer').bottom, box('footer').height],
        content:
            {scrollTop: content.scrollTop, scrolls: content.scrollHeight > content.clientHeight},
        document: document.scrollingElement.scrollTop,
      };
    });
    const start = await boxes();
    assert.deepEqual(start.header, [0, 44]);
    assert.deepEqual(start.footer, [viewport.height, 36]);
    assert.equal(start.content.scrolls, true);

    await page.mouse.move(300, 200);
    await page.mouse.wheel(0, 400);
    await page.waitForFunction(() => document.querySelector('.content').scrollTop > 0);
    const scrolled = await boxes();
    assert.deepEqual(
        [scrolled.header, scrolled.footer, scrolled.document], [start.header, start.footer, 0]);

    // A redraw keeps the offset.
    await emit(page, 'status', richStatus());
    assert.equal((await boxes()).content.scrollTop, scrolled.content.scrollTop);
    await page.close();
  });

  it('draws square corners, tinted even rows and long paths that wrap', async () => {
    const page = await openPage(browser, server, {status: reply(richStatus())});
    const looks = await page.evaluate(() => {
      const style = (node) => getComputedStyle(node);
      const rows = [...document.querySelectorAll('tbody tr')];
      const longPath = [...document.querySelectorAll('.path')].sort(
          (a, b) => b.textContent.length - a.textContent.length)[0];
      const row = longPath.closest('li');
      return {
        radii: [...new Set([
          ...document.querySelectorAll('button, .banner, .card, .badge, .menu-wrap')
        ].map((node) => style(node).borderRadius))],
        odd: style(rows[0]).backgroundColor,
        even: style(rows[1]).backgroundColor,
        pathLines: Math.round(
            longPath.getBoundingClientRect().height / parseFloat(style(longPath).lineHeight)),
        rowFits: row.scrollWidth <= row.clientWidth,
        rootToken: style(document.documentElement).getPropertyValue('--accent').trim(),
        colorScheme: style(document.documentElement).colorScheme,
      };
    });
    assert.deepEqual(looks.radii, ['0px']);
    assert.equal(looks.odd, 'rgba(0, 0, 0, 0)');
    assert.equal(looks.even, 'rgba(255, 255, 255, 0.02)');
    assert.ok(looks.pathLines >= 2, `the long path takes ${looks.pathLines} line(s)`);
    assert.equal(looks.rowFits, true);
    assert.deepEqual([looks.rootToken, looks.colorScheme], ['#e3b75c', 'dark']);

    await page.locator('tbody tr').nth(1).hover();
    assert.equal(
        await page.locator('tbody tr')
            .nth(1)
            .evaluate((node) => getComputedStyle(node).backgroundColor),
        'rgb(42, 38, 34)');
    await page.close();
  });
});

describe('the style sheet, on banners and menu rows', () => {
  const looks = (locator) => locator.evaluate((node) => {
    const style = getComputedStyle(node);
    return {
      height: style.height,
      padding: style.padding,
      color: style.color,
      background: style.backgroundColor,
      edge: style.borderLeftColor,
    };
  });

  it('gives the neutral banner the strong edge and the accent banner its tint', async () => {
    const page = await openPage(browser, server, {status: reply(null)});
    assert.equal((await looks(page.locator('.banner'))).edge, 'rgb(59, 53, 48)');
    await emit(page, 'status', signingIn());
    const accent = await looks(page.locator('.banner.accent'));
    assert.deepEqual(
        [accent.edge, accent.background], ['rgb(227, 183, 92)', 'rgba(227, 183, 92, 0.06)']);
    await page.close();
  });

  it('draws the menu\'s check rows as menu rows and a disabled item faint on nothing', async () => {
    const page = await openPage(browser, server, {status: reply(signingIn())});
    await menuButton(page).click();
    const row = await looks(menuRow(page, 'Check for updates automatically'));
    assert.deepEqual([row.height, row.padding], ['32px', '0px 14px']);
    const signIn = await looks(page.locator('.menu button.item', {hasText: 'Sign in'}));
    assert.deepEqual([signIn.color, signIn.background], ['rgb(110, 102, 91)', 'rgba(0, 0, 0, 0)']);
    await page.close();
  });
});

describe('screenshots of the main states', () => {
  for (const [name, table] of [
           ['before-first-status', {status: reply(null)}],
           ['signed-in', {status: reply(richStatus())}],
           ['error', {status: reply(errorStatus())}],
  ]) {
    it(name, async () => {
      const page = await openPage(browser, server, table);
      await screenshot(page, name);
      await page.close();
    });
  }

  it('the open menu, signed in', async () => {
    const page =
        await openPage(browser, server, {status: reply(richStatus()), autostart: reply(true)});
    await menuButton(page).click();
    await screenshot(page, 'menu-open');
    await page.close();
  });
});
