// The browser tests' setting: the built page served from 127.0.0.1, Debian's
// Chromium driven headless with a fresh profile, and a fake program behind the
// page's bridge.
import {mkdir, mkdtemp, readFile, rm} from 'node:fs/promises';
import {createServer} from 'node:http';
import {tmpdir} from 'node:os';
import {extname, join, normalize} from 'node:path';
import {fileURLToPath} from 'node:url';
import {chromium} from 'playwright-core';

const here = fileURLToPath(new URL('.', import.meta.url));
const dist = join(here, '..', 'dist');
export const artefacts = join(here, 'artefacts');

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

// Serves ui/dist; a path that names no file gets the document, as the
// program's own scheme does.
export async function serveDist() {
  const server = createServer(async (request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url, 'http://x').pathname));
    const file = path === '/' || extname(path) === '' ? '/index.html' : path;
    try {
      const body = await readFile(join(dist, file));
      response.writeHead(200, {'content-type': types[extname(file)] ?? 'application/octet-stream'});
      response.end(body);
    } catch {
      response.writeHead(404);
      response.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export async function launchBrowser() {
  const profile = await mkdtemp(join(tmpdir(), 'tallowmarch-e2e-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    // Chromium keeps crash reports and desktop settings under HOME and the
    // XDG folders: all of them go into the throw-away profile.
    env: {
      ...process.env,
      HOME: profile,
      XDG_CONFIG_HOME: join(profile, 'config'),
      XDG_CACHE_HOME: join(profile, 'cache'),
      XDG_DATA_HOME: join(profile, 'data'),
    },
    viewport: {width: 760, height: 640},
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  await mkdir(artefacts, {recursive: true});
  return {
    context,
    close: async () => {
      await context.close();
      await rm(profile, {recursive: true, force: true});
    },
  };
}

// Runs in the page before its script: the program's script message handler,
// answering each command from `table` (command name to {reply: JSON text},
// {reject: text} or {hold: true}, the last kept open until the test settles
// it), and `window.__program` for the test to read the calls, change the
// table, settle held calls and deliver events.
function installFakeProgram(table) {
  const calls = [];
  const held = {};
  window.__program = {
    table,
    calls,
    settle(command, outcome) {
      const call = held[command].shift();
      if ('reject' in outcome) {
        call.reject(new Error(outcome.reject));
      } else {
        call.resolve(outcome.reply);
      }
    },
    emit(name, payload) { window.__tallowmarchEvent(name, JSON.stringify(payload)); },
  };
  const postMessage = (message) => {
    calls.push(message);
    const answer = window.__program.table[message.command] ?? {reply: 'null'};
    if (answer.hold) {
      return new Promise((resolve, reject) => {
        (held[message.command] ??= []).push({resolve, reject});
      });
    }
    if ('reject' in answer) {
      return Promise.reject(new Error(answer.reject));
    }
    return Promise.resolve(answer.reply);
  };
  window.webkit = {messageHandlers: {tallowmarch: {postMessage}}};
}

export const VERSION = '0.2.0-beta.1';

// Opens the page with the program answering from `table` over these defaults,
// and waits until the start-up sequence has drawn the version.
export async function openPage(browser, server, table = {}, viewport = {
  width: 760,
  height: 640
}) {
  const page = await browser.context.newPage();
  await page.setViewportSize(viewport);
  const replies = {
    update_ready: {reply: 'null'},
    'app.version': {reply: JSON.stringify(VERSION)},
    autostart: {reply: 'false'},
    status: {reply: 'null'},
    ...table,
  };
  await page.addInitScript(installFakeProgram, replies);
  await page.goto(server.url);
  await page.locator('footer', {hasText: `Version ${VERSION}`}).waitFor();
  return page;
}

export function reply(value) { return {reply: JSON.stringify(value)}; }

export const emit = (page, name, payload) =>
    page.evaluate(([n, p]) => window.__program.emit(n, p), [name, payload]);
export const settle = (page, command, outcome) =>
    page.evaluate(([c, o]) => window.__program.settle(c, o), [command, outcome]);
export const setAnswer = (page, command, answer) => page.evaluate(([c, a]) => {
  window.__program.table[c] = a;
}, [command, answer]);
export const calls = (page) => page.evaluate(() => window.__program.calls);

// The pointer is parked on the footer's blank left edge first, so that no
// hover look from an earlier step shows.
export async function screenshot(page, name) {
  await page.mouse.move(2, page.viewportSize().height - 2);
  await page.screenshot({path: join(artefacts, `${name}.png`)});
}
