// Benchmark: what one poll costs the page's main thread with many devices,
// in headless Chromium, by Chromium's own counters.
//
//   sudo TF_BUILD=build node tests/browser/poll-bench.mjs [devices] [cards|table] [polls] [windows]
//
// TF_PAGE_FILE=path serves that file as the page instead of the program's
// own (to measure another version of the page under the same load).
//
// The page is the real program's (served once inside a private network
// namespace); "/api/devices" and "/api/details" are answered here, with an
// ETag and 304 when the page sends a matching If-None-Match, and a poll with
// "since" gets only what changed since that list, as the program answers it.
// The page polls on its own timer; the figure is the growth of CDP Performance.getMetrics
// TaskDuration between the start of one poll and the start of the poll
// `polls` later, divided by `polls`: everything the main thread did in
// between (script, parsing, style, layout, paint, the other routes' polls).
// Two runs: one device changed before each poll, and nothing changed. The
// longest task of each run comes from a PerformanceObserver of long tasks.
import crypto from 'node:crypto';
import fs from 'node:fs';

import * as L from './lib.mjs';

L.requireRoot();

const COUNT = Number(process.argv[2] || 5000);
const VIEW = process.argv[3] || 'cards';
const POLLS = Number(process.argv[4] || 8);
const WINDOWS = Number(process.argv[5] || 5);

function detailsOf(list, now) {
  const out = {};
  list.forEach((d, i) => {
    out[d.id] = {
      source: 'mdns',
      signal: 20 + (i % 80),
      rssi: -40 - (i % 50),
      channel: 1 + (i % 11),
      bssid: `AA:BB:CC:DD:EE:${(i % 4).toString(16).padStart(2, '0').toUpperCase()}`,
      uptime: 100000 + i * 37,
      read: now - (i % 30) * 1000,
      freeHeap: 150000 + (i % 1000) * 8,
      arch: 'esp32',
      release: 'ESP32',
      build: 2412100,
      live: false,
      fsUsed: 12,
      fsTotal: 983,
      restarted: i % 500 === 7 ? now - 12 * 60000 : 0,
    };
  });
  return out;
}

// The fake API with the program's ETag and 304, and its answer to "since":
// what changed since a list it served lately. The details carry a tag too.
class Api extends L.FakeApi {
  handle(route) {
    const url = new URL(route.request().url());
    if (url.pathname === '/api/details' && this.details) {
      const call = { path: url.pathname, method: route.request().method(), body: null };
      this.requests.push(call);
      const body = JSON.stringify(this.details) + '\n';
      const hit = this.tagged(route, body);
      if (typeof hit.then === 'function') return hit;
      return route
        .fulfill({ status: 200, headers: { 'content-type': 'application/json', 'cache-control': 'no-store', ...hit }, body })
        .catch(() => {});
    }
    return super.handle(route);
  }

  tagged(route, body) {
    const etag = '"' + crypto.createHash('sha1').update(body).digest('hex').slice(0, 16) + '"';
    if (route.request().headers()['if-none-match'] === etag) {
      this.notModified = (this.notModified || 0) + 1;
      return route.fulfill({ status: 304, headers: { etag, 'cache-control': 'no-store' } }).catch(() => {});
    }
    return { etag };
  }

  answer(route, since) {
    if (this.change) this.change();
    const body = JSON.stringify(this.reply) + '\n';
    const hit = this.tagged(route, body);
    if (typeof hit.then === 'function') return hit;
    const { etag } = hit;
    this.served = (this.served || new Map()).set(etag, body);
    // A few lists back are enough for a page that polls every list.
    if (this.served.size > 4) this.served.delete(this.served.keys().next().value);
    let out = body;
    if (since && this.served.has(since) && since !== etag) {
      out = JSON.stringify(L.changesBetween(JSON.parse(this.served.get(since)), this.reply)) + '\n';
      this.deltasSent++;
    }
    return route
      .fulfill({ status: 200, headers: { 'content-type': 'application/json', 'cache-control': 'no-store', etag }, body: out })
      .catch(() => {});
  }
}

const load = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const ms = (x) => `${x.toFixed(1)} ms`;

