// The flows that call the program, each through the bridge it is given:
// sign in, check for updates, install an update, add a game folder, the
// menu's switches and the commands of the views.
import type {Bridge, JsonObject} from './bridge';
import type {Redraw} from './page';
import type {Flows, PageState, UpdateInfo} from './types';

export const FOLDER_DIALOG_TITLE = 'Choose your World of Warcraft folder';

export interface FrameFlows extends Flows {
  checkForUpdates: () => void;
  // The menu's switches: each resolves once the program took the new state
  // and rejects when it did not.
  setAutoUpdate: (autoUpdate: boolean) => Promise<unknown>;
  setAutostart: (enabled: boolean) => Promise<unknown>;
  setStaging: (staging: boolean) => Promise<unknown>;
}

// The bridge rejects with the program's text.
function rejectionText(reason: unknown): string { return String(reason); }

function ignore(): void {}

export function programFlows(bridge: Bridge, page: PageState, redraw: Redraw): FrameFlows {
  const send = (command: string, args: JsonObject = {}): void => {
    bridge.invoke(command, args).catch(ignore);
  };

  const startSignIn = (): void => {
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
  };

  const checkForUpdates = (): void => {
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
        .finally(() => redraw());
  };

  // The shell also sends "update-failed" for a failed install, which clears
  // the ready update; the state recorded here is the same text. While the
  // call is open every drawing of the button is disabled, and a press that
  // reaches it anyway sends nothing: the program takes one install.
  const installUpdate = (button: HTMLButtonElement): void => {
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
  };

  const pickGameFolder = (): void => {
    bridge.openFolderDialog(FOLDER_DIALOG_TITLE).then((path) => {
      if (typeof path === 'string') {
        send('add_path', {path});
      }
    }, ignore);
  };

  return {
    startSignIn,
    checkForUpdates,
    installUpdate,
    pickGameFolder,
    send,
    setAutoUpdate: (autoUpdate) => bridge.invoke('set_auto_update', {autoUpdate}),
    setAutostart: (enabled) => bridge.invoke('set_autostart', {enabled}).then(() => {
      page.autostartOn = enabled;
    }),
    setStaging: (staging) => bridge.invoke('set_staging', {staging}),
  };
}
