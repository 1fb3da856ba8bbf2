// Headless Chromium inside a finder's network namespace, for the browser
// tests and the demo's screenshots.
//
// Namespaces and the program are made by tools/lan (lan_env.py), never here:
// this process only asks for them, joins Chromium to the finder's namespace
// (where 127.0.0.1:47521 is the program) and closes the pipe to take it all
// down; lan_env.py also takes it down when this process dies.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

export const SOURCE = process.env.TF_SOURCE || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const BUILD = process.env.TF_BUILD || path.join(SOURCE, 'build');
export const CHROMIUM = process.env.TF_CHROMIUM || '/usr/bin/chromium';
export const ORIGIN = 'http://127.0.0.1:47521';
export const SKIP = 77;
const LAN_ENV = path.join(SOURCE, 'tools', 'lan', 'lan_env.py');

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

/**
 * How much longer than on an idle machine anything may take: the same rule
 * as tools/lan/tflib.py (TF_TIME_SCALE, else by the build's sanitizers).
 */
function timeScale() {
  if (process.env.TF_TIME_SCALE) return Number(process.env.TF_TIME_SCALE);
  let cache = '';
  try {
    cache = fs.readFileSync(path.join(BUILD, 'CMakeCache.txt'), 'utf8');
  } catch {
    // No cache: a plain build.
  }
  const sanitize = (cache.match(/^TF_SANITIZE:\w+=(.*)$/m) || [])[1] || '';
  if (sanitize.includes('thread')) return 6;
  return sanitize ? 4 : 2;
}
export const TIME_SCALE = timeScale();

/** A deadline of `ms` on an idle machine, made fit for this one. */
export const scaled = (ms) => ms * TIME_SCALE;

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
    console.error(`playwright-core is missing: run 'npm ci' in ${path.join(SOURCE, 'tools', 'browser')}`);
    process.exit(1);
  }
}

const cleanups = [];
function cleanupAll() {
  while (cleanups.length) {
    try {
      cleanups.pop()();
    } catch {
      // Keep going: everything must go.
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

/** A network namespace made by someone else, named `name`. */
export class Netns {
  constructor(name) {
    this.name = name;
  }
}

/**
 * Runs tools/lan/lan_env.py with `args` and resolves with { lan, ns, close }:
 * its description of what it made, the finder's namespace, and a function
 * that takes it all down (so does this process's exit).
 */
function lanEnv(args) {
  const env = spawn('python3', ['-u', LAN_ENV, ...args], {
    stdio: ['pipe', 'pipe', 'inherit'],
    env: {
      ...process.env,
      TF_BUILD: BUILD,
      TF_SOURCE: SOURCE,
      PYTHONDONTWRITEBYTECODE: '1',
      PYTHONPATH: path.join(SOURCE, 'tools', 'lan'),
    },
  });
  const kill = () => env.kill('SIGTERM');
  cleanups.push(kill);
  const close = async () => {
    env.stdin.end();
    await new Promise((r) => (env.exitCode === null && env.signalCode === null ? env.once('exit', r) : r()));
  };
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: env.stdout });
    lines.once('line', (line) => {
      const lan = JSON.parse(line);
      resolve({ lan, ns: new Netns(lan.finder_ns), close });
    });
    env.once('exit', (code) => reject(new Error(`lan_env.py exited with ${code}`)));
  });
}

/**
 * The virtual LAN with the simulated `controllers` and the real program.
 * Resolves with { lan, ns, close } (see lanEnv): lan.devices is the
 * simulator's view of the controllers.
 */
export function startLan(controllers) {
  return lanEnv(['lan', JSON.stringify(controllers)]);
}

/** The real program alone in a namespace of its own (`tag`): { ns, close }. */
export function startFinder(tag) {
  return lanEnv(['alone', tag]);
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
  return chromium.launch({ executablePath: wrapper, args: [...CHROMIUM_ARGS, ...extraArgs], timeout: scaled(60000) });
}

/**
 * Polls `fn` until it returns a truthy value; fails after `ms` (what an idle
 * machine needs; scaled for this one).
 */
export async function until(fn, what = 'condition', ms = 10000) {
  const deadline = Date.now() + scaled(ms);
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
