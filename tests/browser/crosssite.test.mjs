// Web pages of other origins, open in the same browser as the finder's page,
// can neither make the program scan or quit nor read its device list, also
// not through a host name rebound to 127.0.0.1. The page's own requests work.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import * as L from './lib.mjs';

L.requireRoot();

let ns;
let closeFinder;
let browser;
let ctx;

// A page that tries every way a browser lets a foreign page reach the program.
const ATTACK = `<!doctype html><meta charset="utf-8"><body><script>
const target = 'http://127.0.0.1:47521';
window.results = Promise.allSettled([
  fetch(target + '/api/scan', { method: 'POST', mode: 'no-cors' }),
  fetch(target + '/api/quit', { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body: '' }),
  fetch(target + '/api/devices').then((r) => r.text()),
  new Promise((resolve) => {
    const f = document.createElement('form');
    f.method = 'POST'; f.action = target + '/api/quit'; f.target = 'sink';
    const sink = document.createElement('iframe'); sink.name = 'sink';
    sink.onload = () => resolve('form sent');
    document.body.append(sink, f); f.submit();
  }),
]).then((all) => all.map((r) => r.status + ':' + String(r.value ?? r.reason).slice(0, 200)));
</script>`;

// A page that frames the finder's page, to trick the user into pressing it.
const FRAMER = `<!doctype html><meta charset="utf-8"><body>
<iframe id="f" src="http://127.0.0.1:47521/" width="800" height="600"></iframe>`;

// Served as if by an attacker whose name now resolves to 127.0.0.1.
const REBOUND = `<!doctype html><meta charset="utf-8"><script>
window.results = Promise.all([
  fetch('/api/devices').then(async (r) => ({ status: r.status, body: await r.text() })),
  fetch('/api/scan', { method: 'POST' }).then((r) => ({ status: r.status })),
  fetch('/api/quit', { method: 'POST' }).then((r) => ({ status: r.status })),
]);
</script>`;

async function devices() {
  const page = await ctx.newPage();
  try {
    const resp = await page.goto(L.ORIGIN + '/api/devices');
    return JSON.parse(await resp.text());
  } finally {
    await page.close();
  }
}

before(async () => {
  ({ ns, close: closeFinder } = await L.startFinder('xsite'));
  // The browser's own local-network blocking is switched off so that the
  // program's defence is what the test sees.
  browser = await L.launchIn(ns, [
    '--host-resolver-rules=MAP rebound.example 127.0.0.1',
    '--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests,PrivateNetworkAccessSendPreflights',
  ]);
  ctx = await browser.newContext();
  // The foreign pages come from the test; everything else goes to the real program.
  for (const origin of ['http://localhost:8000', 'http://127.0.0.1:8000', 'http://attacker.example']) {
    await ctx.route(origin + '/', (route) => route.fulfill({ contentType: 'text/html', body: ATTACK }));
  }
  await ctx.route('http://framer.example/', (route) => route.fulfill({ contentType: 'text/html', body: FRAMER }));
  await ctx.route('http://rebound.example:47521/', (route) => route.fulfill({ contentType: 'text/html', body: REBOUND }));
  // Wait until the start-up scan has ended, so that a new one would show.
  await L.until(async () => {
    const d = await devices().catch(() => null);
    return d && d.lastScan > 0 && !d.scanning;
  }, 'the first scan to end', 30000);
});

after(async () => {
  await browser?.close();
  await closeFinder?.();
});

test('foreign pages cannot scan, quit or read the device list', async () => {
  const before0 = await devices();
  for (const origin of ['http://localhost:8000', 'http://127.0.0.1:8000', 'http://attacker.example']) {
    const page = await ctx.newPage();
    await page.goto(origin + '/');
    const results = await page.evaluate(() => window.results);
    // The device list is not readable across origins.
    assert.match(results[2], /^rejected:/, `${origin}: ${results[2]}`);
    await page.close();
  }
  await new Promise((r) => setTimeout(r, 500));
  const after0 = await devices();
  assert.equal(after0.scanning, false, 'no scan was started');
  assert.equal(after0.lastScan, before0.lastScan, 'no scan ran');
});

test('no other site can frame the page', async () => {
  const page = await ctx.newPage();
  const served = page.waitForResponse((r) => r.url() === L.ORIGIN + '/');
  await page.goto('http://framer.example/');
  // The program served the page; the browser refused to show it in the frame.
  assert.equal((await served).status(), 200);
  const frame = await (await page.$('#f')).contentFrame();
  await L.until(async () => frame.url() !== 'about:blank', 'the frame to settle', 10000);
  assert.notEqual(frame.url(), L.ORIGIN + '/', 'the page loaded inside a foreign frame');
  await page.close();
});

test('a rebound host name gets no answer but 421', async () => {
  const page = await ctx.newPage();
  await page.goto('http://rebound.example:47521/');
  const [list, scan, quit] = await page.evaluate(() => window.results);
  assert.equal(list.status, 421);
  assert.doesNotMatch(list.body, /devices/);
  assert.equal(scan.status, 421);
  assert.equal(quit.status, 421);
  await page.close();
  assert.equal((await devices()).scanning, false);
});

test("the page's own scan request works (so the refusals above are real)", async () => {
  const page = await ctx.newPage();
  await page.goto(L.ORIGIN + '/');
  const status = await page.evaluate(() => fetch('/api/scan', { method: 'POST' }).then((r) => r.status));
  assert.equal(status, 204);
  assert.equal((await devices()).scanning, true);
  await page.close();
});
