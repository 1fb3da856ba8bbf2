// The page in headless Chromium against the real program on the virtual LAN,
// with simulated controllers (tools/lan/lan.py, tools/simulator). The
// browser runs in the program's namespace, so 127.0.0.1:47521 is the
// program, and the controllers' addresses are reached over the virtual LAN.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';

import * as L from './lib.mjs';

L.requireRoot();

const CONTROLLERS = [
  { instance: 'Kitchen', kind: 'tavorinex', info: { name: 'Kitchen Strip', ver: '2.2.0', mac: 'a0b1c2d3e4f5', leds: { count: 144 } } },
  { instance: 'Porch', kind: 'tavorinex', port: 8080, info: { name: 'Porch Light', ver: '2.1.3', mac: 'a0b1c2000002', leds: { count: 60 } } },
  { instance: 'wled-desk', kind: 'wled', host: 'wled-desk', info: { name: 'wled-desk', ver: '0.14.4', mac: 'c8c9a3000003', leds: { count: 30 } } },
];

let closeLan;
let lan;
let ns;
let browser;

before(async () => {
  ({ lan, close: closeLan } = await L.startLan(CONTROLLERS));
  ns = new L.Netns(lan.finder_ns);
  browser = await L.launchIn(ns);
});

after(async () => {
  await browser?.close();
  await closeLan?.();
});

async function openLive(t, opts = {}) {
  const ctx = await browser.newContext({ locale: 'en-US', permissions: opts.permissions || [] });
  t.after(() => ctx.close());
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.goto(L.ORIGIN + '/');
  return { ctx, page, errors };
}

const state = (page) =>
  page.evaluate(() => ({
    scanning: data.scanning,
    lastScan: data.lastScan,
    spinner: !document.querySelector('#scan .spin').hidden,
    label: document.querySelector('#scan .label').textContent,
    status: document.getElementById('status').textContent,
    foot: document.getElementById('foot').textContent,
    count: document.getElementById('count').textContent,
    cards: [...document.querySelectorAll('#grid .card')].map((c) => {
      const rows = {};
      c.querySelectorAll('dt').forEach((dt) => (rows[dt.textContent] = dt.nextElementSibling.textContent));
      const a = c.querySelector('a');
      return {
        name: c.querySelector('.name').textContent,
        badge: c.querySelector('.badge').textContent,
        rows,
        href: a && a.getAttribute('href'),
        rel: a && a.rel,
        target: a && a.target,
        copy: c.querySelector('[data-copy]')?.getAttribute('data-copy') ?? null,
      };
    }),
  }));

/** Waits until every controller's card shows its info document's data. */
async function allCards(page) {
  return L.until(
    async () => {
      const s = await state(page);
      return s.cards.length === CONTROLLERS.length && s.cards.every((c) => c.rows.Version) && s;
    },
    'cards with the controllers’ info',
    60000,
  );
}

