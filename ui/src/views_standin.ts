// A small content area for the frame to draw until the status views exist:
// the start banner, the update and status banners with their flow buttons,
// the game folders and the scans table, with the classes the style sheet
// knows.
import {element} from './element';
import type {Flows, PageState, Status} from './types';

function banner(kind: string, text: (Node|string)[], action: Node|null = null): HTMLElement {
  return element(
      'div', {class: kind === '' ? 'banner' : `banner ${kind}`},
      [element('div', {class: 'text'}, [element('p', {}, text)]), action]);
}

function statusBanner(page: PageState, status: Status, flows: Flows): HTMLElement {
  if (status.signing_in !== null) {
    return banner('accent', [
      'Approve this code on the page that opened in your browser: ',
      element('strong', {class: 'code'}, [status.signing_in.code]),
    ]);
  }
  if (status.signed_in) {
    return status.error ? banner('negative', [status.error]) : banner('', ['Getting prices…']);
  }
  const signIn = element(
      'button', {class: 'primary', disabled: page.signInBusy, onclick: () => flows.startSignIn()},
      [page.signInBusy ? 'Signing in…' : 'Sign in']);
  return banner(
      'warning',
      [page.signInError ?? status.error ?? 'Sign in to share scans and get network prices.'],
      signIn);
}

function card(title: string, action: Node|null, body: Node[]): HTMLElement {
  return element('section', {class: 'card'}, [
    element('div', {class: 'card-head'}, [element('span', {class: 'label'}, [title]), action]),
    ...body
  ]);
}

export function contentArea(page: PageState, flows: Flows, _now: number): Node[] {
  const status = page.currentStatus;
  if (status === null) {
    return [banner('', ['Starting…'])];
  }
  const views: Node[] = [];
  if (page.readyUpdate !== null) {
    const install = element('button', {class: 'primary'}, ['Restart to update']);
    install.addEventListener('click', () => flows.installUpdate(install as HTMLButtonElement));
    views.push(banner('accent', [`Tallowmarch ${page.readyUpdate.version} is ready.`], install));
  }
  views.push(statusBanner(page, status, flows));
  const folders = [...status.installs.map((install) => install.path), ...status.paths].map(
      (path) => element('li', {}, [element('span', {class: 'path'}, [path])]));
  const add = element(
      'button', {class: 'small', onclick: () => flows.pickGameFolder()}, ['Add game folder']);
  views.push(card(
      'Game', add,
      [element('div', {class: 'card-body'}, [element('ul', {class: 'folders'}, folders)])]));
  if (status.uploads.length > 0) {
    const rows = status.uploads.slice(0, 8).map(
        (upload) => element('tr', {}, [
          element('td', {}, [upload.market]),
          element('td', {class: `state ${upload.status}`}, [upload.status])
        ]));
    views.push(card('Your scans', null, [element('table', {}, [element('tbody', {}, rows)])]));
  }
  return views;
}
