import {beforeEach, describe, expect, it, vi} from 'vitest';

import {errorStatus, FIXTURE_NOW, richStatus, signedOutStatus, signingInStatus} from './fixtures';
import type {Flows, InstallInfo, PageState, Status} from './types';
import {cleanNotes, contentArea, formatCount, relativeTime} from './views';

let flows: Flows;

beforeEach(() => {
  flows = {startSignIn: vi.fn(), installUpdate: vi.fn(), pickGameFolder: vi.fn(), send: vi.fn()};
});

function pageState(currentStatus: Status|null, overrides: Partial<PageState> = {}): PageState {
  return {
    currentStatus,
    readyUpdate: null,
    updateState: {kind: 'idle'},
    appVersion: '0.2.0-beta.1',
    autostartOn: false,
    menuOpen: false,
    signInBusy: false,
    signInError: null,
    installBusy: false,
    ...overrides,
  };
}

// The content area as the frame would put it into the page.
function render(currentStatus: Status|null, overrides: Partial<PageState> = {}): HTMLElement {
  const content = document.createElement('div');
  content.append(...contentArea(pageState(currentStatus, overrides), flows, FIXTURE_NOW));
  document.body.replaceChildren(content);
  return content;
}

function card(content: HTMLElement, title: string): HTMLElement {
  const found = [...content.querySelectorAll<HTMLElement>('section.card')].find(
      (section) => section.querySelector('.card-head > .label')?.textContent === title);
  if (found === undefined) {
    throw new Error(`no card "${title}"`);
  }
  return found;
}

function cellTexts(table: Element): string[][] {
  return [...table.querySelectorAll('tbody tr')].map(
      (row) => [...row.children].map((cell) => cell.textContent ?? ''));
}

function install(path: string, fields: Partial<InstallInfo> = {}): InstallInfo {
  return {path, flavor: '_retail_', addon: true, accounts: [], needs_restart: false, ...fields};
}

describe('text helpers', () => {
  it.each([
    [59.4, 'just now'],
    [59.5, '1 min ago'],
    [3599, '59 min ago'],
    [3600, '1 h ago'],
    [86399, '23 h ago'],
    [86400, 'yesterday'],
    [172799, 'yesterday'],
    [172800, '2 days ago'],
    [-90, 'just now'],
  ])('relativeTime of an age of %s s reads "%s"', (age, text) => {
    expect(relativeTime(FIXTURE_NOW, FIXTURE_NOW + age)).toBe(text);
  });

  it.each([
    [0, '0'],
    [999, '999'],
    [1000, '1,000'],
    [1234567, '1,234,567'],
  ])('formatCount of %s reads "%s"', (count, text) => {
    expect(formatCount(count)).toBe(text);
  });

  it.each([
    ['only blanks and line breaks', ' \n  \n\t ', ''],
    ['an indented line joining the one before', 'word\n  second', 'word second'],
    ['a tab indent and a CRLF break', 'word\r\n\tsecond', 'word second'],
    ['a break without indent kept', '  first\nsecond  ', 'first\nsecond'],
    ['a break before a blank line kept', 'first\n  \nsecond', 'first\n  \nsecond'],
  ])('cleanNotes: %s', (_, notes, cleaned) => {
    expect(cleanNotes(notes)).toBe(cleaned);
  });
});

describe('content area', () => {
  it('holds only the neutral start banner before the first Status, even with an update ready',
     () => {
       const content = render(null, {readyUpdate: {version: '0.3.0', notes: 'Faster'}});
       expect(content.innerHTML)
           .toBe('<div class="banner"><div class="text"><p>Starting…</p></div></div>');
     });

  it('shows the views in order, the update banner only while an update is ready', () => {
    const kinds = (content: HTMLElement) => [...content.children].map(
        (view) => view.querySelector('.card-head > .label')?.textContent ?? view.className);
    expect(kinds(render(richStatus, {readyUpdate: {version: '0.3.0', notes: null}}))).toEqual([
      'banner accent', 'banner positive', 'stats', 'Game', 'Your scans', 'Network prices',
      'Activity'
    ]);
    expect(kinds(render({...richStatus, activity: []}))).toEqual([
      'banner positive', 'stats', 'Game', 'Your scans', 'Network prices'
    ]);
  });
});