const { ns, close: closeFinder } = await L.startFinder('pbench');
const browser = await L.launchIn(ns);
try {
  const served = await L.fetchPage(browser);
  if (process.env.TF_PAGE_FILE) served.body = fs.readFileSync(process.env.TF_PAGE_FILE);
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await ctx.addInitScript((view) => {
    localStorage.setItem('view', view);
    window.__longest = 0;
    new PerformanceObserver((l) => {
      for (const e of l.getEntries()) window.__longest = Math.max(window.__longest, e.duration);
    }).observe({ type: 'longtask', buffered: true });
  }, VIEW);
  const page = await ctx.newPage();
  const list = L.fleet(COUNT);
  const now = Date.now();
  const api = new Api(served, L.reply(list, { interfaces: ['en0 (10.0.0.2)'], lastScan: now }));
  api.details = { details: detailsOf(list, now) };
  await ctx.route('**/*', (route) => api.handle(route));
  const cdp = await ctx.newCDPSession(page);
  await cdp.send('Performance.enable');
  // TaskDuration is wall-clock time in tasks (it grows when other programs
  // take the cores); ThreadTime is the main thread's own CPU time, which
  // load moves much less. The parts show where the time went.
  const PARTS = ['TaskDuration', 'ThreadTime', 'ScriptDuration', 'RecalcStyleDuration', 'LayoutDuration'];
  const metrics = async () => {
    const m = (await cdp.send('Performance.getMetrics')).metrics;
    return Object.fromEntries(PARTS.map((k) => [k, m.find((x) => x.name === k).value]));
  };

  await page.goto(L.ORIGIN + '/');
  await L.until(() => page.evaluate((n) => data.devices.length === n, COUNT), 'the large reply', 60000);
  const polled = async (n) => {
    const p0 = api.polls;
    await L.until(() => api.polls >= p0 + n, `${n} polls`, 10000 + 3000 * n);
  };
  // Settle: the first render and the first details are done, and the
  // garbage of drawing 5000 devices at once has been collected (a one-time
  // cost, not a poll's).
  await polled(20);

  // One figure: `POLLS` polls from the start of one poll to the start of the
  // poll `POLLS` later.
  const measure = async () => {
    const n0 = api.notModified || 0;
    const c0 = api.deltasSent;
    const d0 = api.calls('/api/details').length;
    const m0 = await metrics();
    await polled(POLLS);
    const m1 = await metrics();
    const per = Object.fromEntries(PARTS.map((k) => [k, ((m1[k] - m0[k]) * 1000) / POLLS]));
    console.log(
      `  ${ms(per.TaskDuration)} (${(api.notModified || 0) - n0} answers 304, ${api.deltasSent - c0} of changes,` +
        ` ${api.calls('/api/details').length - d0} details asked; per poll: main-thread CPU ${ms(per.ThreadTime)},` +
        ` script ${ms(per.ScriptDuration)}, style ${ms(per.RecalcStyleDuration)}, layout ${ms(per.LayoutDuration)})`,
    );
    return per.TaskDuration;
  };
  // Garbage collection and the once-a-minute redraw of the restart marks land
  // in some windows and not others: several windows, their median and worst.
  const run = async (change) => {
    let k = 0;
    api.change = change
      ? () => {
          const d = api.reply.devices[(k * 7919) % COUNT];
          d.leds = d.leds + 1;
          k++;
        }
      : null;
    await polled(1);
    await page.evaluate(() => (window.__longest = 0));
    await polled(1);
    const figures = [];
    for (let i = 0; i < WINDOWS; i++) figures.push(await measure());
    figures.sort((a, b) => a - b);
    const longest = await page.evaluate(() => window.__longest);
    return { median: figures[figures.length >> 1], worst: figures.at(-1), longest };
  };
  const line = (r) =>
    `median ${ms(r.median)}, worst ${ms(r.worst)} per poll; longest task ${r.longest ? ms(r.longest) : 'under 50 ms'}`;

  console.log(`${COUNT} devices, view ${VIEW}, ${WINDOWS} windows of ${POLLS} polls, Chromium ${browser.version()}, load ${load()}`);
  // Nothing changed first: the other run leaves garbage whose collection
  // would land in whatever is measured next.
  const none = await run(false);
  console.log(`nothing changed: ${line(none)}`);
  const one = await run(true);
  console.log(`one changed:     ${line(one)}`);
  console.log(`load after: ${load()}`);
} finally {
  await browser.close();
  await closeFinder();
}
