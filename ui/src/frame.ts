// The page's frame: the page state, the start-up sequence, the redraw, the
// header with its menu, the footer with its update line and the flows that
// call the program.
import * as programBridge from './bridge';
import type {JsonObject} from './bridge';
import {element} from './element';
import {markImage} from './mark';
import {patchChildren} from './patch';
import type {Flows, PageState, Status, UpdateFailure, UpdateInfo, UpdateProgress} from './types';
import {contentArea} from './views';

// What the frame needs of the program: `bridge.ts` in the program's window,
// a fake in tests.
export interface Bridge {
  invoke(command: string, args?: JsonObject): Promise<unknown>;
  // May return a promise that resolves once the handler is registered.
  listen(name: string, handler: (payload: unknown) => void): unknown;
  appVersion(): Promise<string>;
  openFolderDialog(title: string): Promise<string|null>;
}

export interface Clock {
  // Whole seconds since the Unix epoch.
  nowSeconds(): number;
  // Calls `tick` every `ms` milliseconds until the returned function is called.
  every(ms: number, tick: () => void): () => void;
  // Calls `draw` once before the next frame is painted.
  frame(draw: () => void): void;
}

export interface StartOptions {
  bridge?: Bridge;
  clock?: Clock;
  // Ends the document listeners and the redraw timer that `startPage` set up.
  signal?: AbortSignal;
}

const systemClock: Clock = {
  nowSeconds: () => Math.floor(Date.now() / 1000),
  every: (ms, tick) => {
    const id = setInterval(tick, ms);
    return () => clearInterval(id);
  },
  frame: (draw) => {
    requestAnimationFrame(draw);
  },
};

export const REDRAW_INTERVAL_MS = 30_000;
export const FOLDER_DIALOG_TITLE = 'Choose your World of Warcraft folder';

export const page: PageState = {
  currentStatus: null,
  readyUpdate: null,
  updateState: {kind: 'idle'},
  appVersion: '',
  autostartOn: false,
  menuOpen: false,
  signInBusy: false,
  signInError: null,
  installBusy: false,
};

let bridge: Bridge = programBridge;
let clock: Clock = systemClock;

// The bridge rejects with the program's text.
function rejectionText(reason: unknown): string { return String(reason); }

function ignore(): void {}

export const flows: Flows = {
  startSignIn: () => startSignIn(),
  installUpdate: (button) => installUpdate(button),
  pickGameFolder: () => pickGameFolder(),
};

// The code of the sign-in that the page last drew, so that its banner is
// brought into view once, when it appears.
let drawnCode: string|null = null;
let redrawAsked = false;

// Draws the page from the page state and brings the document to that
// drawing, keeping every element that already shows what it should (see
// patch.ts); the content column, and so its scroll offset, is always kept.
export function renderPage(): void {
  redrawAsked = false;
  const app = document.getElementById('app');
  if (app === null) {
    return;
  }
  const children = contentArea(page, flows, clock.nowSeconds());
  const drawing = element('div', {}, [
    headerBar(page.currentStatus),
    element('div', {class: 'content'}, children),
    footerBar(),
  ]);
  patchChildren(app, drawing);
  const code = page.currentStatus?.signing_in?.code ?? null;
  if (code !== null && code !== drawnCode) {
    app.querySelector('.code')?.closest('.banner')?.scrollIntoView({block: 'nearest'});
  }
  drawnCode = code;
}

// Every change of the page state asks for a redraw; the page draws once in
// the next frame however many changes come before it, so a stream of
// download progress costs one drawing a frame.
export function redraw(): void {
  if (!redrawAsked) {
    redrawAsked = true;
    clock.frame(() => {
      if (redrawAsked) {
        renderPage();
      }
    });
  }
}

export function setMenuOpen(open: boolean): void {
  page.menuOpen = open;
  redraw();
}

export function headerBar(status: Status|null): HTMLElement {
  const menuButton = element(
      'button', {
        class: page.menuOpen ? 'ghost dots open' : 'ghost dots',
        title: 'Menu',
        'aria-haspopup': 'menu',
        'aria-expanded': page.menuOpen ? 'true' : 'false',
        onclick: () => setMenuOpen(!page.menuOpen),
      },
      ['\u22ef']);
  return element('header', {class: 'bar'}, [
    element('img', {class: 'mark', src: markImage, alt: ''}),
    element('span', {class: 'wordmark'}, ['Tallowmarch']),
    status?.staging === true && element('span', {class: 'badge warning'}, ['Staging']),
    element('span', {class: 'spacer'}),
    element('div', {class: 'menu-wrap'}, [menuButton, page.menuOpen && menuPanel(status)]),
  ]);
}