describe('update banner', () => {
  it.each([
    ['no notes', null, []],
    ['notes of blanks only', '  \n \n', []],
    [
      'indented notes', 'Faster scans.\n  Fewer clicks.\nNew icon.',
      ['Faster scans. Fewer clicks.\nNew icon.']
    ],
  ])('names the version, with %s', (_, notes, notesParagraphs) => {
    const banner = render(richStatus, {readyUpdate: {version: '0.3.0', notes}}).firstElementChild!;
    expect(banner.className).toBe('banner accent');
    expect(banner.querySelector('.text > p:first-child')?.textContent)
        .toBe('Tallowmarch 0.3.0 is ready.');
    expect([...banner.querySelectorAll('p.notes')].map((p) => p.textContent))
        .toEqual(notesParagraphs);
  });

  it('hands its button to the install flow', () => {
    const banner =
        render(richStatus, {readyUpdate: {version: '0.3.0', notes: null}}).firstElementChild!;
    const button = banner.querySelector<HTMLButtonElement>(':scope > button.primary')!;
    expect(button.textContent).toBe('Restart to update');
    button.click();
    expect(flows.installUpdate).toHaveBeenCalledExactlyOnceWith(button);
  });
});

describe('status banner', () => {
  const signedIn = {...richStatus, error: null};
  const retail = install('C:\\Games\\World of Warcraft\\_retail_');
  const noAddon = install('C:\\Games\\World of Warcraft\\_classic_', {addon: false});

  it.each<[string, Status, Partial<PageState>, string, string]>([
    [
      'a running sign-in wins over being signed in',
      {...signedIn, signing_in: signingInStatus.signing_in}, {}, 'banner accent',
      'Approve this code on the page that opened in your browser: ABCD-0001'
    ],
    [
      'an error wins over missing installs', {...errorStatus, installs: []}, {}, 'banner negative',
      'Couldn\'t download prices: connection timed out'
    ],
    [
      'an empty error is no error', {...signedIn, error: '', installs: []}, {}, 'banner warning',
      'World of Warcraft wasn\'t found. Add its folder below.'
    ],
    [
      'no install has the addon', {...signedIn, installs: [noAddon]}, {}, 'banner warning',
      'The Tallowmarch addon isn\'t installed.'
    ],
    [
      'any install needs a restart',
      {...signedIn, installs: [retail, {...noAddon, needs_restart: true}]}, {}, 'banner warning',
      'Restart the game once to load network prices.'
    ],
    ['prices were checked', signedIn, {}, 'banner positive', 'Prices checked 5 min ago.'],
    ['a last download of 0', {...signedIn, last_download: 0}, {}, 'banner', 'Getting prices…'],
    [
      'signed out', signedOutStatus, {}, 'banner warning',
      'Sign in to share scans and get network prices.'
    ],
    [
      'signed out with a warning', {...signedOutStatus, error: 'Sign-in timed out; try again'}, {},
      'banner warning', 'Sign-in timed out; try again'
    ],
    [
      'a sign-in rejection wins over the warning', {...signedOutStatus, error: 'Signed out'},
      {signInError: 'Tallowmarch is busy; try again in a moment'}, 'banner warning',
      'Tallowmarch is busy; try again in a moment'
    ],
  ])('%s', (_, status, page, className, text) => {
    const banner = render(status, page).querySelector('.banner')!;
    expect(banner.className).toBe(className);
    expect(banner.querySelector('.text')?.textContent).toBe(text);
    expect(banner.querySelector('button') !== null)
        .toBe(!status.signed_in && status.signing_in === null);
  });

  it('shows the code to approve in its own element', () => {
    const code = render(signingInStatus).querySelector('.banner .text > p > strong.code');
    expect(code?.textContent).toBe('ABCD-0001');
  });

  it.each([
    [false, 'Sign in'],
    [true, 'Signing in…'],
  ])('offers signing in when signed out (busy: %s)', (busy, label) => {
    const button = render(signedOutStatus, {
                     signInBusy: busy
                   }).querySelector<HTMLButtonElement>('.banner > button.primary')!;
    expect([button.textContent, button.disabled]).toEqual([label, busy]);
    button.click();
    expect(flows.startSignIn).toHaveBeenCalledTimes(busy ? 0 : 1);
  });
});

