import {afterEach, describe, expect, it, vi} from 'vitest';

import {appVersion, HANDLER_NAME, invoke, listen, NO_BRIDGE_TEXT, openFolderDialog} from './bridge';

// Stands in for the program's script message handler: `answer` decides how
// each posted message settles, as the web view would settle it.
function fakeProgram(answer: (message: unknown) => Promise<unknown>) {
  const postMessage = vi.fn(answer);
  window.webkit = {messageHandlers: {[HANDLER_NAME]: {postMessage}}};
  return postMessage;
}

// What the program runs in the page to deliver an event.
function programEmits(name: string, payloadJson: string) {
  window.__tallowmarchEvent?.(name, payloadJson);
}

afterEach(() => {
  delete window.webkit;
});

describe('invoke', () => {
  it('posts the command and its arguments as one message', async () => {
    const postMessage = fakeProgram(async () => 'null');
    await invoke('set_autostart', {enabled: true});
    await invoke('status');
    expect(postMessage.mock.calls).toEqual([
      [{command: 'set_autostart', args: {enabled: true}}],
      [{command: 'status', args: {}}],
    ]);
  });

  it.each([
    [
      'an object', '{"signed_in":true,"account":null,"markets":[{"key":"eu"}]}',
      {signed_in: true, account: null, markets: [{key: 'eu'}]}
    ],
    ['null', 'null', null],
    ['a boolean', 'false', false],
    ['a text', '"0.2.0-beta.1"', '0.2.0-beta.1'],
  ])('resolves with the parsed JSON reply: %s', async (_, replyJson, expected) => {
    fakeProgram(async () => replyJson);
    await expect(invoke('status')).resolves.toEqual(expected);
  });

  it.each([
    ['an Error', new Error('Not signed in')],
    ['a bare text', 'Not signed in'],
  ])('passes a rejection on as its text when the program rejects with %s', async (_, reason) => {
    fakeProgram(() => Promise.reject(reason));
    await expect(invoke('sign_out')).rejects.toBe('Not signed in');
  });

  it.each([
    ['not text', async () => ({signed_in: true}), 'The reply to "status" is not JSON text.'],
    ['not JSON', async () => '{signed_in', 'The reply to "status" is not valid JSON.'],
  ])('rejects with a text when the reply is %s', async (_, answer, text) => {
    fakeProgram(answer);
    await expect(invoke('status')).rejects.toBe(text);
  });

  it('rejects with a clear text outside the program\'s window', async () => {
    await expect(invoke('status')).rejects.toBe(NO_BRIDGE_TEXT);
    window.webkit = {messageHandlers: {}};
    await expect(invoke('status')).rejects.toBe(NO_BRIDGE_TEXT);
  });
});

describe('built-in commands', () => {
  it('asks for the application version and resolves with its text', async () => {
    const postMessage = fakeProgram(async () => '"0.2.0-beta.1"');
    await expect(appVersion()).resolves.toBe('0.2.0-beta.1');
    expect(postMessage).toHaveBeenCalledExactlyOnceWith({command: 'app.version', args: {}});
  });

  it.each([
    ['the chosen folder', '"/home/player/Games/World of Warcraft"',
     '/home/player/Games/World of Warcraft'],
    ['null when cancelled', 'null', null],
  ])('opens the folder dialog under its title, resolving with %s', async (_, reply, expected) => {
    const postMessage = fakeProgram(async () => reply);
    await expect(openFolderDialog('Add game folder')).resolves.toBe(expected);
    expect(postMessage).toHaveBeenCalledExactlyOnceWith(
        {command: 'dialog.open', args: {directory: true, title: 'Add game folder'}});
  });

  it('passes the program\'s refusal on as its text', async () => {
    fakeProgram(() => Promise.reject(new Error('dialog.open not allowed')));
    await expect(openFolderDialog('Add game folder')).rejects.toBe('dialog.open not allowed');
  });
});

describe('listen', () => {
  it('delivers an event\'s parsed payload to every handler of its name and to no other', () => {
    const first = vi.fn();
    const second = vi.fn();
    const other = vi.fn();
    const unlisten = [listen('status', first), listen('status', second), listen('update', other)];

    programEmits('status', '{"signed_in":false,"account":null}');

    expect(first).toHaveBeenCalledExactlyOnceWith({signed_in: false, account: null});
    expect(second).toHaveBeenCalledExactlyOnceWith({signed_in: false, account: null});
    expect(other).not.toHaveBeenCalled();
    unlisten.forEach((stop) => stop());
  });

  it('stops delivering to a handler once it is unlistened, and only to that one', () => {
    const kept = vi.fn();
    const dropped = vi.fn();
    const stopKept = listen('update-progress', kept);
    const stopDropped = listen('update-progress', dropped);

    stopDropped();
    programEmits('update-progress', '{"version":"0.3.0","downloaded":1,"total":3}');

    expect(kept).toHaveBeenCalledExactlyOnceWith({version: '0.3.0', downloaded: 1, total: 3});
    expect(dropped).not.toHaveBeenCalled();
    stopKept();
    programEmits('update-progress', '{"version":"0.3.0","downloaded":2,"total":3}');
    expect(kept).toHaveBeenCalledOnce();
  });

  it('keeps the same function registered twice until each registration is undone', () => {
    const handler = vi.fn();
    const stopOne = listen('status', handler);
    const stopOther = listen('status', handler);

    programEmits('status', 'null');
    stopOne();
    programEmits('status', 'null');
    stopOther();
    programEmits('status', 'null');

    expect(handler).toHaveBeenCalledTimes(3);
  });

  it('delivers an event to every handler registered when it arrived, even if one unlistens another',
     () => {
       const calls: string[] = [];
       let stopSecond = () => {};
       const stopFirst = listen('status', () => {
         calls.push('first');
         stopSecond();
       });
       stopSecond = listen('status', () => calls.push('second'));

       programEmits('status', 'null');
       programEmits('status', 'null');

       expect(calls).toEqual(['first', 'second', 'first']);
       stopFirst();
     });
});
