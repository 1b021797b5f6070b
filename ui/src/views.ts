// The views of the content column, drawn from the page state on every
// redraw; none of them keeps state of its own. The bodies of the scans and
// prices tables are drawn through `keep`, so that a row whose texts are
// unchanged can stay as it is on screen.

import {type Child, element} from './element';
import type {Row} from './patch';
import type {Flows, MarketInfo, PageState, Status, UploadInfo, UploadStatusName} from './types';

export type BannerKind = ''|'accent'|'positive'|'warning'|'negative';

export interface Column {
  label: string;
  class
  ?: string;
}

const SCAN_ROWS = 8;
const ACTIVITY_ROWS = 10;

export const uploadStateLabels: Readonly<Record<UploadStatusName, string>> = {
  pending: 'Waiting to send',
  uploaded: 'Shared',
  duplicate: 'Already shared',
  refused: 'Not sent',
  skipped: 'Sharing was off',
};

// Own keys only, so that a name such as "constructor" shows as itself.
function uploadStateLabel(name: string): string {
  return Object.hasOwn(uploadStateLabels, name) ? uploadStateLabels[name as UploadStatusName] :
                                                  name;
}

// Gives the table body of these rows, drawn anew or kept from the drawing
// before (see patch.ts).
export type Keep = (rows: Row[]) => Node;

const drawAnew: Keep = (rows) => element('tbody', {}, rows.map((row) => row.draw()));

export function relativeTime(time: number, now: number): string {
  const age = Math.round(Math.max(0, now - time));
  if (age < 60) {
    return 'just now';
  }
  if (age < 3600) {
    return `${Math.floor(age / 60)} min ago`;
  }
  if (age < 86400) {
    return `${Math.floor(age / 3600)} h ago`;
  }
  const days = Math.floor(age / 86400);
  return days === 1 ? 'yesterday' : `${days} days ago`;
}

const countFormat = new Intl.NumberFormat('en-US', {maximumFractionDigits: 0});

export function formatCount(count: number): string { return countFormat.format(count); }

// An indented continuation line joins the line before it.
export function cleanNotes(text: string): string {
  return text.replace(/(?:\r\n|\r|\n)[ \t]+(?=\S)/g, ' ').trim();
}

// Null and 0 both mean that prices were never downloaded.
function lastDownload(status: Status): number|null {
  return status.last_download === null || status.last_download === 0 ? null : status.last_download;
}

export function bannerView(kind: BannerKind, content: Child[], action: Child = null): HTMLElement {
  return element('div', {class: kind === '' ? 'banner' : `banner ${kind}`}, [
    element('div', {class: 'text'}, content),
    action,
  ]);
}

export function cardView(title: string, action: Child, parts: Child[]): HTMLElement {
  return element('section', {class: 'card'}, [
    element('div', {class: 'card-head'}, [element('span', {class: 'label'}, [title]), action]),
    ...parts,
  ]);
}

function tableRow(cells: Child[]): HTMLElement { return element('tr', {}, cells); }

// Each row draws a `tr`.
export function dataTable(columns: Column[], rows: Row[], keep: Keep = drawAnew): HTMLElement {
  const heads = columns.map(
      (column) => element(
          'th', {class: column.class === undefined ? 'label' : `label ${column.class}`},
          [column.label]));
  return element('table', {}, [
    element('thead', {}, [element('tr', {}, heads)]),
    keep(rows),
  ]);
}

function cell(text: string, attributes: Record<string, string> = {}): HTMLElement {
  return element('td', attributes, [text]);
}

function paragraph(children: Child[]): HTMLElement { return element('p', {}, children); }

function emptyBody(text: string): HTMLElement {
  return element('div', {class: 'card-body'}, [element('p', {class: 'empty'}, [text])]);
}

export function updateBanner(page: PageState, flows: Flows): HTMLElement|null {
  const update = page.readyUpdate;
  if (update === null) {
    return null;
  }
  const notes = cleanNotes(update.notes ?? '');
  return bannerView(
      'accent',
      [
        paragraph([`Tallowmarch ${update.version} is ready.`]),
        notes !== '' && element('p', {class: 'notes'}, [notes]),
      ],
      element(
          'button', {
            class: 'primary',
            disabled: page.installBusy,
            onclick: (event) => flows.installUpdate(event.currentTarget as HTMLButtonElement),
          },
          ['Restart to update']));
}

