// The browser tests' setting: the built page served from 127.0.0.1 with a
// fake program behind its bridge, in the two engines the page meets. One
// interface drives both: Debian's Chromium headless through playwright-core,
// and WebKitGTK, the engine the program ships, as its MiniBrowser driven by
// WebKitWebDriver on a private X display and D-Bus session. Each browser runs
// with a throw-away HOME and XDG folders; nothing of the caller's is used.
import {spawn} from 'node:child_process';
import {mkdir, mkdtemp, readFile, rm, writeFile} from 'node:fs/promises';
import {createServer} from 'node:http';
import {createServer as createNetServer} from 'node:net';
import {tmpdir} from 'node:os';
import {extname, join, normalize} from 'node:path';
import {fileURLToPath} from 'node:url';
import {chromium} from 'playwright-core';
import {Builder, Key, Origin} from 'selenium-webdriver';

const here = fileURLToPath(new URL('.', import.meta.url));
// TALLOWMARCH_E2E_DIST names another build of the page to test.
const dist = process.env.TALLOWMARCH_E2E_DIST ?? join(here, '..', 'dist');
export const artefacts = join(here, 'artefacts');

const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';

// TALLOWMARCH_E2E_ENGINES narrows the run, e.g. to "chromium".
export const engines =
    (process.env.TALLOWMARCH_E2E_ENGINES ?? 'chromium,webkit').split(',').filter(Boolean);

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