describe('counters', () => {
  function counters(status: Status) {
    return [...render(status).querySelectorAll('.stats > .stat')].map(
        (stat) =>
            [stat.querySelector('.label')?.textContent,
             stat.querySelector('.value')?.textContent,
             stat.querySelector('.value')?.classList.contains('faint'),
    ]);
  }

  it('count every Status row, including the scans the table leaves out', () => {
    expect(counters(richStatus)).toEqual([
      ['Markets', '3', false],
      ['Items priced', '2,210,909', false],
      ['Scans shared', '5', false],
      ['Last sync', '5 min ago', false],
    ]);
  });

  it.each([['null', null], ['0', 0]])(
      'are faint with nothing to show (last download %s)', (_, last) => {
        expect(counters({...signedOutStatus, last_download: last})).toEqual([
          ['Markets', '0', true],
          ['Items priced', '0', true],
          ['Scans shared', '0', true],
          ['Last sync', 'Never', true],
        ]);
      });
});

describe('Game card', () => {
  function rows(status: Status) {
    return [...card(render(status), 'Game').querySelectorAll('ul.folders > li')].map(
        (row) =>
            [row.querySelector('.path')?.textContent,
             row.querySelector('.badge')?.className,
             row.querySelector('.badge')?.textContent,
             row.querySelector('button.ghost.small.danger')?.textContent,
    ]);
  }

  function removeTargets(status: Status): unknown[] {
    for (const button of card(render(status), 'Game')
             .querySelectorAll<HTMLButtonElement>('li button')) {
      button.click();
    }
    return vi.mocked(flows.send).mock.calls;
  }

  it('lists the installs, then the added folders without a game', () => {
    expect(rows(richStatus)).toEqual([
      ['C:\\Games\\World of Warcraft\\_retail_', 'badge', '2 accounts', 'Remove'],
      [
        'C:\\Program Files (x86)\\World of Warcraft\\_classic_', 'badge negative', 'Addon missing',
        undefined
      ],
      ['D:\\Old games\\World of Warcraft', 'badge warning', 'No game found', 'Remove'],
    ]);
    expect(removeTargets(richStatus)).toEqual([
      ['remove_path', {path: 'C:\\Games\\World of Warcraft'}],
      ['remove_path', {path: 'D:\\Old games\\World of Warcraft'}],
    ]);
  });

  it.each([
    [true, [], '0 accounts'],
    [true, ['PLAYER1'], '1 account'],
    [true, ['PLAYER1', 'PLAYER2'], '2 accounts'],
    [false, ['PLAYER1', 'PLAYER2'], 'Addon missing'],
  ])('badges an install (addon %s, accounts %j) "%s"', (addon, accounts, badge) => {
    const status = {
      ...richStatus,
      paths: [],
      installs: [install('/games/wow/_retail_', {addon, accounts})]
    };
    expect(rows(status)[0]?.[2]).toBe(badge);
  });

  it('pairs by plain text prefix, the first matching folder winning', () => {
    const status = {
      ...richStatus,
      paths: ['/games/N', '/games/N2'],
      installs: [
        install('/games/N2/_retail_'), install('/games/N2/_classic_'), install('/opt/wow/_retail_')
      ],
    };
    expect(rows(status).map((row) => [row[0], row[3]])).toEqual([
      ['/games/N2/_retail_', 'Remove'],
      ['/games/N2/_classic_', 'Remove'],
      ['/opt/wow/_retail_', undefined],
    ]);
    expect(removeTargets(status)).toEqual([
      ['remove_path', {path: '/games/N'}],
      ['remove_path', {path: '/games/N'}],
    ]);
  });

  it('says when there are no folders, and its button picks one', () => {
    const game = card(render({...richStatus, paths: [], installs: []}), 'Game');
    expect(game.querySelector('.card-body > p.empty')?.textContent).toBe('No game folders yet.');
    const button = game.querySelector<HTMLButtonElement>('.card-head > button.small')!;
    expect(button.textContent).toBe('Add game folder');
    button.click();
    expect(flows.pickGameFolder).toHaveBeenCalledOnce();
  });
});