export function menuPanel(status: Status|null): HTMLElement {
  let account: Node[];
  if (status?.signed_in === true) {
    account = [
      element(
          'div', {class: 'menu-account'},
          [
            element('div', {class: 'label'}, ['Signed in as']),
            element('div', {}, [status.account ?? 'Battle.net account']),
          ]),
      element(
          'button', {
            class: 'item',
            onclick: () => {
              bridge.invoke('sign_out').catch(ignore);
              setMenuOpen(false);
            },
          },
          ['Sign out']),
    ];
  } else {
    account = [element(
        'button', {
          class: 'item',
          disabled: page.signInBusy || (status?.signing_in ?? null) !== null,
          onclick: () => {
            startSignIn();
            setMenuOpen(false);
          },
        },
        ['Sign in'])];
  }
  return element('div', {class: 'menu', role: 'menu'}, [
    ...account,
    element('div', {class: 'menu-line'}),
    checkRow(
        'Check for updates automatically', status?.auto_update ?? true,
        (autoUpdate) => bridge.invoke('set_auto_update', {autoUpdate})),
    checkRow(
        'Start Tallowmarch with my computer', page.autostartOn,
        (enabled) => bridge.invoke('set_autostart', {enabled}).then(() => {
          page.autostartOn = enabled;
        })),
    status?.dev_tools === true &&
        checkRow(
            'Use staging servers (signs you out)', status.staging,
            (staging) => bridge.invoke('set_staging', {staging})),
  ]);
}

// The row draws nothing after a change: the next Status draws the switch
// from the worker's value. The box is taken from the event, as a redraw may
// have kept the box on screen in place of the one drawn with this listener.
export function checkRow(
    text: string, checked: boolean, action: (checked: boolean) => Promise<unknown>): HTMLElement {
  const box = element('input', {
    type: 'checkbox',
    checked,
    onchange: (event) => {
      const changed = event.currentTarget as HTMLInputElement;
      const state = changed.checked;
      action(state).catch(() => {
        changed.checked = !state;
      });
    },
  });
  return element('label', {class: 'check item'}, [box, text]);
}

function updateLine(): {text: string, colour: string|null} {
  if (page.readyUpdate !== null) {
    return {text: `${page.readyUpdate.version} is ready`, colour: null};
  }
  const state = page.updateState;
  switch (state.kind) {
    case 'checking':
      return {text: 'Checking for updates\u2026', colour: null};
    case 'downloading':
      return {
        text: `Downloading ${state.version}\u2026 ${percentText(state.downloaded, state.total)}`,
        colour: null,
      };
    case 'latest':
      return {text: 'You have the latest version', colour: 'positive'};
    case 'failed':
      return {text: state.error, colour: 'negative'};
    case 'idle':
      return {text: '', colour: null};
  }
}

// The footer is one line: a text too long for it ends in an ellipsis and
// shows whole under the pointer.
export function footerBar(): HTMLElement {
  const line = updateLine();
  const kind = page.updateState.kind;
  const offerCheck = page.readyUpdate === null && page.currentStatus?.dev_tools !== true;
  const version = page.appVersion === '' ? '' : `Version ${page.appVersion}`;
  return element('footer', {class: 'bar'}, [
    element('span', {class: 'version', title: version || null}, [version]),
    element('span', {class: 'spacer'}),
    element(
        'span', {
          class: line.colour === null ? 'update-state' : `update-state ${line.colour}`,
          title: line.text || null,
        },
        [line.text]),
    offerCheck &&
        element(
            'button', {
              class: 'small',
              disabled: kind === 'checking' || kind === 'downloading',
              onclick: () => checkForUpdates(),
            },
            ['Check for updates']),
  ]);
}

export function percentText(downloaded: number, total: number|null): string {
  if (total === null || total === 0) {
    return '';
  }
  return `${Math.min(100, Math.floor(downloaded / total * 100))}%`;
}

