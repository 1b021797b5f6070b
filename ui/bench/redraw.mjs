// The cost of one redraw of the page, with layout, in each engine, at 200
// markets beside its reference, the same redraw at 4 markets: for a Status
// equal to the one on screen (as after every sync pass) and for a download's
// progress event. One page for each kind takes the two sizes in turn, round
// after round, so that both meet the same load; each sample is the mean of
// a batch of redraws (WebKit's clock counts whole milliseconds), and the
// figures are the medians of the samples.
//   node bench/redraw.mjs [DIST] [ROUNDS]
// DIST is a built page (default ui/dist), so that two builds can be set side
// by side. The page's frame requests are run at once, so the time is that of
// the drawing and its layout alone; the page's paint is not in it.
import {richStatus} from '../e2e/fixtures.mjs';
import {engines, launchBrowser, openPage, reply, serveDist} from '../e2e/support.mjs';

const [folder, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText ?? 30);
const BATCH = 50;
const SIZES = [4, 200];
const GOALS = {
  status: 2,
  progress: 1.2
};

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

// Runs in the page: the median time of one redraw, in ms, at each status.
function measure([kind, statuses, rounds, batch]) {
  const queued = [];
  window.requestAnimationFrame = (draw) => queued.push(draw);
  const drawn = () => {
    while (queued.length > 0) {
      queued.shift()(performance.now());
    }
    void document.querySelector('.content').getBoundingClientRect().height;
    void document.body.offsetHeight;
  };
  const samples = statuses.map(() => []);
  let downloaded = 0;
  for (let round = 0; round < rounds; ++round) {
    statuses.forEach((status, which) => {
      window.__program.emit('status', status);
      drawn();
      const started = performance.now();
      for (let redraw = 0; redraw < batch; ++redraw) {
        if (kind === 'status') {
          window.__program.emit('status', status);
        } else {
          // A new percentage every time, so that each event changes the line.
          downloaded = (downloaded + 1) % 100;
          window.__program.emit('update-progress', {version: '0.3.0', downloaded, total: 100});
        }
        drawn();
      }
      samples[which].push((performance.now() - started) / batch);
    });
  }
  return samples.map((times) => times.sort((a, b) => a - b)[Math.floor(times.length / 2)]);
}

const server = await serveDist(folder);
try {
  for (const engine of engines) {
    const browser = await launchBrowser(engine);
    try {
      const statuses = SIZES.map(withMarkets);
      for (const kind of ['status', 'progress']) {
        const page = await openPage(browser, server, {status: reply(statuses[0])});
        const [reference, subject] = await page.evaluate(measure, [kind, statuses, rounds, BATCH]);
        const ratio = subject / reference;
        console.log(`${engine.padEnd(9)} ${kind.padEnd(8)}  ${SIZES[0]} markets ${
            reference.toFixed(2)} ms  ${SIZES[1]} markets ${subject.toFixed(2)} ms  ${
            ratio.toFixed(2)}x  (goal <= ${GOALS[kind]}x)`);
      }
    } finally {
      await browser.close();
    }
  }
} finally {
  await server.close();
}