function signedInBanner(status: Status, now: number): HTMLElement {
  if (status.error !== null && status.error !== '') {
    return bannerView('negative', [paragraph([status.error])]);
  }
  if (status.installs.length === 0) {
    return bannerView(
        'warning', [paragraph(['World of Warcraft wasn\'t found. Add its folder below.'])]);
  }
  if (!status.installs.some((install) => install.addon)) {
    return bannerView('warning', [paragraph(['The Tallowmarch addon isn\'t installed.'])]);
  }
  if (status.installs.some((install) => install.needs_restart)) {
    return bannerView('warning', [paragraph(['Restart the game once to load network prices.'])]);
  }
  const downloaded = lastDownload(status);
  if (downloaded !== null) {
    return bannerView(
        'positive', [paragraph([`Prices checked ${relativeTime(downloaded, now)}.`])]);
  }
  return bannerView('', [paragraph(['Getting prices…'])]);
}

export function statusBanner(
    status: Status, page: PageState, flows: Flows, now: number): HTMLElement {
  if (status.signing_in !== null) {
    return bannerView('accent', [paragraph([
                        'Approve this code on the page that opened in your browser: ',
                        element('strong', {class: 'code'}, [status.signing_in.code]),
                      ])]);
  }
  if (status.signed_in) {
    return signedInBanner(status, now);
  }
  const text = page.signInError ?? status.error ?? 'Sign in to share scans and get network prices.';
  return bannerView(
      'warning', [paragraph([text])],
      element(
          'button',
          {class: 'primary', disabled: page.signInBusy, onclick: () => flows.startSignIn()},
          [page.signInBusy ? 'Signing in…' : 'Sign in']));
}

function counter(name: string, value: string, faint: boolean): HTMLElement {
  return element('div', {class: 'stat'}, [
    element('div', {class: 'label'}, [name]),
    element('div', {class: faint ? 'value faint' : 'value'}, [value]),
  ]);
}

export function statsStrip(status: Status, now: number): HTMLElement {
  const items = status.markets.reduce((sum, market) => sum + market.items, 0);
  const shared =
      status.uploads
          .filter((upload) => upload.status === 'uploaded' || upload.status === 'duplicate')
          .length;
  const downloaded = lastDownload(status);
  return element('div', {class: 'stats'}, [
    counter('Markets', formatCount(status.markets.length), status.markets.length === 0),
    counter('Items priced', formatCount(items), items === 0),
    counter('Scans shared', formatCount(shared), shared === 0),
    counter(
        'Last sync', downloaded === null ? 'Never' : relativeTime(downloaded, now),
        downloaded === null),
  ]);
}

function removeButton(folder: string, flows: Flows): HTMLElement {
  return element(
      'button',
      {class: 'ghost small danger', onclick: () => flows.send('remove_path', {path: folder})},
      ['Remove']);
}

// Plain text prefix, with no test for a separator after it: an added folder
// "N" also claims an install under a sibling folder "N2".
function pairedFolder(paths: string[], installPath: string): string|undefined {
  return paths.find((folder) => installPath.startsWith(folder));
}

function accountsText(count: number): string {
  return count === 1 ? '1 account' : `${count} accounts`;
}

export function gameCard(status: Status, flows: Flows): HTMLElement {
  const installRows = status.installs.map((install) => {
    const folder = pairedFolder(status.paths, install.path);
    return element('li', {}, [
      element('span', {class: 'path'}, [install.path]),
      install.addon ? element('span', {class: 'badge'}, [accountsText(install.accounts.length)]) :
                      element('span', {class: 'badge negative'}, ['Addon missing']),
      folder !== undefined && removeButton(folder, flows),
    ]);
  });
  const folderRows =
      status.paths
          .filter((folder) => !status.installs.some((install) => install.path.startsWith(folder)))
          .map((folder) => element('li', {}, [
                 element('span', {class: 'path'}, [folder]),
                 element('span', {class: 'badge warning'}, ['No game found']),
                 removeButton(folder, flows),
               ]));
  const rows = [...installRows, ...folderRows];
  return cardView(
      'Game',
      element(
          'button', {class: 'small', onclick: () => flows.pickGameFolder()}, ['Add game folder']),
      [element('div', {class: 'card-body'}, [
        rows.length === 0 ? element('p', {class: 'empty'}, ['No game folders yet.']) :
                            element('ul', {class: 'folders'}, rows),
      ])]);
}

