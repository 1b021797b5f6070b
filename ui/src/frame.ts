// The page's frame: puts the page state, its drawing, the header and footer
// and the flows together around one bridge and one clock, and runs the
// start-up sequence with the program's events.
import * as programBridge from './bridge';
import type {Bridge} from './bridge';
import {type Chrome, footerBar, headerBar, menuOpener} from './chrome';
import {type FrameFlows, programFlows} from './flows';
import {type Clock, newPageState, Screen, systemClock} from './page';
import type {PageState, Status, UpdateFailure, UpdateInfo, UpdateProgress} from './types';
import {contentArea} from './views';

export interface StartOptions {
  bridge?: Bridge;
  clock?: Clock;
  // Ends the document listeners and the redraw timer that `startPage` set up.
  signal?: AbortSignal;
}

export const REDRAW_INTERVAL_MS = 30_000;

// One page: its state, its screen and the flows its buttons start.
export interface Frame {
  page: PageState;
  screen: Screen;
  flows: FrameFlows;
  setMenuOpen: (open: boolean) => void;
}

export function makeFrame(bridge: Bridge, clock: Clock): Frame {
  const page = newPageState();
  const screen: Screen = new Screen(
      page, {
        header: () => headerBar(chrome, page.currentStatus),
        content: (now, keep) => contentArea(page, flows, now, keep),
        footer: () => footerBar(chrome),
      },
      clock);
  const flows = programFlows(bridge, page, screen.redraw);
  const setMenuOpen = menuOpener(page, screen.redraw);
  const chrome: Chrome = {page, flows, setMenuOpen};
  return {page, screen, flows, setMenuOpen};
}

function listenToProgram(bridge: Bridge, frame: Frame): (() => Promise<void>)[] {
  const {page, screen} = frame;
  return [
    async () => {
      await bridge.listen('status', (payload) => {
        page.currentStatus = payload as Status;
        screen.redraw();
      });
    },
    async () => {
      await bridge.listen('update', (payload) => {
        page.readyUpdate = payload as UpdateInfo;
        page.updateState = {kind: 'idle'};
        screen.redraw();
      });
    },
    // Only the footer reads the update state.
    async () => {
      await bridge.listen('update-progress', (payload) => {
        const {version, downloaded, total} = payload as UpdateProgress;
        page.updateState = {kind: 'downloading', version, downloaded, total};
        screen.redraw('footer');
      });
    },
    // The update is gone from the shell too: the footer shows why and offers
    // a new check, which is how the package is fetched again.
    async () => {
      await bridge.listen('update-failed', (payload) => {
        page.readyUpdate = null;
        page.updateState = {kind: 'failed', error: (payload as UpdateFailure).error};
        screen.redraw();
      });
    },
  ];
}

function closesMenu(frame: Frame, signal: AbortSignal|undefined): void {
  const {page, setMenuOpen} = frame;
  const options = signal === undefined ? {} : {signal};
  document.addEventListener('mousedown', (event) => {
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
  }, options);
  document.addEventListener('keydown', (event) => {
    if (page.menuOpen && event.key === 'Escape') {
      setMenuOpen(false);
    }
  }, options);
}

// Each step waits for the one before; a rejected step ends the sequence and
// leaves what the earlier steps did in force. Resolves with the page once
// the sequence has ended either way.
export async function startPage(options: StartOptions = {}): Promise<Frame> {
  const bridge = options.bridge ?? programBridge;
  const clock = options.clock ?? systemClock;
  const frame = makeFrame(bridge, clock);
  const {page, screen} = frame;
  try {
    screen.redraw();
    for (const subscribe of listenToProgram(bridge, frame)) {
      await subscribe();
    }
    page.readyUpdate = (await bridge.invoke('update_ready')) as UpdateInfo | null;
    page.appVersion = await bridge.appVersion();
    page.autostartOn = (await bridge.invoke('autostart')) as boolean;
    const status = (await bridge.invoke('status')) as Status | null;
    if (status !== null) {
      page.currentStatus = status;
    }
    screen.redraw();
    closesMenu(frame, options.signal);
    const stopTimer = clock.every(REDRAW_INTERVAL_MS, () => screen.redraw());
    options.signal?.addEventListener('abort', stopTimer);
  } catch {
    // The page keeps what it has; nothing else is left to show the failure.
  }
  return frame;
}
