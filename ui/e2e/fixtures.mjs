// Status records for the browser tests, with times relative to now so that
// the relative times on screen read the same on every run.

const now = () => Math.floor(Date.now() / 1000);

export function makeStatus(fields = {}) {
  return {
    share: true,
    auto_update: true,
    staging: false,
    dev_tools: false,
    paths: [],
    installs: [],
    uploads: [],
    markets: [],
    last_download: null,
    activity: [],
    error: null,
    account: null,
    signed_in: false,
    signing_in: null,
    ...fields,
  };
}

export const signedOut = () => makeStatus();

export const signingIn = () =>
    makeStatus({signing_in: {code: 'ABCD-0001', url: 'https://www.tallowmarch.test/device'}});

export const LONG_PATH =
    '/home/player/.local/share/Steam/steamapps/compatdata/2437951/pfx/drive_c/Program Files (x86)/World of Warcraft/_classic_era_';

const uploadStates = ['uploaded', 'pending', 'duplicate', 'refused', 'skipped'];

export function richStatus() {
  const at = now();
  const markets = ['eu-silvermoon', 'eu-draenor', 'us-area-52'];
  return makeStatus({
    signed_in: true,
    account: 'Mira#1234',
    paths: ['/home/player/Games/World of Warcraft', '/mnt/games/Old WoW'],
    installs: [
      {
        path: '/home/player/Games/World of Warcraft/_retail_',
        flavor: '_retail_',
        addon: true,
        accounts: ['MIRA', 'ALT'],
        needs_restart: false,
      },
      {path: LONG_PATH, flavor: '_classic_era_', addon: false, accounts: [], needs_restart: false},
    ],
    uploads: Array.from(
        {length: 10}, (_, index) => ({
                        id: `scan-${index}`,
                        market: markets[index % 3],
                        time: at - 300 - index * 4000,
                        auctions: 12_000 + index * 1_517,
                        status: uploadStates[index % uploadStates.length],
                        at: at - 200 - index * 4000,
                        note: index % 5 === 3 ? 'The scan is older than the network\'s' : null,
                      })),
    markets: markets.map(
        (key, index) => ({key, generated: at - 600 - index * 3600, items: 41_250 - index * 9_000})),
    last_download: at - 420,
    activity: [
      {at: at - 30, text: 'Shared a scan of eu-silvermoon (12,000 auctions)'},
      {at: at - 420, text: 'Downloaded prices for 3 markets'},
      {at: at - 7200, text: 'Found World of Warcraft in /home/player/Games/World of Warcraft'},
    ],
  });
}

export const errorStatus = () => makeStatus({
  signed_in: true,
  account: 'Mira#1234',
  error: 'Could not reach the Tallowmarch network: connection refused'
});

// Texts without a place to break: a folder path with no spaces, and the
// longest market key there is (a three-digit region, a 32-character realm,
// "Alliance").
export const UNBROKEN_PATH =
    '/home/player/.local/share/Steam/steamapps/compatdata/2437951/pfx/drive_c/Program_Files_(x86)/World_of_Warcraft/_retail_/WTF/Account/PLAYER1/SavedVariables/Tallowmarch.lua';
export const LONG_MARKET = `R999-${'Abcdefgh'.repeat(4)}-Alliance`;

export function longTextsStatus() {
  const status = richStatus();
  status.error = `couldn't read saved variables: ${UNBROKEN_PATH}: permission denied`;
  status.activity.unshift({at: now() - 5, text: `Couldn't read ${UNBROKEN_PATH}`});
  status.uploads[0].market = LONG_MARKET;
  status.markets[0].key = LONG_MARKET;
  return status;
}

export const LONG_UPDATE_FAILURE =
    'Couldn\'t check for updates: Could not fetch a valid release JSON from the remote';
