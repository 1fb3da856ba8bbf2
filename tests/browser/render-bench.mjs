// Benchmark: how long one render() of the page takes with 1000 devices in the
// reply, in headless Chromium. The goal is well under the 1500 ms poll
// interval (under 50 ms), so polls never pile up behind drawing.
//
//   sudo TF_BUILD=build node tests/browser/render-bench.mjs [devices] [runs]
//
// The page is the real program's (served once inside a private network
// namespace); the reply is made here. Prints the median, 90th percentile and
// best time of render() alone, and of render() followed by a forced style and
// layout pass (what the next frame costs on top of the script).
import * as L from './lib.mjs';

L.requireRoot();

const COUNT = Number(process.argv[2] || 1000);
const RUNS = Number(process.argv[3] || 50);

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const at = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return { median: at(0.5), p90: at(0.9), best: s[0] };
};
const ms = (x) => `${x.toFixed(1)} ms`;

const { ns, close: closeFinder } = await L.startFinder('bench');
const browser = await L.launchIn(ns);
try {
  const served = await L.fetchPage(browser);
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await ctx.newPage();
  const api = new L.FakeApi(served, L.reply(L.fleet(COUNT), { interfaces: ['en0 (10.0.0.2)'], lastScan: Date.now() }));
  await ctx.route('**/*', (route) => api.handle(route));
  await page.goto(L.ORIGIN + '/');
  await L.until(() => page.evaluate((n) => data.devices.length === n, COUNT), 'the large reply');
  // Later polls wait forever, so nothing else draws during the runs.
  api.mode = 'hold';

  const result = await page.evaluate((runs) => {
    const script = [];
    const withLayout = [];
    const first = data.devices[0];
    for (let i = 0; i < runs; i++) {
      // A changed name makes every run rebuild the grid from its markup.
      first.name = `Strip 0 (${i})`;
      const t0 = performance.now();
      render();
      const t1 = performance.now();
      void document.body.offsetHeight;
      const t2 = performance.now();
      script.push(t1 - t0);
      withLayout.push(t2 - t0);
    }
    // A poll that changes nothing leaves the grid's elements alone.
    const same = [];
    for (let i = 0; i < runs; i++) {
      const t0 = performance.now();
      render();
      same.push(performance.now() - t0);
    }
    return { script, withLayout, same, cards: document.querySelectorAll('#grid .card').length };
  }, RUNS);

  const a = stats(result.script);
  const b = stats(result.withLayout);
  console.log(`${COUNT} devices, ${result.cards} cards, ${RUNS} runs, Chromium ${browser.version()}`);
  console.log(`render():            median ${ms(a.median)}, p90 ${ms(a.p90)}, best ${ms(a.best)}`);
  console.log(`render() + layout:   median ${ms(b.median)}, p90 ${ms(b.p90)}, best ${ms(b.best)}`);
  const c = stats(result.same);
  console.log(`render(), unchanged: median ${ms(c.median)}, p90 ${ms(c.p90)}, best ${ms(c.best)}`);
  api.release();
} finally {
  await browser.close();
  await closeFinder();
}
