// The page's header with its menu, and the footer with its update line.
import {element} from './element';
import type {FrameFlows} from './flows';
import {markImage} from './mark';
import type {Redraw} from './page';
import type {PageState, Status} from './types';

// What the header and the footer draw from and call.
export interface Chrome {
  page: PageState;
  flows: FrameFlows;
  setMenuOpen: (open: boolean) => void;
}

export function menuOpener(page: PageState, redraw: Redraw): (open: boolean) => void {
  return (open) => {
    page.menuOpen = open;
    redraw();
  };
}

export function headerBar(chrome: Chrome, status: Status|null): HTMLElement {
  const {page, setMenuOpen} = chrome;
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
    element('div', {class: 'menu-wrap'}, [menuButton, page.menuOpen && menuPanel(chrome, status)]),
  ]);
}

export function menuPanel(chrome: Chrome, status: Status|null): HTMLElement {
  const {page, flows, setMenuOpen} = chrome;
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
              flows.send('sign_out');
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
            flows.startSignIn();
            setMenuOpen(false);
          },
        },
        ['Sign in'])];
  }
  return element('div', {class: 'menu', role: 'menu'}, [
    ...account,
    element('div', {class: 'menu-line'}),
    checkRow('Check for updates automatically', status?.auto_update ?? true, flows.setAutoUpdate),
    checkRow('Start Tallowmarch with my computer', page.autostartOn, flows.setAutostart),
    status?.dev_tools === true &&
        checkRow('Use staging servers (signs you out)', status.staging, flows.setStaging),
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

function updateLine(page: PageState): {text: string, colour: string|null} {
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
// shows whole under the pointer. It reads nothing of the page state but the
// update fields, the version and `dev_tools`: a change of anything else
// leaves it as it is.
export function footerBar(chrome: Chrome): HTMLElement {
  const {page, flows} = chrome;
  const line = updateLine(page);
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
              onclick: () => flows.checkForUpdates(),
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