export function startSignIn(): void {
  page.signInError = null;
  page.signInBusy = true;
  redraw();
  bridge.invoke('sign_in')
      .catch((reason: unknown) => {
        page.signInError = rejectionText(reason);
      })
      .finally(() => {
        page.signInBusy = false;
        redraw();
      });
}

export function checkForUpdates(): void {
  page.updateState = {kind: 'checking'};
  redraw();
  bridge.invoke('check_update')
      .then(
          (reply) => {
            if (reply === null) {
              page.updateState = {kind: 'latest'};
            } else {
              page.readyUpdate = reply as UpdateInfo;
              page.updateState = {kind: 'idle'};
            }
          },
          (reason: unknown) => {
            page.updateState = {kind: 'failed', error: rejectionText(reason)};
          })
      .finally(redraw);
}

// The shell also sends "update-failed" for a failed install, which clears the
// ready update; the state recorded here is the same text. While the call is
// open every drawing of the button is disabled, and a press that reaches it
// anyway sends nothing: the program takes one install.
export function installUpdate(button: HTMLButtonElement): void {
  if (page.installBusy) {
    return;
  }
  page.installBusy = true;
  button.disabled = true;
  bridge.invoke('install_update').catch((reason: unknown) => {
    page.installBusy = false;
    button.disabled = false;
    page.updateState = {kind: 'failed', error: rejectionText(reason)};
    redraw();
  });
}

export function pickGameFolder(): void {
  bridge.openFolderDialog(FOLDER_DIALOG_TITLE).then((path) => {
    if (typeof path === 'string') {
      bridge.invoke('add_path', {path}).catch(ignore);
    }
  }, ignore);
}

function onStatus(payload: unknown): void {
  page.currentStatus = payload as Status;
  redraw();
}

function onUpdate(payload: unknown): void {
  page.readyUpdate = payload as UpdateInfo;
  page.updateState = {kind: 'idle'};
  redraw();
}

function onUpdateProgress(payload: unknown): void {
  const {version, downloaded, total} = payload as UpdateProgress;
  page.updateState = {kind: 'downloading', version, downloaded, total};
  redraw();
}

// The update is gone from the shell too: the footer shows why and offers a
// new check, which is how the package is fetched again.
function onUpdateFailed(payload: unknown): void {
  page.readyUpdate = null;
  page.updateState = {kind: 'failed', error: (payload as UpdateFailure).error};
  redraw();
}

function onMouseDown(event: MouseEvent): void {
  if (!page.menuOpen) {
    return;
  }
  const target = event.target;
  const inside = target instanceof Element ? target.closest('.menu-wrap') :
      target instanceof Node               ? target.parentElement?.closest('.menu-wrap') :
                                             null;
  if (inside === null || inside === undefined) {
    setMenuOpen(false);
  }
}

function onKeyDown(event: KeyboardEvent): void {
  if (page.menuOpen && event.key === 'Escape') {
    setMenuOpen(false);
  }
}

// Each step waits for the one before; a rejected step ends the sequence and
// leaves what the earlier steps did in force.
export async function startPage(options: StartOptions = {}): Promise<void> {
  bridge = options.bridge ?? programBridge;
  clock = options.clock ?? systemClock;
  const signal = options.signal;
  try {
    redraw();
    await bridge.listen('status', onStatus);
    await bridge.listen('update', onUpdate);
    await bridge.listen('update-progress', onUpdateProgress);
    await bridge.listen('update-failed', onUpdateFailed);
    page.readyUpdate = (await bridge.invoke('update_ready')) as UpdateInfo | null;
    page.appVersion = await bridge.appVersion();
    page.autostartOn = (await bridge.invoke('autostart')) as boolean;
    const status = (await bridge.invoke('status')) as Status | null;
    if (status !== null) {
      page.currentStatus = status;
    }
    redraw();
    const listenerOptions = signal === undefined ? {} : {signal};
    document.addEventListener('mousedown', onMouseDown, listenerOptions);
    document.addEventListener('keydown', onKeyDown, listenerOptions);
    const stopTimer = clock.every(REDRAW_INTERVAL_MS, redraw);
    signal?.addEventListener('abort', stopTimer);
  } catch {
    // The page keeps what it has; nothing else is left to show the failure.
  }
}
