// Status records as the program sends them, for the page's tests and
// screenshots. Their times are relative to `FIXTURE_NOW`.

import {makeStatus} from '../e2e/fixtures.mjs';
import type {ActivityEntry, Status, UploadInfo} from './types';

// 2026-12-16 12:00:00 UTC.
export const FIXTURE_NOW = 1797422400;

const MINUTE = 60;
const HOUR = 3600;
const DAY = 86400;

// The program's default Status, the same one the browser tests start from.
const settled = makeStatus();

export const signedOutStatus: Status = {
  ...settled,
  installs: [{
    path: 'C:\\Program Files (x86)\\World of Warcraft\\_retail_',
    flavor: '_retail_',
    addon: true,
    accounts: ['PLAYER1'],
    needs_restart: false,
  }],
  activity: [{at: FIXTURE_NOW - 2 * MINUTE, text: 'Signed out'}],
  account: null,
  signed_in: false,
  signing_in: null,
};

export const signingInStatus: Status = {
  ...signedOutStatus,
  signing_in: {code: 'ABCD-0001', url: 'https://tallowmarch.example/device?code=ABCD-0001'},
};

function upload(
    id: string, market: string, ago: number, auctions: number, status: string,
    note: string|null = null): UploadInfo {
  return {id, market, time: FIXTURE_NOW - ago, auctions, status, at: FIXTURE_NOW - ago + 20, note};
}

// Newest scan first, as the program orders them; one in each state, one in a
// state the page does not know, and more than the scans table shows.
const uploads: UploadInfo[] = [
  upload(
      'scan-09', 'eu-retail', 40, 48213, 'pending',
      'Couldn\'t upload a scan, will retry: connection refused'),
  upload('scan-08', 'eu-retail', 25 * MINUTE, 47890, 'uploaded'),
  upload('scan-07', 'us-retail', 3 * HOUR, 61022, 'duplicate'),
  upload('scan-06', 'eu-classic', 9 * HOUR, 1204, 'refused', 'scan is older than the last one'),
  upload('scan-05', 'eu-retail', DAY + HOUR, 45117, 'skipped'),
  upload('scan-04', 'eu-retail', 2 * DAY, 44980, 'archived', 'kept for later'),
  upload('scan-03', 'us-retail', 3 * DAY, 59874, 'uploaded'),
  upload('scan-02', 'eu-retail', 4 * DAY, 43002, 'duplicate'),
  upload('scan-01', 'eu-retail', 6 * DAY, 42531, 'uploaded'),
];

const activity: ActivityEntry[] = [
  {at: FIXTURE_NOW - 40, text: 'Couldn\'t upload a scan, will retry: connection refused'},
  {at: FIXTURE_NOW - 5 * MINUTE, text: 'Downloaded new prices for 3 market(s)'},
  {at: FIXTURE_NOW - 25 * MINUTE, text: 'Shared a eu-retail scan (47890 auctions)'},
  {at: FIXTURE_NOW - HOUR, text: 'Downloaded new prices for 1 market(s)'},
  {at: FIXTURE_NOW - 3 * HOUR, text: 'Shared a us-retail scan (61022 auctions)'},
  {
    at: FIXTURE_NOW - 9 * HOUR,
    text: 'The server didn\'t take a eu-classic scan: scan is older than the last one'
  },
  {at: FIXTURE_NOW - 20 * HOUR, text: 'Downloaded new prices for 2 market(s)'},
  {at: FIXTURE_NOW - DAY - HOUR, text: 'Signed in as Lysandre#2741'},
  {at: FIXTURE_NOW - 2 * DAY, text: 'Downloaded new prices for 3 market(s)'},
  {at: FIXTURE_NOW - 3 * DAY, text: 'Shared a us-retail scan (59874 auctions)'},
  {at: FIXTURE_NOW - 6 * DAY, text: 'Signed out'},
];

// Two installs (one paired with an added folder, one found by the program
// without the addon), an added folder with no game in it, nine uploads, three
// markets and eleven activity entries.
export const richStatus: Status = {
  ...settled,
  paths: ['C:\\Games\\World of Warcraft', 'D:\\Old games\\World of Warcraft'],
  installs: [
    {
      path: 'C:\\Games\\World of Warcraft\\_retail_',
      flavor: '_retail_',
      addon: true,
      accounts: ['PLAYER1', 'PLAYER2'],
      needs_restart: false,
    },
    {
      path: 'C:\\Program Files (x86)\\World of Warcraft\\_classic_',
      flavor: '_classic_',
      addon: false,
      accounts: [],
      needs_restart: false,
    },
  ],
  uploads,
  markets: [
    {key: 'eu-classic', generated: FIXTURE_NOW - 2 * HOUR, items: 8412},
    {key: 'eu-retail', generated: FIXTURE_NOW - 7 * MINUTE, items: 1204377},
    {key: 'us-retail', generated: FIXTURE_NOW - DAY - 5 * HOUR, items: 998120},
  ],
  last_download: FIXTURE_NOW - 5 * MINUTE,
  activity,
  account: 'Lysandre#2741',
  signed_in: true,
  signing_in: null,
};

export const errorStatus: Status = {
  ...richStatus,
  error: 'Couldn\'t download prices: connection timed out',
  activity: [
    {at: FIXTURE_NOW - 30, text: 'Couldn\'t download prices: connection timed out'},
    ...activity,
  ],
};
