import assert from 'node:assert/strict';
import {after, before, describe, it} from 'node:test';

import {errorStatus, LONG_UPDATE_FAILURE, longTextsStatus, richStatus, signedOut, signingIn} from './fixtures.mjs';
import {inEachEngine, openPage, reply} from './support.mjs';

const SMALL = {width: 600, height: 420};
const LARGE = {width: 760, height: 640};

const style = (page, selector, text, property) =>
    page.on(selector, text, `(node) => getComputedStyle(node)[${JSON.stringify(property)}]`);
const isDisabled = (page, selector, text) => page.on(selector, text, '(node) => node.disabled');
const textOf = (page, selector) => page.on(selector, null, '(node) => node.textContent');
const updateLine = (page) => textOf(page, 'footer .update-state');

// How many lines an element's text takes on screen.
const lines = (page, selector, text) => page.on(selector, text, `(node) => {
  const range = document.createRange();
  range.selectNodeContents(node);
  return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
}`);

inEachEngine(describe, {before, after}, (context) => {
  const open = (table, viewport) => openPage(context.browser, context.server, table, viewport);

  describe('the menu', () => {
    it('opens on its button, stays open on a check row, closes on a press outside and on Escape',
       async () => {
         const page = await open({status: reply(signedOut())});
         await page.click('.menu-wrap .dots');
         await page.waitForElement('.menu');
         assert.equal(
             await page.on('.menu-wrap .dots', null, '(n) => n.getAttribute("aria-expanded")'),
             'true');

         await page.click('.menu label.check', 'Check for updates automatically');
         assert.equal(await page.count('.menu'), 1);
         assert.deepEqual(
             (await page.calls()).at(-1), {command: 'set_auto_update', args: {autoUpdate: false}});

         await page.click('header .wordmark');
         assert.equal(await page.count('.menu'), 0);

         await page.click('.menu-wrap .dots');
         await page.key('Escape');
         assert.equal(await page.count('.menu'), 0);
         assert.equal(
             await page.on('.menu-wrap .dots', null, '(n) => n.getAttribute("aria-expanded")'),
             'false');
       });

    it('flips a check row back when its command is rejected', async () => {
      const page = await open({status: reply(signedOut()), set_autostart: {reject: 'Access denied'}});
      await page.click('.menu-wrap .dots');
      await page.click('.menu label.check input', null, 1);
      await page.waitFor(() => window.__program.calls.at(-1).command === 'set_autostart');
      await page.frames(3);
      assert.equal(await page.on('.menu label.check input', null, '(n) => n.checked'), true);
      assert.equal(
          await page.evaluate(() => document.querySelectorAll('.menu label.check input')[1].checked),
          false);
      assert.equal(await page.count('.menu'), 1);
    });
  });

  describe('the flows', () => {
    it('signs in: busy while the call is open, the code from the Status, a rejection shown',
       async () => {
         const page = await open({status: reply(signedOut()), sign_in: {hold: true}});
         await page.click('.menu-wrap .dots');
         await page.click('.menu button.item', 'Sign in');
         assert.equal(await page.count('.menu'), 0);
         assert.equal((await page.commandsCalled()).at(-1), 'sign_in');

         assert.equal(await isDisabled(page, '.banner button.primary'), true);
         const look = await page.on('.banner button.primary', null, `(node) => {
           const style = getComputedStyle(node);
           return [style.opacity, style.backgroundColor, style.borderTopLeftRadius];
         }`);
         assert.deepEqual(look, ['0.55', 'rgb(227, 183, 92)', '0px']);

         await page.emit('status', signingIn());
         await page.waitForElement('.code', 'ABCD-0001');
         await page.click('.menu-wrap .dots');
         assert.equal(await isDisabled(page, '.menu button.item', 'Sign in'), true);
         await page.key('Escape');

         await page.emit('status', signedOut());
         await page.settle('sign_in', {reject: 'Tallowmarch is busy; try again in a moment'});
         await page.waitForElement('.banner', 'Tallowmarch is busy; try again in a moment');
         assert.equal(await isDisabled(page, '.banner button.primary'), false);
       });

    for (const viewport of [LARGE, SMALL]) {
      it(`says when the browser could not be opened, with the address to copy, at ${viewport.width} px`,
         async () => {
           const page = await open({status: reply(signedOut()), sign_in: {hold: true}}, viewport);
           await page.click('.banner button.primary', 'Sign in');
           await page.emit('status', signingIn());
           await page.waitForElement(
               '.banner.accent', 'Approve this code on the page that opened in your browser: ');
           await page.settle('sign_in', {reject: 'Failed to execute child process "xdg-open"'});
           await page.waitForElement(
               '.banner.warning',
               'Couldn\'t open the sign-in page in your browser: Failed to execute child process "xdg-open"');
           assert.equal(await textOf(page, '.banner .code'), 'ABCD-0001');
           assert.equal(await page.count('.banner.accent'), 0);

           await page.click('.banner .address');
           assert.equal(
               await page.evaluate(() => getSelection().toString()),
               'https://www.tallowmarch.test/device');
           // The next Status keeps the selection, so the player can copy it.
           await page.emit('status', signingIn());
           assert.equal(
               await page.evaluate(() => getSelection().toString()),
               'https://www.tallowmarch.test/device');
           assert.equal(await lines(page, '.banner .code'), 1);
           await page.screenshot('browser-not-opened');
         });
    }

    it('checks for updates: checking, downloading, ready', async () => {
      const page = await open({status: reply(richStatus()), check_update: {hold: true}});
      await page.click('footer button', 'Check for updates');
      assert.equal(await updateLine(page), 'Checking for updates\u2026');
      assert.equal(await isDisabled(page, 'footer button', 'Check for updates'), true);

      await page.emit(
          'update-progress', {version: '0.3.0', downloaded: 2_000_000, total: 5_000_000});
      assert.equal(await updateLine(page), 'Downloading 0.3.0\u2026 40%');

      const update = {version: '0.3.0', notes: 'Faster scans.\n  Fewer prompts.\nSmaller downloads.'};
      await page.emit('update', update);
      await page.settle('check_update', reply(update));
      assert.equal(await updateLine(page), '0.3.0 is ready');
      assert.equal(await page.count('footer button', 'Check for updates'), 0);
      await page.waitForElement('.banner button.primary', 'Restart to update');
    });

    for (const [outcome, answer, text, colour] of [
             ['no update', reply(null), 'You have the latest version', 'rgb(95, 203, 138)'],
             [
               'a failure', {reject: 'The update server did not answer'},
               'The update server did not answer', 'rgb(240, 112, 90)'
             ],
    ]) {
      it(`checks for updates with ${outcome}: the footer says so in its colour`, async () => {
        const page = await open({status: reply(signedOut()), check_update: answer});
        await page.click('footer button', 'Check for updates');
        await page.waitForElement('footer .update-state', text);
        assert.equal(await style(page, 'footer .update-state', null, 'color'), colour);
        assert.equal(await isDisabled(page, 'footer button', 'Check for updates'), false);
      });
    }

    it('installs an update: one call however often it is pressed, enabled again after a rejection',
       async () => {
         const page = await open({
           status: reply(richStatus()),
           update_ready: reply({version: '0.3.0', notes: null}),
           install_update: {hold: true},
         });
         const install = ['.banner button.primary', 'Restart to update'];
         await page.click(...install);
         assert.equal(await isDisabled(page, ...install), true);
         assert.equal(await style(page, ...install, 'opacity'), '0.55');
         // Redraws while the call is open, then a second press.
         await page.emit('status', richStatus());
         await page.emit('update-progress', {version: '0.3.0', downloaded: 1, total: 2});
         assert.equal(await isDisabled(page, ...install), true);
         await page.click(...install);
         await page.frames(3);
         const installs = async () =>
             (await page.commandsCalled()).filter((command) => command === 'install_update').length;
         assert.equal(await installs(), 1);

         await page.settle('install_update', {reject: 'No update is ready'});
         await page.waitFor(() => !document.querySelector('.banner button.primary')?.disabled);
         assert.equal(await updateLine(page), '0.3.0 is ready');
         await page.click(...install);
         assert.equal(await installs(), 2);
       });

    it('adds a game folder the player chose, and nothing when the dialog is cancelled', async () => {
      const page = await open({
        status: reply(richStatus()),
        'dialog.open': reply('/home/player/Games/World of Warcraft'),
      });
      await page.click('.card button', 'Add game folder');
      await page.waitFor(() => window.__program.calls.at(-1).command === 'add_path');
      assert.deepEqual((await page.calls()).slice(-2), [
        {
          command: 'dialog.open',
          args: {directory: true, title: 'Choose your World of Warcraft folder'}
        },
        {command: 'add_path', args: {path: '/home/player/Games/World of Warcraft'}},
      ]);

      await page.setAnswer('dialog.open', reply(null));
      await page.click('.card button', 'Add game folder');
      await page.waitFor(() => window.__program.calls.at(-1).command === 'dialog.open');
      await page.frames(3);
      assert.equal((await page.commandsCalled()).at(-1), 'dialog.open');
    });
  });

  describe('while the program sends progress every 5 ms', () => {
    const withProgress = async (page, body) => {
      await page.evaluate(() => window.__program.startProgress(5));
      try {
        return await body();
      } finally {
        await page.evaluate(() => window.__program.stopProgress());
      }
    };

    // Down and up two frames apart, so that redraws fall between them.
    const HOLD_MS = 40;

    it('registers every press of a button', async () => {
      const page = await open({status: reply(richStatus()), 'dialog.open': reply(null)});
      await withProgress(page, async () => {
        for (const [selector, text, command] of [
                 ['.card button', 'Add game folder', 'dialog.open'],
                 ['.card button', 'Sync now', 'sync_now'],
        ]) {
          const {x, y} = await page.centre(selector, text);
          for (let press = 0; press < 20; ++press) {
            await page.press(x, y, HOLD_MS);
          }
          await page.frames(3);
          const sent = (await page.commandsCalled()).filter((name) => name === command).length;
          assert.equal(sent, 20, `${text}: ${sent} of 20 presses`);
        }
        const {x, y} = await page.centre('.menu-wrap .dots');
        const states = [];
        for (let press = 0; press < 10; ++press) {
          await page.press(x, y, HOLD_MS);
          await page.frames();
          states.push(await page.count('.menu'));
        }
        assert.deepEqual(states, [1, 0, 1, 0, 1, 0, 1, 0, 1, 0]);
      });
    });

    // How far a drag of the content's scroll bar and a turn of the wheel move
    // the column, from its top.
    async function scrolled(page, gesture) {
      await page.evaluate(() => {
        document.querySelector('.content').scrollTop = 0;
      });
      await page.frames();
      const box = await page.on('.content', null, `(node) => {
        const r = node.getBoundingClientRect();
        return {right: r.right, top: r.top, bar: node.offsetWidth - node.clientWidth};
      }`);
      if (gesture === 'drag') {
        assert.ok(box.bar > 0, 'the content shows a scroll bar');
        const x = box.right - box.bar / 2;
        await page.move(x, box.top + 20);
        await page.down();
        for (let step = 1; step <= 8; ++step) {
          await page.move(x, box.top + 20 + step * 12);
        }
        await page.up();
      } else {
        await page.wheel(300, box.top + 100, 300);
      }
      // Let smooth scrolling come to rest.
      let last = -1;
      for (;;) {
        await page.frames(10);
        const now = await page.evaluate(() => document.querySelector('.content').scrollTop);
        if (now === last) {
          return now;
        }
        last = now;
      }
    }

    for (const gesture of ['drag', 'wheel']) {
      it(`scrolls the content on a ${gesture} as far as without progress`, async () => {
        const page = await open({status: reply(longTextsStatus())}, SMALL);
        const quiet = await scrolled(page, gesture);
        assert.ok(quiet > 50, `the ${gesture} moved the column ${quiet} px`);
        const busy = await withProgress(page, () => scrolled(page, gesture));
        // A loaded machine can merge or drop one of the drag's eight moves
        // in the browser itself, in either run: one step's worth of the run
        // that kept all eight.
        const slack = gesture === 'drag' ? Math.max(busy, quiet) / 8 + 2 : 2;
        assert.ok(Math.abs(busy - quiet) <= slack, `${busy} px with progress, ${quiet} px without`);
      });
    }

    it('keeps focus and a selection of the code through each Status', async () => {
      const page = await open({status: reply(signingIn())});
      await page.on('.card button', 'Sync now', '(node) => node.focus()');
      await page.on('.code', null, '(node) => getSelection().selectAllChildren(node)');
      await withProgress(page, async () => {
        for (let status = 0; status < 3; ++status) {
          await page.emit('status', signingIn());
        }
      });
      assert.equal(await page.evaluate(() => getSelection().toString()), 'ABCD-0001');
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Sync now');
    });
  });

  describe('the frame', () => {
    for (const viewport of [LARGE, SMALL]) {
      it(`keeps the footer to one line and the document still at ${viewport.width} px`, async () => {
        const page = await open({
          status: reply(richStatus()),
          'app.version': reply('0.2.0-beta.1'),
          check_update: {reject: LONG_UPDATE_FAILURE},
        }, viewport);
        await page.click('footer button', 'Check for updates');
        await page.waitForElement('footer .update-state', 'Couldn');
        for (const selector of ['footer .version', 'footer .update-state']) {
          assert.equal(await lines(page, selector), 1, selector);
        }
        assert.equal(
            await page.on('footer .update-state', null, '(n) => n.getAttribute("title")'),
            LONG_UPDATE_FAILURE);
        const frame = await page.evaluate(() => {
          const root = document.scrollingElement;
          const box = (selector) => document.querySelector(selector).getBoundingClientRect();
          return {
            footer: [box('footer').bottom, box('footer').height],
            header: box('header').top,
            document: [root.scrollHeight, root.clientHeight, root.scrollWidth, root.clientWidth],
          };
        });
        assert.deepEqual(frame.footer, [viewport.height, 36]);
        assert.equal(frame.header, 0);
        assert.deepEqual(
            frame.document, [viewport.height, viewport.height, viewport.width, viewport.width]);
        // The wheel over the footer moves nothing.
        await page.wheel(100, viewport.height - 10, 300);
        await page.frames(10);
        assert.equal(await page.evaluate(() => document.scrollingElement.scrollTop), 0);
        await page.screenshot('update-failed');
      });
    }

    it('brings the sign-in code into view when it appears, on one line', async () => {
      const page = await open({status: reply(richStatus())}, SMALL);
      await page.evaluate(() => {
        const content = document.querySelector('.content');
        content.scrollTop = content.scrollHeight;
      });
      await page.emit('status', {...richStatus(), signing_in: signingIn().signing_in});
      const where = await page.evaluate(() => {
        const banner = document.querySelector('.code').closest('.banner').getBoundingClientRect();
        const content = document.querySelector('.content').getBoundingClientRect();
        return [banner.top >= content.top, banner.bottom <= content.bottom];
      });
      assert.deepEqual(where, [true, true]);
      assert.equal(await lines(page, '.code'), 1);
      await page.screenshot('signing-in-scrolled');
    });

    for (const viewport of [LARGE, SMALL]) {
      it(`wraps long unbroken texts inside their cards at ${viewport.width} px`, async () => {
        const page = await open({status: reply(longTextsStatus())}, viewport);
        const fits = await page.evaluate(() => {
          const content = document.querySelector('.content');
          const right = content.getBoundingClientRect().right;
          const over = [...content.querySelectorAll('*')]
                           .filter((node) => node.getBoundingClientRect().right > right + 0.5)
                           .map((node) => node.className || node.tagName);
          return {sideways: content.scrollWidth - content.clientWidth, over};
        });
        assert.deepEqual(fits, {sideways: 0, over: []});
        await page.screenshot('long-texts');
      });
    }
  });

  describe('the style sheet', () => {
    it('keeps header and footer fixed while only the content scrolls', async () => {
      const page = await open({status: reply(richStatus())}, SMALL);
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
      assert.deepEqual(start.footer, [SMALL.height, 36]);
      assert.equal(start.content.scrolls, true);

      await page.wheel(300, 200, 400);
      await page.waitFor(() => document.querySelector('.content').scrollTop > 0);
      const scrolled = await boxes();
      assert.deepEqual(
          [scrolled.header, scrolled.footer, scrolled.document], [start.header, start.footer, 0]);

      // A redraw keeps the offset.
      await page.emit('status', richStatus());
      assert.equal((await boxes()).content.scrollTop, scrolled.content.scrollTop);
    });

    it('draws square corners, tinted even rows and long paths that wrap', async () => {
      const page = await open({status: reply(richStatus())});
      const looks = await page.evaluate(() => {
        const style = (node) => getComputedStyle(node);
        const rows = [...document.querySelectorAll('tbody tr')];
        const longPath = [...document.querySelectorAll('.path')].sort(
            (a, b) => b.textContent.length - a.textContent.length)[0];
        const row = longPath.closest('li');
        return {
          radii: [...new Set([
            ...document.querySelectorAll('button, .banner, .card, .badge, .menu-wrap')
          ].map((node) => style(node).borderTopLeftRadius))],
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

      await page.hover('tbody tr', null, 1);
      assert.equal(
          await page.evaluate(
              () => getComputedStyle(document.querySelectorAll('tbody tr')[1]).backgroundColor),
          'rgb(42, 38, 34)');
    });

    const looks = (page, selector, text) => page.on(selector, text, `(node) => {
      const style = getComputedStyle(node);
      return {
        height: style.height,
        padding: [style.paddingTop, style.paddingRight, style.paddingBottom, style.paddingLeft],
        color: style.color,
        background: style.backgroundColor,
        edge: style.borderLeftColor,
      };
    }`);

    it('gives the neutral banner the strong edge and the accent banner its tint', async () => {
      const page = await open({status: reply(null)});
      assert.equal((await looks(page, '.banner')).edge, 'rgb(59, 53, 48)');
      await page.emit('status', signingIn());
      const accent = await looks(page, '.banner.accent');
      assert.deepEqual(
          [accent.edge, accent.background], ['rgb(227, 183, 92)', 'rgba(227, 183, 92, 0.06)']);
    });

    it('draws the menu\'s check rows as menu rows and a disabled item faint on nothing', async () => {
      const page = await open({status: reply(signingIn())});
      await page.click('.menu-wrap .dots');
      const row = await looks(page, '.menu label.check', 'Check for updates automatically');
      assert.deepEqual([row.height, row.padding], ['32px', ['0px', '14px', '0px', '14px']]);
      const signIn = await looks(page, '.menu button.item', 'Sign in');
      assert.deepEqual([signIn.color, signIn.background], ['rgb(110, 102, 91)', 'rgba(0, 0, 0, 0)']);
    });
  });

  describe('screenshots of the main states', () => {
    for (const viewport of [LARGE, SMALL]) {
      for (const [name, table] of [
               ['before-first-status', {status: reply(null)}],
               ['signed-out', {status: reply(signedOut())}],
               ['signing-in', {status: reply(signingIn())}],
               ['signed-in', {status: reply(richStatus())}],
               ['error', {status: reply(errorStatus())}],
               ['update-ready', {
                 status: reply(richStatus()),
                 update_ready:
                     reply({version: '0.3.0', notes: 'Faster scans.\n  Fewer prompts.\nSmaller downloads.'}),
               }],
      ]) {
        it(`${name} at ${viewport.width}x${viewport.height}`, async () => {
          const page = await open(table, viewport);
          await page.screenshot(name);
        });
      }

      it(`the open menu, signed in, at ${viewport.width}x${viewport.height}`, async () => {
        const page = await open({status: reply(richStatus()), autostart: reply(true)}, viewport);
        await page.click('.menu-wrap .dots');
        await page.screenshot('menu-open');
      });

      it(`an update downloading at ${viewport.width}x${viewport.height}`, async () => {
        const page = await open({status: reply(richStatus())}, viewport);
        await page.emit('update-progress', {version: '0.3.0', downloaded: 2_000_000, total: 5_000_000});
        await page.screenshot('update-downloading');
      });
    }
  });
});
