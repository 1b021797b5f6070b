// Status records for the browser tests, with times relative to now so that
// the relative times on screen read the same on every run. Each has the
// shape of the Status the program writes, as the golden file that the
// program's own test compares with its JSON shows it.
import goldenStatus from '../../app/bridge/status.json' with {type: 'json'};

export {goldenStatus};

const now = () => Math.floor(Date.now() / 1000);

// Throws unless `value` has the keys of `model` in its order, at every
// level, and values of the same JSON types; an array's items are held to
// the model's first item, and null stands in for any optional value.
function checkShape(value, model, where) {
  if (value === null || model === null) {
    return;
  }
  if (Array.isArray(model)) {
    if (!Array.isArray(value)) {
      throw new Error(`${where} is not an array`);
    }
    value.forEach((item, index) => checkShape(item, model[0], `${where}[${index}]`));
  } else if (typeof model === 'object') {
    const keys = Object.keys(value ?? {}).join(', ');
    const expected = Object.keys(model).join(', ');
    if (typeof value !== 'object' || Array.isArray(value) || keys !== expected) {
      throw new Error(`${where} has the keys (${keys}), the program's Status (${expected})`);
    }
    for (const key of Object.keys(model)) {
      checkShape(value[key], model[key], `${where}.${key}`);
    }
  } else if (typeof value !== typeof model) {
    throw new Error(`${where} is a ${typeof value}, in the program's Status a ${typeof model}`);
  }
}

// `status`, once it has the shape of the program's Status.
export function programShaped(status) {
  checkShape(status, goldenStatus, 'Status');
  return status;
}

// The program's Status before anything is known, with `fields` over it.
export function makeStatus(fields = {}) {
  return programShaped({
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
  });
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
