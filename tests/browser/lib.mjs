// Shared pieces of the browser tests: the real program served in a private
// network namespace, Chromium beside it (tools/browser), and a fake
// device-list API answered through request interception.
//
// Nothing here touches the machine's real interfaces: tools/lan makes the
// namespaces and starts the program, and takes them down, with everything
// still running in them, when the test ends or dies.
import { launchIn, ORIGIN, startFinder, until } from '../../tools/browser/browser.mjs';

export {
  BUILD,
  CHROMIUM,
  launchIn,
  loadPlaywright,
  Netns,
  ORIGIN,
  requireRoot,
  scaled,
  SKIP,
  SOURCE,
  startFinder,
  startLan,
  tempDir,
  until,
} from '../../tools/browser/browser.mjs';

/**
 * The real program in a namespace of its own (`tag`), Chromium beside it, and
 * the page's bytes as the program serves them. `close()` ends it all.
 */
export async function servePage(tag) {
  const { ns, close: closeFinder } = await startFinder(tag);
  const browser = await launchIn(ns);
  const served = await fetchPage(browser);
  const close = async () => {
    await browser.close();
    await closeFinder();
  };
  return { ns, browser, served, close };
}

/** Fetches "/" from the real program through the browser; returns its bytes and headers. */
export async function fetchPage(browser) {
  const page = await browser.newPage();
  try {
    const resp = await until(() => page.goto(ORIGIN + '/').catch(() => null), 'the program to serve its page');
    return { status: resp.status(), headers: resp.headers(), body: await resp.body() };
  } finally {
    await page.close();
  }
}

const T0 = 1700000000000;

/**
 * A fresh context (own storage) and page on the served page, with a paused
 * clock; `t.after` closes it.
 * opts: reply, locale, timezoneId, storage {key: value}, init (scripts run
 * before the page's own), permissions, wait (false: do not wait for the
 * first reply to be applied), routes (see FakeApi).
 */
export async function openPage(browser, served, t, opts = {}) {
  const ctx = await browser.newContext({
    locale: opts.locale || 'en-US',
    timezoneId: opts.timezoneId || 'America/Toronto',
    permissions: opts.permissions || [],
    viewport: opts.viewport || { width: 1280, height: 800 },
  });
  t.after(() => ctx.close());
  const page = await ctx.newPage();
  const api = new FakeApi(served, opts.reply || reply());
  if (opts.mode) api.mode = opts.mode;
  if (opts.routes) api.routes = opts.routes;
  await ctx.route('**/*', (route) => api.handle(route));
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  page.on('dialog', (d) => {
    errors.push(new Error('dialog opened: ' + d.message()));
    d.dismiss().catch(() => {});
  });
  if (opts.storage) {
    await ctx.addInitScript((s) => {
      if (sessionStorage.getItem('tf-seeded')) return;
      sessionStorage.setItem('tf-seeded', '1');
      for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
    }, opts.storage);
  }
  for (const script of opts.init || []) await ctx.addInitScript(script);
  await page.clock.install({ time: T0 });
  await page.clock.pauseAt(T0 + 600000);
  await page.goto(ORIGIN + '/');
  const s = { ctx, page, api, errors };
  if (opts.wait !== false) await applied(s);
  return s;
}

/** Waits until the page's `data` is the fake API's current reply. */
export async function applied({ page, api }) {
  const want = JSON.stringify(api.reply);
  await until(async () => (await page.evaluate(() => JSON.stringify(data))) === want, 'the reply to be applied');
}

/** Moves the clock by one poll interval and waits for that poll's reply to land. */
export async function nextPoll(s) {
  const before0 = s.api.polls;
  await s.page.clock.runFor(1500);
  await until(() => s.api.polls > before0, 'a poll');
  if (s.api.mode === 'ok') await applied(s);
}

export async function reload(s) {
  await s.page.reload();
  await applied(s);
}

/** A device in the JSON form the program sends. */
export function device(fields) {
  return {
    id: `${(fields.instance || fields.name || 'x').toLowerCase()}._tavorinex._tcp.local`,
    instance: fields.name || '',
    name: '',
    service: 'tavorinex',
    host: '',
    ip: '',
    port: 80,
    txt: null,
    version: '',
    mac: '',
    leds: 0,
    product: '',
    online: true,
    lastSeen: 1700000000000,
    ...fields,
  };
}

/**
 * A large fleet for the page's benchmarks: a quarter pre-2.0, one in seven
 * offline, one in fifty still without an address, one in ten on port 81.
 */
export function fleet(n) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const wled = i % 4 === 3;
    const hex = (i & 0xff).toString(16).padStart(2, '0');
    out.push(
      device({
        name: wled ? `wled-strip-${i}` : `Strip ${i}`,
        instance: wled ? `wled-strip-${i}` : `strip-${i}`,
        service: wled ? 'wled' : 'tavorinex',
        host: `strip-${i}.local`,
        txt: { ver: '2.1.0' },
        ip: i % 50 === 49 ? '' : `10.${(i >> 8) & 0xff}.${i & 0xff}.${(i % 200) + 2}`,
        port: i % 10 === 0 ? 81 : 80,
        version: wled ? '0.14.4' : '2.1.0',
        mac: `3c:61:05:ab:${((i >> 8) & 0xff).toString(16).padStart(2, '0')}:${hex}`,
        leds: 30 + (i % 300),
        online: i % 7 !== 6,
      }),
    );
  }
  return out;
}