test('cards show each controller with the data it announced and served', async (t) => {
  const { page, errors } = await openLive(t);
  const since = [];
  page.on('response', (r) => {
    if (new URL(r.url()).searchParams.has('since')) since.push(r.status());
  });
  const s = await allCards(page);
  // Kept up with what changed since its list, the page holds the program's whole list.
  await L.until(
    () =>
      page.evaluate(async () => {
        const held = JSON.stringify(data);
        const full = await (await fetch('/api/devices', { cache: 'no-store' })).json();
        return held === JSON.stringify(full);
      }),
    'the held list to be the whole list',
    60000,
  );
  await L.until(() => since.length > 0, 'a poll for what changed');
  const ip = Object.fromEntries(lan.devices.map((d) => [d.instance, d.ip]));
  const want = [
    {
      name: 'Kitchen Strip',
      badge: 'Tavorinex 2.0',
      rows: { IP: ip.Kitchen, Host: 'kitchen.local', Version: '2.2.0', LEDs: '144', MAC: 'A0:B1:C2:D3:E4:F5' },
      href: `http://${ip.Kitchen}/`,
    },
    {
      name: 'Porch Light',
      badge: 'Tavorinex 2.0',
      rows: { IP: `${ip.Porch}:8080`, Host: 'porch.local', Version: '2.1.3', LEDs: '60', MAC: 'A0:B1:C2:00:00:02' },
      href: `http://${ip.Porch}:8080/`,
    },
    {
      // Cleaned for display; its wled host name gets no row.
      name: 'Tavorinex-desk',
      badge: 'Pre-2.0',
      rows: { IP: ip['wled-desk'], Version: '0.14.4', LEDs: '30', MAC: 'C8:C9:A3:00:00:03' },
      href: `http://${ip['wled-desk']}/`,
    },
  ];
  // The program lists current controllers first, each kind by name.
  assert.deepEqual(
    s.cards.map((c) => ({ name: c.name, badge: c.badge, rows: c.rows, href: c.href })),
    want,
  );
  for (const c of s.cards) {
    assert.equal(c.target, '_blank');
    assert.equal(c.rel, 'noopener noreferrer');
    assert.equal(c.copy, c.rows.IP.split(':')[0]);
  }
  assert.equal(s.count, '3 devices');
  assert.equal(s.foot, 'Interfaces: eth0 (10.231.0.2)');
  assert.deepEqual(errors, []);
  await page.screenshot({ path: path.join(L.BUILD, 'screenshots', 'lan-en.png'), animations: 'disabled' });
});

test('Open loads the controller’s own page in a new tab that cannot reach this one', async (t) => {
  const { ctx, page } = await openLive(t);
  await allCards(page);
  const card = page.locator('#grid .card', { hasText: 'Porch Light' });
  const href = await card.locator('a').getAttribute('href');
  const [popup] = await Promise.all([ctx.waitForEvent('page'), card.locator('a').click()]);
  await popup.waitForLoadState('domcontentloaded');
  assert.equal(popup.url(), href);
  assert.deepEqual(await popup.evaluate(() => ({ opener: window.opener, referrer: document.referrer })), {
    opener: null,
    referrer: '',
  });
  await popup.close();
});

test('Copy IP puts the controller’s address on the clipboard', async (t) => {
  const { page } = await openLive(t, { permissions: ['clipboard-read', 'clipboard-write'] });
  await allCards(page);
  const card = page.locator('#grid .card', { hasText: 'Kitchen Strip' });
  await card.getByRole('button', { name: /^Copy IP/ }).click();
  assert.equal(await page.locator('#toast').textContent(), 'IP copied');
  const kitchen = lan.devices.find((d) => d.instance === 'Kitchen').ip;
  assert.equal(await L.until(() => page.evaluate(() => navigator.clipboard.readText()), 'the clipboard'), kitchen);
});

test('the scan button spins while the program scans and stops when the scan ends', async (t) => {
  const { page } = await openLive(t);
  await allCards(page);
  const idle = await L.until(
    async () => {
      const s = await state(page);
      return !s.scanning && s.lastScan > 0 && s;
    },
    'the program to be between scans',
    60000,
  );
  assert.equal(idle.spinner, false);
  assert.equal(idle.label, 'Scan');
  assert.match(idle.status, /^Last scan: /);

  // Pressed and read in one go, so no poll reply lands in between.
  const pressed = await page.evaluate(() => {
    document.getElementById('scan').click();
    return { spinner: !document.querySelector('#scan .spin').hidden, label: document.querySelector('#scan .label').textContent };
  });
  assert.deepEqual(pressed, { spinner: true, label: 'Scanning…' });
  let s;
  // The program itself reports the scan, and the spinner stays with it.
  s = await L.until(async () => {
    const v = await state(page);
    return v.scanning && v.lastScan === idle.lastScan && v;
  }, 'a poll that reports the scan');
  assert.equal(s.spinner, true);
  assert.equal(s.status, idle.status);
  // Its query phase ends; the status moves to the new time.
  s = await L.until(
    async () => {
      const v = await state(page);
      return !v.scanning && v.lastScan > idle.lastScan && v;
    },
    'the end of the scan',
    30000,
  );
  assert.equal(s.spinner, false);
  assert.equal(s.label, 'Scan');
  assert.equal(s.cards.length, CONTROLLERS.length);
});