describe('Your scans card', () => {
  it('shows the eight newest scans in a table of its own', () => {
    const table = card(render(richStatus), 'Your scans').querySelector(':scope > table')!;
    expect([...table.querySelectorAll('thead th')].map((th) => [th.className, th.textContent]))
        .toEqual(
            [['label', 'Market'], ['label', 'Scanned'], ['label num', 'Auctions'], ['label', '']]);
    expect(cellTexts(table)).toEqual([
      ['eu-retail', 'just now', '48,213', 'Waiting to send'],
      ['eu-retail', '25 min ago', '47,890', 'Shared'],
      ['us-retail', '3 h ago', '61,022', 'Already shared'],
      ['eu-classic', '9 h ago', '1,204', 'Not sent'],
      ['eu-retail', 'yesterday', '45,117', 'Sharing was off'],
      ['eu-retail', '2 days ago', '44,980', 'archived'],
      ['us-retail', '3 days ago', '59,874', 'Shared'],
      ['eu-retail', '4 days ago', '43,002', 'Already shared'],
    ]);
    const first = table.querySelector('tbody tr')!.children;
    expect([...first].map((cell) => cell.className)).toEqual(['', 'dim', 'num', 'state pending']);
  });

  it.each([
    ['pending', 'Couldn\'t upload', 'Waiting to send'],
    ['refused', null, 'Not sent'],
    ['archived', 'kept', 'archived'],
    ['constructor', null, 'constructor'],
  ])('gives the state cell of "%s" its name as class and the note as title',
     (name, note, label) => {
       const upload = {...richStatus.uploads[0]!, status: name, note};
       const state =
           card(render({...richStatus, uploads: [upload]}), 'Your scans').querySelector('td.state')!
           ;
       expect([state.className, state.getAttribute('title'), state.textContent]).toEqual([
         `state ${name}`, note ?? '', label
       ]);
     });

  it('says how to make a scan when there is none', () => {
    const scans = card(render({...richStatus, uploads: []}), 'Your scans');
    expect(scans.querySelector('table')).toBeNull();
    expect(scans.querySelector('.card-body > p.empty')?.textContent)
        .toBe(
            'No scans yet. Run a full scan from the Tallowmarch tab at the auction house, then /reload or log out.');
  });

  it.each([true, false])(
      'sends the flipped share setting (shared: %s) and leaves the box as set', async (share) => {
        const box = card(render({...richStatus, share}), 'Your scans')
                        .querySelector<HTMLInputElement>(
                            '.card-body > label.check > input[type="checkbox"]')!;
        expect(box.checked).toBe(share);
        box.click();
        await Promise.resolve();
        expect(flows.send).toHaveBeenCalledExactlyOnceWith('set_share', {share: !share});
        expect(box.checked).toBe(!share);
      });
});

describe('Network prices card', () => {
  it('lists every market and syncs on demand', () => {
    const prices = card(render(richStatus), 'Network prices');
    expect(cellTexts(prices.querySelector(':scope > table')!)).toEqual([
      ['eu-classic', '8,412', '2 h ago'],
      ['eu-retail', '1,204,377', '7 min ago'],
      ['us-retail', '998,120', 'yesterday'],
    ]);
    const button = prices.querySelector<HTMLButtonElement>('.card-head > button.small')!;
    expect(button.textContent).toBe('Sync now');
    button.click();
    expect(flows.send).toHaveBeenCalledExactlyOnceWith('sync_now');
  });

  it('says when no prices are there yet', () => {
    const prices = card(render(signedOutStatus), 'Network prices');
    expect(prices.querySelector('.card-body > p.empty')?.textContent).toBe('None downloaded yet.');
  });
});

describe('Activity card', () => {
  it('shows the ten newest entries with their age', () => {
    const entries =
        [...card(render(richStatus), 'Activity').querySelectorAll('.card-body > ul.activity > li')];
    expect(entries).toHaveLength(10);
    expect([entries[0]?.querySelector('time')?.textContent, entries[0]?.textContent]).toEqual([
      'just now', 'just nowCouldn\'t upload a scan, will retry: connection refused'
    ]);
  });
});