// The key of a kept row: its table and everything it shows.
function scanRow(upload: UploadInfo, now: number): Row {
  const scanned = relativeTime(upload.time, now);
  const note = upload.note ?? '';
  const key =
      JSON.stringify(['scan', upload.market, scanned, upload.auctions, upload.status, note]);
  return {
    key,
    draw: () => tableRow([
      cell(upload.market),
      cell(scanned, {class: 'dim'}),
      cell(formatCount(upload.auctions), {class: 'num'}),
      cell(uploadStateLabel(upload.status), {class: `state ${upload.status}`, title: note}),
    ])
  };
}

function marketRow(market: MarketInfo, now: number): Row {
  const updated = relativeTime(market.generated, now);
  const key = JSON.stringify(['market', market.key, market.items, updated]);
  return {
    key,
    draw: () => tableRow([
      cell(market.key),
      cell(formatCount(market.items), {class: 'num'}),
      cell(updated, {class: 'dim'}),
    ])
  };
}

export function scansCard(
    status: Status, now: number, flows: Flows, keep: Keep = drawAnew): HTMLElement {
  const shareBox =
      element('div', {class: 'card-body'}, [element('label', {class: 'check'}, [
                element('input', {
                  type: 'checkbox',
                  checked: status.share,
                  onchange: (event) => flows.send(
                      'set_share', {share: (event.currentTarget as HTMLInputElement).checked}),
                }),
                'Share my scans with the Tallowmarch network',
              ])]);
  const uploads = status.uploads.length === 0 ?
      emptyBody(
          'No scans yet. Run a full scan from the Tallowmarch tab at the auction house, then /reload or log out.') :
      dataTable(
          [{label: 'Market'}, {label: 'Scanned'}, {label: 'Auctions', class: 'num'}, {label: ''}],
          status.uploads.slice(0, SCAN_ROWS).map((upload) => scanRow(upload, now)), keep);
  return cardView('Your scans', null, [shareBox, uploads]);
}

export function pricesCard(
    status: Status, now: number, flows: Flows, keep: Keep = drawAnew): HTMLElement {
  const body = status.markets.length === 0 ?
      emptyBody('None downloaded yet.') :
      dataTable(
          [{label: 'Market'}, {label: 'Items', class: 'num'}, {label: 'Updated'}],
          status.markets.map((market) => marketRow(market, now)), keep);
  return cardView(
      'Network prices',
      element('button', {class: 'small', onclick: () => flows.send('sync_now')}, ['Sync now']),
      [body]);
}

export function activityCard(status: Status, now: number): HTMLElement|null {
  if (status.activity.length === 0) {
    return null;
  }
  const entries =
      status.activity.slice(0, ACTIVITY_ROWS).map((entry) => element('li', {}, [
                                                    element(
                                                        'time', {}, [relativeTime(entry.at, now)]),
                                                    entry.text,
                                                  ]));
  return cardView(
      'Activity', null,
      [element('div', {class: 'card-body'}, [element('ul', {class: 'activity'}, entries)])]);
}

export function contentArea(
    page: PageState, flows: Flows, now: number, keep: Keep = drawAnew): Node[] {
  const status = page.currentStatus;
  if (status === null) {
    return [bannerView('', [paragraph(['Starting…'])])];
  }
  const views: (HTMLElement|null)[] = [
    updateBanner(page, flows),
    statusBanner(status, page, flows, now),
    statsStrip(status, now),
    gameCard(status, flows),
    scansCard(status, now, flows, keep),
    pricesCard(status, now, flows, keep),
    activityCard(status, now),
  ];
  return views.filter((view) => view !== null);
}