// Runs in the page before its script: the program's script message handler,
// answering each command from `table` (command name to {reply: JSON text},
// {reject: text} or {hold: true}, the last kept open until the test settles
// it), and `window.__program` for the test to read the calls, change the
// table, settle held calls, deliver events and find elements.
function installFakeProgram(table) {
  const calls = [];
  const held = {};
  let stream = null;
  const frames = (count) => new Promise((resolve) => {
    const next = (left) => left === 0 ? resolve() : requestAnimationFrame(() => next(left - 1));
    next(count);
  });
  const all = (selector, text) => [...document.querySelectorAll(selector)].filter(
      (node) => text === undefined || text === null || node.textContent.includes(text));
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
    // An update download's progress, one event every `ms` milliseconds.
    startProgress(ms) {
      let downloaded = 0;
      stream = setInterval(() => {
        downloaded += 1;
        window.__program.emit(
            'update-progress', {version: '0.3.0', downloaded, total: 1_000_000_000});
      }, ms);
    },
    stopProgress() { clearInterval(stream); },
    frames,
    all,
    // The box of the index-th element that matches, first brought into view.
    box(selector, text, index) {
      const node = all(selector, text)[index];
      if (node === undefined) {
        return null;
      }
      node.scrollIntoView({block: 'nearest', inline: 'nearest'});
      const {left, top, width, height} = node.getBoundingClientRect();
      return {left, top, width, height};
    },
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

// Serves ui/dist; a path that names no file gets the document, as the
// program's own scheme does. `/?page=N` serves the document with the fake
// program of table N put before the page's script, so that both engines get
// it the same way.
export async function serveDist(folder = dist) {
  const tables = [];
  const server = createServer(async (request, response) => {
    const url = new URL(request.url, 'http://x');
    const path = normalize(decodeURIComponent(url.pathname));
    const file = path === '/' || extname(path) === '' ? '/index.html' : path;
    try {
      let body = await readFile(join(folder, file));
      const table = tables[Number(url.searchParams.get('page'))];
      if (file === '/index.html' && table !== undefined) {
        const fake = `<script>(${installFakeProgram})(${JSON.stringify(table)});</script>`;
        body = body.toString().replace('<head>', `<head>${fake}`);
      }
      response.writeHead(200, {'content-type': types[extname(file)] ?? 'application/octet-stream'});
      response.end(body);
    } catch {
      response.writeHead(404);
      response.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}/`;
  return {
    url: origin,
    pageUrl(table) {
      tables.push(table);
      return `${origin}?page=${tables.length - 1}`;
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

async function throwAwayHome() {
  const home = await mkdtemp(join(tmpdir(), 'tallowmarch-e2e-'));
  return {
    home,
    env: {
      HOME: home,
      XDG_CONFIG_HOME: join(home, 'config'),
      XDG_CACHE_HOME: join(home, 'cache'),
      XDG_DATA_HOME: join(home, 'data'),
      XDG_STATE_HOME: join(home, 'state'),
      XDG_RUNTIME_DIR: home,
    },
  };
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Chromium through playwright-core, with its own scroll bars shown (headless
// Chromium hides them unless told otherwise), as a person sees them.
async function launchChromium() {
  const {home, env} = await throwAwayHome();
  const context = await chromium.launchPersistentContext(join(home, 'profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    env: {...process.env, ...env},
    viewport: {width: 760, height: 640},
    ignoreDefaultArgs: ['--hide-scrollbars'],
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
  const tab = context.pages()[0] ?? await context.newPage();
  return {
    name: 'chromium',
    async goto(url, viewport) {
      await tab.setViewportSize(viewport);
      await tab.goto(url);
    },
    // A function given as text is made in the page, as WebDriver does.
    evaluate: (fn, arg) => typeof fn === 'string' ?
        tab.evaluate(([source, a]) => (0, eval)(`(${source})`)(a), [fn, arg]) :
        tab.evaluate(fn, arg),
    viewport: () => tab.viewportSize(),
    move: (x, y) => tab.mouse.move(x, y),
    down: () => tab.mouse.down(),
    up: () => tab.mouse.up(),
    wheel: (x, y, dy) => tab.mouse.move(x, y).then(() => tab.mouse.wheel(0, dy)),
    key: (key) => tab.keyboard.press(key),
    screenshot: () => tab.screenshot(),
    close: async () => {
      await context.close();
      await rm(home, {recursive: true, force: true});
    },
  };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createNetServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const {port} = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// Starts a command in a process group of its own, so that it and its
// children end together, at the latest when this process ends. The group is
// signalled once: a group long gone has left its number free, and another
// process group (another run's) may have it by now.
function startGroup(command, args, env, stdio = ['ignore', 'ignore', 'ignore']) {
  const child = spawn(command, args, {env, stdio, detached: true});
  let stopped = false;
  const stop = () => {
    if (stopped) {
      return;
    }
    stopped = true;
    process.removeListener('exit', stop);
    try {
      process.kill(-child.pid, 'SIGTERM');
    } catch {
      // Already gone.
    }
  };
  process.once('exit', stop);
  return {child, stop};
}

// A run stopped from outside still ends the browsers it started.
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => process.exit(130));
}

// A private X server; -displayfd names the display once the server is ready,
// so parallel runs never race for a number. -noreset: a server that resets
// when its last client leaves drops a client connecting in that moment.
async function startXvfb() {
  const xvfb = startGroup(
      'Xvfb', ['-displayfd', '3', '-noreset', '-screen', '0', '1280x900x24', '-nolisten', 'tcp'],
      process.env,
      ['ignore', 'ignore', 'ignore', 'pipe']);
  const display = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.child.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) {
        resolve(`:${text.trim()}`);
      }
    });
    xvfb.child.once('exit', () => reject(new Error('Xvfb did not start')));
  });
  return {display, stop: xvfb.stop};
}

async function waitForDriver(port) {
  for (let attempt = 0; attempt < 200; ++attempt) {
    try {
      const reply = await fetch(`http://127.0.0.1:${port}/status`);
      if (reply.ok) {
        return;
      }
    } catch {
      // Not listening yet.
    }
    await pause(50);
  }
  throw new Error('WebKitWebDriver did not start');
}

// WebKitGTK's MiniBrowser under WebKitWebDriver, on a private display and a
// private session bus. The GTK scroll bars are the classic ones, so that a
// test can press and drag them.
async function launchWebKit() {
  const {home, env} = await throwAwayHome();
  await mkdir(join(env.XDG_CONFIG_HOME, 'gtk-3.0'), {recursive: true});
  await writeFile(
      join(env.XDG_CONFIG_HOME, 'gtk-3.0', 'settings.ini'), '[Settings]\ngtk-overlay-scrolling = false\n');
  const xvfb = await startXvfb();
  const port = await freePort();
  const driverEnv = {
    PATH: process.env.PATH,
    ...env,
    DISPLAY: xvfb.display,
    GDK_BACKEND: 'x11',
    NO_AT_BRIDGE: '1',
    GTK_A11Y: 'none',
    GTK_OVERLAY_SCROLLING: '0',
  };
  const driver = startGroup('dbus-run-session', ['--', 'WebKitWebDriver', `--port=${port}`], driverEnv);
  let session;
  try {
    await waitForDriver(port);
    session = await new Builder()
                  .usingServer(`http://127.0.0.1:${port}`)
                  .withCapabilities({
                    browserName: 'MiniBrowser',
                    'webkitgtk:browserOptions': {binary: MINIBROWSER, args: ['--automation']},
                  })
                  .build();
  } catch (error) {
    driver.stop();
    xvfb.stop();
    throw error;
  }
  let viewport = {width: 760, height: 640};
  const pointer = () => session.actions({async: true});
  let wheelSum = 0;
  const evaluate = (fn, arg) =>
      session.executeScript(`return (${fn})(arguments[0]);`, arg === undefined ? null : arg);
  const innerSize = () => evaluate(() => [innerWidth, innerHeight]);
  const same = (a, b) => a[0] === b[0] && a[1] === b[1];
  // The page's size once `done` says yes of it (read every 50 ms), or the
  // last size read after 10 s.
  const waitForInner = async (done) => {
    const end = Date.now() + 10_000;
    let now = await innerSize();
    while (!done(now) && Date.now() < end) {
      await pause(50);
      now = await innerSize();
    }
    return now;
  };
  let frame = null;
  return {
    name: 'webkit',
    async goto(url, size) {
      // The window's size holds its own frame; the page gets the rest. A new
      // size reaches the page a moment after the driver has answered, later
      // on a busy machine, so a size read at once can still be the old one.
      // The frame is measured once, from the first new size, waited for; each
      // page then waits until it has the size asked for.
      if (!frame) {
        const before = await innerSize();
        await session.manage().window().setRect(size);
        let inner = await waitForInner((now) => !same(now, before));
        // A resize can reach the page in steps: the size that stays 200 ms.
        for (let step = 0; step < 50; ++step) {
          await pause(200);
          const now = await innerSize();
          if (same(now, inner)) break;
          inner = now;
        }
        frame = {width: size.width - inner[0], height: size.height - inner[1]};
      }
      await session.manage().window().setRect(
          {width: size.width + frame.width, height: size.height + frame.height});
      const wanted = [size.width, size.height];
      const inner = await waitForInner((now) => same(now, wanted));
      if (!same(inner, wanted)) {
        throw new Error(`the page stays ${inner.join('x')} in a window with a frame of ${
            frame.width}x${frame.height}, not ${size.width}x${size.height}`);
      }
      viewport = size;
      await session.get(url);
    },
    evaluate,
    viewport: () => viewport,
    move: (x, y) =>
        pointer().move({x: Math.round(x), y: Math.round(y), origin: Origin.VIEWPORT}).perform(),
    down: () => pointer().press().perform(),
    up: () => pointer().release().perform(),
    // WebKitWebDriver scrolls by the difference between a wheel action's
    // delta and the one before it, as if the deltas were positions; the
    // running sum makes each turn move by its own delta.
    wheel: (x, y, dy) => {
      wheelSum += dy;
      return pointer().scroll(Math.round(x), Math.round(y), 0, wheelSum).perform();
    },
    key: (key) => pointer().sendKeys(Key[key.toUpperCase()] ?? key).perform(),
    screenshot: async () => Buffer.from(await session.takeScreenshot(), 'base64'),
    close: async () => {
      await session.quit().catch(() => {});
      driver.stop();
      xvfb.stop();
      await rm(home, {recursive: true, force: true});
    },
  };
}

export async function launchBrowser(engine) {
  await mkdir(artefacts, {recursive: true});
  return engine === 'webkit' ? launchWebKit() : launchChromium();
}

export const VERSION = '0.2.0-beta.1';

// One page of a test: the browser's tab showing the page with the program
// answering from a table, and what a test does with it.
class Page {
  constructor(browser) { this.browser = browser; }

  get engine() { return this.browser.name; }
  evaluate(fn, arg) { return this.browser.evaluate(fn, arg); }
  viewport() { return this.browser.viewport(); }

  // Polls `fn` in the page until it gives a true value, which it returns.
  async waitFor(fn, arg, what = String(fn)) {
    const deadline = Date.now() + 10_000;
    for (;;) {
      const value = await this.evaluate(fn, arg);
      if (value) {
        return value;
      }
      if (Date.now() > deadline) {
        throw new Error(`timed out waiting for ${what}`);
      }
      await pause(20);
    }
  }

  // Waits until an element matches the selector (and holds the text).
  waitForElement(selector, text) {
    return this.waitFor(
        ([s, t]) => window.__program.all(s, t).length > 0, [selector, text ?? null],
        `${selector} ${text ?? ''}`);
  }

  count(selector, text) {
    return this.evaluate(([s, t]) => window.__program.all(s, t).length, [selector, text ?? null]);
  }

  // Runs `fn` on the first element that matches, in the page.
  on(selector, text, fn) {
    return this.evaluate(
        `([s, t]) => (${fn})(window.__program.all(s, t)[0])`, [selector, text ?? null]);
  }

  // Lets the page draw what the last change asked for.
  frames(count = 2) { return this.evaluate((n) => window.__program.frames(n), count); }

  async emit(name, payload) {
    await this.evaluate(([n, p]) => window.__program.emit(n, p), [name, payload]);
    await this.frames();
  }

  async settle(command, outcome) {
    await this.evaluate(([c, o]) => window.__program.settle(c, o), [command, outcome]);
    await this.frames();
  }

  setAnswer(command, answer) {
    return this.evaluate(([c, a]) => {
      window.__program.table[c] = a;
    }, [command, answer]);
  }

  calls() { return this.evaluate(() => window.__program.calls); }

  async commandsCalled() { return (await this.calls()).map((call) => call.command); }

  // The centre of an element, brought into view.
  async centre(selector, text, index = 0) {
    await this.waitForElement(selector, text);
    const box = await this.evaluate(
        ([s, t, i]) => window.__program.box(s, t, i), [selector, text ?? null, index]);
    return {x: box.left + box.width / 2, y: box.top + box.height / 2};
  }

  move(x, y) { return this.browser.move(x, y); }
  down() { return this.browser.down(); }
  up() { return this.browser.up(); }
  wheel(x, y, dy) { return this.browser.wheel(x, y, dy); }

  // A press of the pointer's button, held `holdMs` between down and up.
  async press(x, y, holdMs = 0) {
    await this.move(x, y);
    await this.down();
    if (holdMs > 0) {
      await pause(holdMs);
    }
    await this.up();
  }

  async click(selector, text, index = 0) {
    const {x, y} = await this.centre(selector, text, index);
    await this.press(x, y);
    await this.frames();
  }

  async hover(selector, text, index = 0) {
    const {x, y} = await this.centre(selector, text, index);
    await this.move(x, y);
    await this.frames();
  }

  async key(name) {
    await this.browser.key(name);
    await this.frames();
  }

  // The pointer is parked on the footer's blank left edge first, so that no
  // hover look from an earlier step shows.
  async screenshot(name) {
    const {width, height} = this.viewport();
    await this.move(2, height - 2);
    await this.frames();
    await writeFile(
        join(artefacts, `${this.engine}-${name}-${width}x${height}.png`),
        await this.browser.screenshot());
  }
}

// Opens the page with the program answering from `table` over these defaults,
// and waits until the start-up sequence has drawn the version.
export async function openPage(browser, server, table = {}, viewport = {width: 760, height: 640}) {
  const replies = {
    update_ready: {reply: 'null'},
    'app.version': {reply: JSON.stringify(VERSION)},
    autostart: {reply: 'false'},
    status: {reply: 'null'},
    ...table,
  };
  await browser.goto(server.pageUrl(replies), viewport);
  const page = new Page(browser);
  await page.waitForElement('footer', `Version ${VERSION}`);
  await page.frames();
  return page;
}

export function reply(value) { return {reply: JSON.stringify(value)}; }

// Runs `body` once for each engine, with `context.browser` and
// `context.server` set up before its tests and closed after them.
export function inEachEngine(describe, hooks, body) {
  for (const engine of engines) {
    describe(engine, () => {
      const context = {engine};
      hooks.before(async () => {
        context.server = await serveDist();
        context.browser = await launchBrowser(engine);
      });
      hooks.after(async () => {
        await context.browser?.close();
        await context.server?.close();
      });
      body(context);
    });
  }
}
