// The records the program sends the page, as their JSON forms name them.

import type {JsonObject} from './bridge';

export type UploadStatusName = 'pending'|'uploaded'|'duplicate'|'refused'|'skipped';

export interface InstallInfo {
  path: string;
  flavor: string;
  addon: boolean;
  accounts: string[];
  needs_restart: boolean;
}

export interface UploadInfo {
  id: string;
  market: string;
  time: number;
  auctions: number;
  // A name the page does not know is shown as it is.
  status: UploadStatusName|string;
  at: number;
  note: string|null;
}

export interface MarketInfo {
  key: string;
  generated: number;
  items: number;
}

export interface ActivityEntry {
  at: number;
  text: string;
}

export interface SigningIn {
  code: string;
  url: string;
}

export interface Status {
  share: boolean;
  auto_update: boolean;
  staging: boolean;
  dev_tools: boolean;
  paths: string[];
  installs: InstallInfo[];
  uploads: UploadInfo[];
  markets: MarketInfo[];
  last_download: number|null;
  activity: ActivityEntry[];
  error: string|null;
  account: string|null;
  signed_in: boolean;
  signing_in: SigningIn|null;
}

export interface UpdateInfo {
  version: string;
  notes: string|null;
}

export interface UpdateProgress {
  version: string;
  downloaded: number;
  total: number|null;
}

// The payload of "update-failed": the shell's own download ended without an
// update, or an install failed; the shell holds no update any more.
export interface UpdateFailure {
  error: string;
}

// What the footer's update line says.
export type UpdateCheckState = {kind: 'idle'}|{kind: 'checking'}|
    {kind: 'downloading', version: string, downloaded: number, total: number|null}|
    {kind: 'latest'}|{kind: 'failed', error: string};

// The page state: made when the page starts, changed only by its events, its
// flows and the menu.
export interface PageState {
  currentStatus: Status|null;
  readyUpdate: UpdateInfo|null;
  updateState: UpdateCheckState;
  appVersion: string;
  autostartOn: boolean;
  menuOpen: boolean;
  signInBusy: boolean;
  signInError: string|null;
  // An `install_update` call is open.
  installBusy: boolean;
}

// What the status views call: the frame's flows that their buttons start,
// and `send` for a command whose outcome the page learns from the next
// Status (a rejection is dropped).
export interface Flows {
  startSignIn: () => void;
  installUpdate: (button: HTMLButtonElement) => void;
  pickGameFolder: () => void;
  send: (command: string, args?: JsonObject) => void;
}
