// Shared pieces of the browser tests: a private network namespace, the real
// program started inside it, Chromium started inside the same namespace, and
// a fake device-list API answered through request interception.
//
// Nothing here touches the machine's real interfaces: the program and the
// browser only ever run in a namespace this process created, and the
// namespace (with everything still running in it) is deleted at exit, also
// when a test fails.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

export const SOURCE = process.env.TF_SOURCE || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const BUILD = process.env.TF_BUILD || path.join(SOURCE, 'build');
export const FINDER = path.join(BUILD, 'tavorinex-finder');
export const CHROMIUM = process.env.TF_CHROMIUM || '/usr/bin/chromium';
export const ORIGIN = 'http://127.0.0.1:47521';
export const SKIP = 77;

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/** Ends the whole file as skipped (77) when namespaces cannot be made. */
export function requireRoot() {
  if (process.getuid() !== 0) {
    console.log('SKIPPED: needs root to create network namespaces');
    process.exit(SKIP);
  }
  try {
    execFileSync('ip', ['-V'], { stdio: 'ignore' });
  } catch {
    console.log("SKIPPED: needs iproute2 ('ip') to create network namespaces");
    process.exit(SKIP);
  }
}

/** Loads playwright-core, or fails with the command that installs it. */
export async function loadPlaywright() {
  try {
    return await import('playwright-core');
  } catch {
    console.error(`playwright-core is missing: run 'npm ci' in ${path.join(SOURCE, 'tests', 'browser')}`);
    process.exit(1);
  }
}

function run(cmd, args, check = true) {
  try {
    return execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  } catch (e) {
    if (check) throw e;
    return '';
  }
}

const cleanups = [];
function cleanupAll() {
  while (cleanups.length) {
    try {
      cleanups.pop()();
    } catch {
      // Keep going: every namespace must go.
    }
  }
}
process.on('exit', cleanupAll);
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(sig, () => {
    cleanupAll();
    process.exit(1);
  });
}

/** A temporary directory removed at exit. */
export function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

/** A named network namespace with its loopback up, deleted at exit. */
export class Netns {
  constructor(tag, name) {
    this.name = name || `tf-${tag}-${process.pid}`;
    if (!name) {
      run('ip', ['netns', 'add', this.name]);
      run('ip', ['-n', this.name, 'link', 'set', 'lo', 'up']);
      cleanups.push(() => this.delete());
    }
  }

  spawn(args, opts = {}) {
    return spawn('ip', ['netns', 'exec', this.name, ...args], opts);
  }

  delete() {
    for (const pid of run('ip', ['netns', 'pids', this.name], false).split(/\s+/).filter(Boolean)) {
      try {
        process.kill(Number(pid), 'SIGKILL');
      } catch {
        // Already gone.
      }
    }
    run('ip', ['netns', 'del', this.name], false);
  }
}

/**
 * A stand-in for the desktop's URL opener on PATH: the program asks it to
 * open its page at start-up; it only records the call.
 */
export function openerEnv() {
  const dir = tempDir('tf-opener-');
  const script = path.join(dir, 'xdg-open');
  fs.writeFileSync(script, `#!/bin/sh\necho "$@" >> "${dir}/opened"\n`, { mode: 0o755 });
  // A home folder of its own: the program never reads or writes the real
  // user's configuration (the remembered addresses).
  const home = path.join(dir, 'home');
  fs.mkdirSync(home);
  return {
    ...process.env,
    PATH: `${dir}:${process.env.PATH || '/usr/bin:/bin'}`,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
  };
}

/** Starts the real program inside `ns`. */
export function startFinder(ns) {
  if (!fs.existsSync(FINDER)) throw new Error(`no program at ${FINDER} (set TF_BUILD to the build directory)`);
  const child = ns.spawn([FINDER], { env: openerEnv(), stdio: 'ignore' });
  // The namespace's deletion ends it; it must not keep this process alive.
  child.unref();
  return child;
}

/**
 * Builds the virtual LAN with the simulated `controllers` and the real
 * program (lan_env.py). Resolves with { lan, close }: lan_env's description
 * of the LAN, and a function that takes it all down (so does this process's exit).
 */
export function startLan(controllers) {
  const env = spawn('python3', ['-u', path.join(SOURCE, 'tests', 'browser', 'lan_env.py'), JSON.stringify(controllers)], {
    stdio: ['pipe', 'pipe', 'inherit'],
    env: { ...process.env, TF_BUILD: BUILD, TF_SOURCE: SOURCE, PYTHONDONTWRITEBYTECODE: '1' },
  });
  process.on('exit', () => env.kill('SIGTERM'));
  const close = async () => {
    env.stdin.end();
    await new Promise((r) => (env.exitCode === null ? env.once('exit', r) : r()));
  };
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: env.stdout });
    lines.once('line', (line) => resolve({ lan: JSON.parse(line), close }));
    env.once('exit', (code) => reject(new Error(`lan_env.py exited with ${code}`)));
  });
}

/** Launches headless Chromium inside `ns`, so 127.0.0.1 there is the program's. */
export async function launchIn(ns, extraArgs = []) {
  const { chromium } = await loadPlaywright();
  if (!fs.existsSync(CHROMIUM)) {
    console.error(`no Chromium at ${CHROMIUM}: install Debian's 'chromium' package`);
    process.exit(1);
  }
  const dir = tempDir('tf-chromium-');
  const wrapper = path.join(dir, 'chromium-in-netns');
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec '${ns.name}' '${CHROMIUM}' "$@"\n`, { mode: 0o755 });
  // Playwright gives every launch a fresh, temporary user-data dir of its own.
  return chromium.launch({ executablePath: wrapper, args: [...CHROMIUM_ARGS, ...extraArgs], timeout: 60000 });
}

/** Polls `fn` (run in Node) until it returns a truthy value; fails after `ms`. */
export async function until(fn, what = 'condition', ms = 10000) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what} (last: ${last})`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

/**
 * The real program in a namespace of its own (`tag`), Chromium beside it, and
 * the page's bytes as the program serves them. `close()` ends it all.
 */
export async function servePage(tag) {
  const ns = new Netns(tag);
  startFinder(ns);
  const browser = await launchIn(ns);
  const served = await fetchPage(browser);
  const close = async () => {
    await browser.close();
    ns.delete();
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
 * first reply to be applied).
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
      if (this.mode === 'fail') return route.abort('connectionrefused');
      if (this.mode === 'text') return route.fulfill({ status: 502, contentType: 'text/plain', body: 'Bad gateway\n' });
      if (this.mode === 'hold') {
        return new Promise((resolve) => this.held.push(() => resolve(this.answer(route))));
      }
      return this.answer(route);
    }
    if (url.pathname === '/api/scan') {
      this.scans.push({ method: req.method(), body: req.postData() });
      if (this.mode === 'fail') return route.abort('connectionrefused');
      return route.fulfill({ status: 204 });
    }
    return route.fulfill({ status: 404, contentType: 'text/plain; charset=utf-8', body: '404 page not found\n' });
  }

  answer(route) {
    return route
      .fulfill({
        status: this.status,
        headers: { 'content-type': 'application/json', 'cache-control': 'no-store' },
        body: JSON.stringify(this.reply) + '\n',
      })
      .catch(() => {});
  }

  release() {
    const held = this.held;
    this.held = [];
    for (const go of held) go();
  }
}