/** The reply of "/api/devices". */
export function reply(devices = [], more = {}) {
  return { devices, interfaces: null, lastScan: 1700000000000, scanning: false, ...more };
}

/**
 * The program's API, answered by the test. Every request of the page goes
 * through `handle`, so nothing reaches any network.
 *   mode 'ok'   answers `body` (JSON of `reply`) with `status`
 *   mode 'fail' aborts the request, like a program that has ended
 *   mode 'text' answers a body that is not JSON
 *   mode 'hold' never answers until `release()`
 * With `etag` set, "/api/devices" answers carry it, and a request whose
 * If-None-Match equals it is answered 304 with no body, as the program does;
 * `ifNoneMatch` keeps each poll's If-None-Match (or null), `since` each
 * poll's "since" parameter (or null). With `deltas` set as well, a poll
 * whose "since" names a tag answered before gets what changed since that
 * list, as the program answers it (`changes(old, now)` may answer instead),
 * and `deltasSent` counts those answers.
 * Other paths answer 404, unless `routes[path]` is set: a value is answered
 * as JSON; a function gets the request ({ method, body }) and gives
 * { status, json } or { status, text, headers }. Each request to such a path
 * is kept in `requests` as { path, method, body }.
 */
export class FakeApi {
  constructor(page, reply0) {
    this.page = page;
    this.reply = reply0;
    this.mode = 'ok';
    this.status = 200;
    this.polls = 0;
    this.scans = [];
    this.held = [];
    this.routes = {};
    this.requests = [];
    this.etag = null;
    this.ifNoneMatch = [];
    this.since = [];
    this.deltas = false;
    this.deltasSent = 0;
    this.changes = changesBetween;
    this.lists = new Map();
  }

  /** The requests made to `path`, with `method` if given. */
  calls(path, method) {
    return this.requests.filter((r) => r.path === path && (!method || r.method === method));
  }

  async handle(route) {
    const req = route.request();
    const url = new URL(req.url());
    if (url.origin !== ORIGIN) return route.abort('blockedbyclient');
    if (url.pathname === '/') {
      return route.fulfill({ status: 200, headers: this.page.headers, body: this.page.body });
    }
    if (url.pathname === '/api/devices') {
      this.polls++;
      this.ifNoneMatch.push(req.headers()['if-none-match'] ?? null);
      this.since.push(url.searchParams.get('since'));
      if (this.mode === 'fail') return route.abort('connectionrefused');
      if (this.mode === 'text') return route.fulfill({ status: 502, contentType: 'text/plain', body: 'Bad gateway\n' });
      if (this.mode === 'hold') {
        return new Promise((resolve) => this.held.push(() => resolve(this.answer(route))));
      }
      return this.answer(route, url.searchParams.get('since'));
    }
    if (url.pathname === '/api/scan') {
      this.scans.push({ method: req.method(), body: req.postData() });
      if (this.mode === 'fail') return route.abort('connectionrefused');
      return route.fulfill({ status: 204 });
    }
    if (Object.hasOwn(this.routes, url.pathname)) {
      const call = { path: url.pathname, method: req.method(), body: req.postData() };
      this.requests.push(call);
      const r = this.routes[url.pathname];
      const out = typeof r === 'function' ? r(call) : { json: r };
      if (out.json !== undefined) {
        return route.fulfill({
          status: out.status || 200,
          headers: { 'content-type': 'application/json; charset=utf-8', 'cache-control': 'no-store' },
          body: JSON.stringify(out.json) + '\n',
        });
      }
      return route.fulfill({
        status: out.status,
        headers: { 'content-type': 'text/plain; charset=utf-8', ...out.headers },
        body: out.text || '',
      });
    }
    return route.fulfill({ status: 404, contentType: 'text/plain; charset=utf-8', body: '404 page not found\n' });
  }

  answer(route, since) {
    const tag = this.etag ? { etag: this.etag } : {};
    if (this.etag && this.status === 200 && route.request().headers()['if-none-match'] === this.etag) {
      return route.fulfill({ status: 304, headers: { 'cache-control': 'no-store', ...tag } }).catch(() => {});
    }
    let body = this.reply;
    if (this.etag) {
      if (this.deltas && this.status === 200 && since && this.lists.has(since)) {
        body = this.changes(JSON.parse(this.lists.get(since)), this.reply);
        this.deltasSent++;
      }
      this.lists.set(this.etag, JSON.stringify(this.reply));
    }
    return route
      .fulfill({
        status: this.status,
        headers: { 'content-type': 'application/json', 'cache-control': 'no-store', ...tag },
        body: JSON.stringify(body) + '\n',
      })
      .catch(() => {});
  }

  release() {
    const held = this.held;
    this.held = [];
    for (const go of held) go();
  }
}

/**
 * What "/api/devices?since=" answers between two replies: the devices added
 * or changed (in the list's order), the ids gone, and the order of ids when
 * it moved.
 */
export function changesBetween(old, now) {
  const before = new Map(old.devices.map((d) => [d.id, JSON.stringify(d)]));
  const ids = now.devices.map((d) => d.id);
  const kept = new Set(ids);
  const out = {
    changed: now.devices.filter((d) => before.get(d.id) !== JSON.stringify(d)),
    removed: [...before.keys()].filter((id) => !kept.has(id)),
  };
  if (JSON.stringify(ids) !== JSON.stringify(old.devices.map((d) => d.id))) out.order = ids;
  const { devices: _, ...rest } = now;
  return { ...out, ...rest };
}
