// Screenshots of the page's main states, in both languages and in a narrow
// window, written to <build>/screenshots/ for people to look at. The checks
// here are about layout: nothing sticks out sideways, the grid fills the
// width, and the header stays on top while the page scrolls.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import * as L from './lib.mjs';

L.requireRoot();

const { device, reply } = L;
const OUT = path.join(L.BUILD, 'screenshots');
const LAST_SCAN = Date.UTC(2024, 0, 15, 19, 3, 4);

// Display data only: nothing here is ever contacted.
const DEVICES = [
  device({ name: 'Salon', ip: '192.168.1.21', host: 'salon.local', version: '2.1.0', leds: 144, mac: '3c:61:05:ab:12:9f' }),
  device({ name: 'Cuisine', ip: '192.168.1.22', port: 8080, host: 'cuisine.local', version: '2.0.3', leds: 60, mac: '3c:61:05:ab:40:02' }),
  device({ name: 'Terrasse', ip: '', port: 81, host: 'terrasse.local' }),
  device({ name: 'wled-bureau', service: 'wled', ip: '192.168.1.30', host: 'wled-bureau.local', version: '0.14.4', leds: 30, mac: 'a8:03:2a:6e:11:c4' }),
  device({ name: 'Garage', ip: '192.168.1.40', host: 'garage.local', version: '2.0.1', leds: 300, mac: '3c:61:05:ab:77:10', online: false }),
];
const IFACES = ['en0 (192.168.1.10)', 'en5 (10.0.0.4)'];

// The table view: details for the same controllers, with a weak signal, a
// recent restart and two sharing a name. The page's clock is 1700000600000.
const AT = 1700000600000;
const FLEET = [
  ...DEVICES,
  device({ name: 'Salon', instance: 'salon-2', ip: '192.168.1.23', host: 'salon-2.local', version: '2.1.0', leds: 90, mac: '3c:61:05:ab:12:a4' }),
];
const FLEET_DETAILS = {
  '/api/details': {
    details: {
      [FLEET[0].id]: { source: 'mdns', signal: 82, rssi: -52, channel: 6, bssid: 'AA:BB:CC:DD:EE:01', uptime: 1216800, read: AT, freeHeap: 154320 },
      [FLEET[1].id]: { source: 'mdns', signal: 31, rssi: -84, channel: 11, bssid: 'AA:BB:CC:DD:EE:02', uptime: 1500, read: AT, freeHeap: 101376, restarted: AT - 25 * 60000 },
      [FLEET[3].id]: { source: 'mdns', signal: 64, rssi: -68, channel: 6, bssid: 'AA:BB:CC:DD:EE:01', uptime: 273600, read: AT, freeHeap: 88064 },
      [FLEET[4].id]: { source: 'mdns', signal: 58, rssi: -71, channel: 1, bssid: 'AA:BB:CC:DD:EE:03', uptime: 9000, read: AT - 3600000, freeHeap: 163840 },
      [FLEET[5].id]: { source: 'mdns', signal: 77, rssi: -57, channel: 6, bssid: 'AA:BB:CC:DD:EE:01', uptime: 604800, read: AT, freeHeap: 140288 },
    },
  },
};
const tableShown = (page) => L.until(() => page.evaluate(() => document.querySelectorAll('#rows .hl').length === 4), 'the table with its highlights');

// The empty panel with the program's reason, search buttons and a few added addresses.
const HELP = {
  '/api/network': {
    interfaces: [
      { name: 'en0', address: '192.168.1.10', prefix: 24, sent: 12, sendError: '', heard: 0, answers: 0 },
      { name: 'en5', address: '10.0.0.4', prefix: 16, sent: 12, sendError: '', heard: 0, answers: 0 },
    ],
    broadcasts: { listening: true, error: '', heard: 0 },
    cycles: 2,
    cause: 'silent',
  },
  '/api/addresses': {
    addresses: [
      { address: '192.168.1.40', lastAnswer: 0 },
      { address: '10.0.7.3:8080', lastAnswer: 0 },
    ],
    sweeping: false,
    suggest: ['192.168.1.0/24', '10.0.0.0/24'],
  },
};
// Waits for all of it to show; `open` also opens the "Forget all" confirmation.
const helpShown = async (page, open) => {
  await L.until(
    () => page.evaluate(() => !!document.getElementById('cause').textContent && !document.getElementById('forgetAll').hidden),
    'the reason and the address list',
  );
  if (open) await page.click('#forgetAll');
};

let browser;
let served;
let close;

before(async () => {
  fs.mkdirSync(OUT, { recursive: true });
  ({ browser, served, close } = await L.servePage('shot'));
});

after(async () => {
  await close?.();
});

