import {describe, expect, it, vi} from 'vitest';

import {makeStatus} from '../e2e/fixtures.mjs';

import {startPage} from './frame';
import {app, find, footerCheck, menuBox, openMenu, pageUnderTest, press, settled, toggle, updateLine} from './testing';

const t = pageUnderTest();
const {started} = t;

function start() {
  return startPage({bridge: t.program.bridge, clock: t.clock.clock, signal: t.stop.signal});
}

describe('startPage', () => {
  it('runs its steps in order, each after the one before, and draws the frame', async () => {
    const done = start();
    const expected = [
      'listen status', 'listen update', 'listen update-progress', 'listen update-failed',
      'update_ready', 'app.version', 'autostart', 'status'
    ];
    for (const [index, name] of expected.entries()) {
      await settled();
      expect(t.program.calls).toEqual(expected.slice(0, index + 1));
      if (index === 0) {
        expect(find('.content')!.textContent).toBe('Starting\u2026');
        expect(find('footer span')!.textContent).toBe('');
        expect(footerCheck()?.disabled).toBe(false);
      }
      await t.program.answer(name, name === 'app.version' ? '0.2.0-beta.1' : null);
    }
    await done;
    expect(find('footer span')!.textContent).toBe('Version 0.2.0-beta.1');
    expect(t.clock.ticks.map((tick) => tick.ms)).toEqual([30_000]);
  });

  it('handles events from their subscription on, and a null status keeps the Status an event gave',
     async () => {
       const done = start();
       await t.program.answer('listen status');
       t.program.emit('status', makeStatus({signed_in: true, error: 'Disk full'}));
       expect(find('.content')!.textContent).toContain('Disk full');
       await t.program.answer('listen update');
       await t.program.answer('listen update-progress');
       t.program.emit('update-progress', {version: '0.3.0', downloaded: 1, total: 3});
       await t.program.answer('listen update-failed');
       expect(updateLine().textContent).toBe('Downloading 0.3.0\u2026 33%');
       await t.program.answer('update_ready');
       await t.program.answer('app.version', '0.2.0-beta.1');
       await t.program.answer('autostart', false);
       await t.program.answer('status', null);
       await done;
       expect((await done).page.currentStatus?.error).toBe('Disk full');
       expect(find('.content')!.textContent).toContain('Disk full');
     });

  it('keeps the start banner on a null status until the first event', async () => {
    await started(null);
    expect(find('.content')!.textContent).toBe('Starting\u2026');
    t.program.emit('status', makeStatus());
    expect(find('.content')!.textContent).not.toContain('Starting');
  });

  it('ends at a rejected step, keeping the subscriptions already made', async () => {
    const done = start();
    for (const name
             of ['listen status', 'listen update', 'listen update-progress',
                 'listen update-failed']) {
      await t.program.answer(name);
    }
    await t.program.answer('update_ready', {version: '0.3.0', notes: null});
    await t.program.answer('app.version', '0.2.0-beta.1');
    await t.program.refuse('autostart', 'Access denied');
    await done;
    expect(t.program.calls).not.toContain('status');
    expect(t.clock.ticks).toEqual([]);
    t.program.emit('status', makeStatus());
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
    t.clock.ticks[0]!.tick();
    expect(find('.content')).toBe(before);
    expect(find('.content')!.scrollTop).toBe(120);
    expect(find('.menu')).not.toBeNull();
  });
});

describe('redraws', () => {
  it('draw once in the next frame however many changes come before it', async () => {
    await started(makeStatus());
    t.clock.control.hold = true;
    const footer = find('footer')!;
    for (let downloaded = 1; downloaded <= 40; ++downloaded) {
      t.program.emit('update-progress', {version: '0.3.0', downloaded, total: 40});
    }
    t.program.emit('status', makeStatus({signed_in: true, error: 'Disk full'}));
    expect(t.clock.frames).toHaveLength(1);
    expect(updateLine().textContent).toBe('');
    t.clock.frames.shift()!();
    expect(updateLine().textContent).toBe('Downloading 0.3.0\u2026 100%');
    expect(find('.content')!.textContent).toContain('Disk full');
    expect(find('footer')).toBe(footer);
    t.program.emit('update-progress', {version: '0.3.0', downloaded: 1, total: 2});
    expect(t.clock.frames).toHaveLength(1);
  });

  it('keep the rows of a Status equal to the one on screen, and progress touches only the footer',
     async () => {
       const status = makeStatus({
         markets: [
           {key: 'eu-a', generated: 1_749_999_000, items: 5},
           {key: 'eu-b', generated: 1_749_990_000, items: 7},
         ],
         uploads: [{
           id: 's',
           market: 'eu-a',
           time: 1_749_999_500,
           auctions: 12,
           status: 'uploaded',
           at: 1_749_999_600,
           note: null
         }],
       });
       await started(status);
       const rows = () => [...document.querySelectorAll('tbody tr')];
       const before = rows();
       const made = vi.spyOn(document, 'createElement');
       t.program.emit('status', JSON.parse(JSON.stringify(status)));
       expect(made.mock.calls.filter(([tag]) => tag === 'td')).toEqual([]);
       made.mockRestore();
       expect(rows()).toHaveLength(3);
       expect(rows().every((row, index) => row === before[index])).toBe(true);

       // Times that have aged since, but no redraw of the content.
       t.clock.control.now += 3600;
       const seen = new MutationObserver(() => {});
       seen.observe(app(), {subtree: true, childList: true, attributes: true, characterData: true});
       t.program.emit('update-progress', {version: '0.3.0', downloaded: 1, total: 4});
       const changes = seen.takeRecords();
       seen.disconnect();
       expect(updateLine().textContent).toBe('Downloading 0.3.0\u2026 25%');
       expect(changes.length).toBeGreaterThan(0);
       expect(changes.filter((change) => !find('footer')!.contains(change.target))).toEqual([]);
     });

  it('keep a box the player changed, so a rejection flips back the box on screen', async () => {
    await started(makeStatus());
    openMenu();
    const box = menuBox('Start Tallowmarch with my computer');
    toggle(box);
    t.program.emit('status', makeStatus());
    expect(menuBox('Start Tallowmarch with my computer')).toBe(box);
    await t.program.refuse('set_autostart', 'Access denied');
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
      t.program.emit(name, payload);
    }
    expect(updateLine().textContent).toBe(text);
    expect(footerCheck()?.disabled).toBe(checkDisabled);
  });
});
