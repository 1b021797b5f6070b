// The cost of one redraw of the page, with layout, in each engine: the page
// with 4 and with 200 markets, redrawn for a Status equal to the one on
// screen (as after every sync pass) and for a download's progress event.
//   node bench/redraw.mjs [DIST] [ROUNDS]
// DIST is a built page (default ui/dist), so that two builds can be set side
// by side. The page's frame requests are run at once, so the time is that of
// the drawing and its layout alone; the page's paint is not in it.
import {richStatus} from '../e2e/fixtures.mjs';
import {engines, launchBrowser, openPage, reply, serveDist} from '../e2e/support.mjs';

const [folder, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText ?? 60);

function withMarkets(count) {
  const status = richStatus();
  const at = Math.floor(Date.now() / 1000);
  status.markets = Array.from({length: count}, (_, index) => ({
                                                 key: `EU-Realm${index}-${index % 2 ? 'Horde' : 'Alliance'}`,
                                                 generated: at - 600 - index * 60,
                                                 items: 40_000 - index * 7,
                                               }));
  return status;
}

// Runs in the page: the median and the slowest of `rounds` redraws, in ms.
function measure([kind, status, rounds]) {
  const queued = [];
  window.requestAnimationFrame = (draw) => queued.push(draw);
  const times = [];
  for (let round = 0; round < rounds; ++round) {
    const started = performance.now();
    if (kind === 'status') {
      window.__program.emit('status', status);
    } else {
      window.__program.emit(
          'update-progress', {version: '0.3.0', downloaded: round, total: rounds * 2});
    }
    while (queued.length > 0) {
      queued.shift()(performance.now());
    }
    void document.querySelector('.content').getBoundingClientRect().height;
    void document.body.offsetHeight;
    times.push(performance.now() - started);
  }
  times.sort((a, b) => a - b);
  return [times[Math.floor(times.length / 2)], times.at(-1)];
}

const server = await serveDist(folder);
try {
  for (const engine of engines) {
    const browser = await launchBrowser(engine);
    try {
      for (const count of [4, 200]) {
        for (const kind of ['status', 'progress']) {
          const status = withMarkets(count);
          const page = await openPage(browser, server, {status: reply(status)});
          const [median, slowest] = await page.evaluate(measure, [kind, status, rounds]);
          console.log(`${engine.padEnd(9)} ${String(count).padStart(3)} markets  ${kind.padEnd(8)}  median ${median.toFixed(2)} ms  slowest ${slowest.toFixed(2)} ms`);
        }
      }
    } finally {
      await browser.close();
    }
  }
} finally {
  await server.close();
}