const shots = [
  { file: 'fr-devices.png', locale: 'fr-FR', width: 1280, reply: reply(DEVICES, { interfaces: IFACES, lastScan: LAST_SCAN }), columns: 3 },
  { file: 'en-devices.png', locale: 'en-US', width: 1280, reply: reply(DEVICES, { interfaces: IFACES, lastScan: LAST_SCAN }), columns: 3 },
  { file: 'fr-searching.png', locale: 'fr-FR', width: 1280, reply: reply([], { scanning: true, lastScan: 0 }) },
  { file: 'fr-empty-tips.png', locale: 'fr-FR', width: 1280, reply: reply([], { interfaces: IFACES, lastScan: LAST_SCAN }), mac: true },
  { file: 'en-empty-tips.png', locale: 'en-US', width: 1280, reply: reply([], { interfaces: IFACES, lastScan: LAST_SCAN }) },
  { file: 'fr-narrow-360.png', locale: 'fr-FR', width: 360, reply: reply(DEVICES, { interfaces: IFACES, lastScan: LAST_SCAN }), columns: 1, full: true },
  { file: 'en-narrow-360.png', locale: 'en-US', width: 360, reply: reply([], { interfaces: IFACES, lastScan: LAST_SCAN }), full: true },
  { file: 'en-empty-reason.png', locale: 'en-US', width: 1280, reply: reply([], { interfaces: IFACES, lastScan: LAST_SCAN }), routes: HELP, then: helpShown, full: true },
  { file: 'fr-reason-narrow-360.png', locale: 'fr-FR', width: 360, reply: reply([], { interfaces: IFACES, lastScan: LAST_SCAN }), routes: HELP, then: helpShown, full: true },
  { file: 'en-table.png', locale: 'en-US', width: 1280, reply: reply(FLEET, { interfaces: IFACES, lastScan: LAST_SCAN }), routes: FLEET_DETAILS, storage: { view: 'table' }, then: tableShown, docs: 'screenshot-table.png' },
  { file: 'fr-table.png', locale: 'fr-FR', width: 1280, reply: reply(FLEET, { interfaces: IFACES, lastScan: LAST_SCAN }), routes: FLEET_DETAILS, storage: { view: 'table' }, then: tableShown },
  { file: 'fr-table-narrow-360.png', locale: 'fr-FR', width: 360, reply: reply(FLEET, { interfaces: IFACES, lastScan: LAST_SCAN }), routes: FLEET_DETAILS, storage: { view: 'table' }, then: tableShown },
  { file: 'fr-forget-all.png', locale: 'fr-FR', width: 1280, reply: reply([], { interfaces: IFACES, lastScan: LAST_SCAN }), routes: HELP, then: (p) => helpShown(p, true) },
];

for (const shot of shots) {
  test(`screenshot ${shot.file}`, async (t) => {
    const init = shot.mac ? [{ content: "Object.defineProperty(Navigator.prototype, 'platform', { get: () => 'MacIntel' })" }] : [];
    const s = await L.openPage(browser, served, t, {
      locale: shot.locale,
      reply: shot.reply,
      init,
      viewport: { width: shot.width, height: 800 },
      wait: true,
      routes: shot.routes,
      storage: shot.storage,
    });
    if (shot.then) await shot.then(s.page);
    const layout = await s.page.evaluate(() => {
      const grid = document.getElementById('grid');
      return {
        overflow: document.documentElement.scrollWidth - document.documentElement.clientWidth,
        // The cards come in blocks of whole rows, each one grid.
        columns: getComputedStyle(grid.querySelector('.block') || grid).gridTemplateColumns.split(' ').filter(Boolean).length,
        cards: grid.querySelectorAll('.card').length,
        searchWidth: document.getElementById('q').getBoundingClientRect().width,
      };
    });
    assert.equal(layout.overflow, 0, 'nothing sticks out sideways');
    assert.ok(layout.searchWidth >= 220, `search box ${layout.searchWidth}px wide`);
    if (shot.columns) {
      assert.equal(layout.cards, DEVICES.length);
      assert.equal(layout.columns, shot.columns);
    }
    const file = path.join(OUT, shot.file);
    await s.page.screenshot({ path: file, fullPage: !!shot.full, animations: 'disabled' });
    assert.ok(fs.statSync(file).size > 1000, `${file} written`);
    console.log(`# wrote ${file}`);
    // The README's picture, when asked for: TF_DOCS_SHOTS=1.
    if (shot.docs && process.env.TF_DOCS_SHOTS) fs.copyFileSync(file, path.join(L.SOURCE, 'docs', shot.docs));
  });
}

test('the header stays at the top while the cards scroll under it', async (t) => {
  const many = Array.from({ length: 24 }, (_, i) => device({ name: `Strip ${i + 1}`, ip: `192.168.1.${100 + i}` }));
  const s = await L.openPage(browser, served, t, { reply: reply(many), viewport: { width: 1000, height: 600 } });
  await s.page.mouse.wheel(0, 900);
  await L.until(() => s.page.evaluate(() => window.scrollY > 0), 'the page to scroll');
  const header = await s.page.evaluate(() => {
    const h = document.querySelector('header');
    const r = h.getBoundingClientRect();
    const atTop = document.elementFromPoint(r.width / 2, 5);
    return { top: r.top, onTop: h.contains(atTop), blur: getComputedStyle(h).backdropFilter };
  });
  assert.deepEqual(header, { top: 0, onTop: true, blur: 'blur(8px)' });
  await s.page.screenshot({ path: path.join(OUT, 'en-scrolled.png'), animations: 'disabled' });
});
