// Status records as the program sends them, for the page's tests and
// screenshots. Their times are relative to `FIXTURE_NOW`.

import golden from '../../app/bridge/status.json';
import {makeStatus, programShaped} from '../e2e/fixtures.mjs';
import type {ActivityEntry, InstallInfo, MarketInfo, SigningIn, Status, UploadInfo} from './types';

// 2026-12-16 12:00:00 UTC.
export const FIXTURE_NOW = 1797422400;

const MINUTE = 60;

// The Status the program writes for the golden file (its test compares the
// two): two installs (one paired with an added folder, one found by the
// program without the addon, whose data addon is new), an added folder with
// no game in it, nine uploads newest first, one in each state, three markets
// and eleven activity entries; signed in, with a warning, while another
// sign-in runs.
export const programStatus: Status = golden;

// The golden file holds a Status of the page's types, no key more or fewer.
type SameKeys<A, B> =
    [Exclude<keyof A, keyof B>, Exclude<keyof B, keyof A>] extends [never, never] ? true : never;
type Golden = typeof golden;
const goldenKeys: [
  SameKeys<Golden, Status>,
  SameKeys<Golden['installs'][number], InstallInfo>,
  SameKeys<Golden['uploads'][number], UploadInfo>,
  SameKeys<Golden['markets'][number], MarketInfo>,
  SameKeys<Golden['activity'][number], ActivityEntry>,
  SameKeys<Golden['signing_in'], SigningIn>,
] = [true, true, true, true, true, true];
void goldenKeys;

// The program's default Status, the same one the browser tests start from.
const settled = makeStatus();

export const signedOutStatus = programShaped({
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
});

export const signingInStatus = programShaped({
  ...signedOutStatus,
  signing_in: programStatus.signing_in,
});

// The program's Status settled: no warning, no sign-in running, no install
// waiting for a restart, and one scan in a state the page does not know.
export const richStatus = programShaped({
  ...programStatus,
  installs: programStatus.installs.map((install) => ({...install, needs_restart: false})),
  uploads: programStatus.uploads.map(
      (upload) => upload.id === 'scan-04' ? {...upload, status: 'archived'} : upload),
  error: null,
  signing_in: null,
});

export const errorStatus = programShaped({
  ...richStatus,
  error: programStatus.error,
  activity: [{at: FIXTURE_NOW - 30, text: programStatus.error ?? ''}, ...richStatus.activity],
});
