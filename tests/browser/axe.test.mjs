// axe-core's accessibility checks on the page in headless Chromium, in both
// languages, with and without devices. The page is the real program's, served
// once; the device list is answered by the test (see lib.mjs).
//
// Every axe rule runs except those of the AAA level, so the experimental ones
// too (label-content-name-mismatch among them). The test fails on anything
// but the known findings listed below, and when one of those goes away.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, test } from 'node:test';

import * as L from './lib.mjs';

L.requireRoot();

const { device, reply } = L;

function axeScript() {
  try {
    return createRequire(import.meta.url).resolve('axe-core/axe.min.js');
  } catch {
    console.error(`axe-core is missing: run 'npm ci' in ${path.join(L.SOURCE, 'tests', 'browser')}`);
    process.exit(1);
  }
}
const AXE = axeScript();

const DEVICES = [
  device({ name: 'Desk', ip: '10.0.0.2', host: 'desk.local', version: '2.1.0', leds: 30, mac: 'AA:BB:CC:00:11:22' }),
  device({ name: 'wled-shelf', service: 'wled', ip: '10.0.0.3', host: 'wled-shelf.local', version: '0.14.4' }),
  device({ name: 'Attic', ip: '10.0.0.4', version: '2.0.1', leds: 60, mac: 'AA:BB:CC:00:11:44', online: false }),
  device({ name: 'wled-garage', service: 'wled', ip: '', online: false }),
  device({ name: 'Porch', ip: '', port: 81 }),
];

// What axe still finds, kept because the design fixes these colours: the
// footer is in the offline grey (#5a5650 on #070707, 2.76:1), and offline
// cards (the third and fourth above) are drawn at half opacity, which takes
// their labels, badges and amber link below 4.5:1.
const KNOWN_FOOTER = [['color-contrast', '#foot']];
const KNOWN_OFFLINE = [
  ['color-contrast', '.off:nth-child(3) > .top > .badge'],
  ['color-contrast', '.off:nth-child(3) > dl > dt:nth-child(1)'],
  ['color-contrast', '.off:nth-child(3) > dl > dt:nth-child(3)'],
  ['color-contrast', '.off:nth-child(3) > dl > dt:nth-child(5)'],
  ['color-contrast', '.off:nth-child(3) > dl > dt:nth-child(7)'],
  ['color-contrast', 'a[href$="10.0.0.4/"]'],
  ['color-contrast', '.off:nth-child(4) > .top > .old.badge'],
  ['color-contrast', '.off:nth-child(4) > dl > dt'],
];

let browser;
let served;
let close;

before(async () => {
  ({ browser, served, close } = await L.servePage('axe'));
});

after(async () => {
  await close?.();
});

const cases = [
  { locale: 'en-US', lang: 'en', devices: [], known: KNOWN_FOOTER },
  { locale: 'fr-FR', lang: 'fr', devices: [], known: KNOWN_FOOTER },
  { locale: 'en-US', lang: 'en', devices: DEVICES, known: [...KNOWN_OFFLINE, ...KNOWN_FOOTER] },
  { locale: 'fr-FR', lang: 'fr', devices: DEVICES, known: [...KNOWN_OFFLINE, ...KNOWN_FOOTER] },
  // The table: offline rows are drawn in the muted grey, not faded.
  { locale: 'en-US', lang: 'en', devices: DEVICES, known: KNOWN_FOOTER, table: true },
  { locale: 'fr-FR', lang: 'fr', devices: DEVICES, known: KNOWN_FOOTER, table: true },
];
const DETAILS = {
  details: {
    [DEVICES[0].id]: { source: 'mdns', signal: 31, rssi: -84, channel: 6, bssid: 'AA:BB:CC:DD:EE:01', uptime: 1500, read: 1700000600000, freeHeap: 154320, restarted: 1700000000000 },
    [DEVICES[2].id]: { source: 'mdns', signal: 72, rssi: -64, channel: 11, bssid: 'AA:BB:CC:DD:EE:02', uptime: 183204, read: 1700000600000, freeHeap: 90000 },
  },
};
for (const c of cases) {
  test(`axe finds only the known issues (${c.lang}, ${c.devices.length} devices${c.table ? ', table' : ''})`, async (t) => {
    // With no devices after a scan, the empty state shows its tips.
    const s = await L.openPage(browser, served, t, {
      locale: c.locale,
      reply: reply(c.devices, { interfaces: ['eth0 (10.0.0.9)'] }),
      routes: { '/api/details': DETAILS },
      storage: c.table ? { view: 'table' } : undefined,
    });
    if (c.table) await L.until(() => s.page.evaluate(() => document.querySelectorAll('#rows .hl').length === 2), 'the table');
    assert.equal(await s.page.evaluate(() => document.documentElement.lang), c.lang);
    await s.page.addScriptTag({ path: AXE });
    // axe waits on timers of its own; the page's polls then run too and
    // bring the same reply.
    await s.page.clock.resume();
    const found = await s.page.evaluate(async () => {
      // Pulsing texts are checked at full strength, the start of their cycle.
      for (const a of document.getAnimations()) {
        a.pause();
        a.currentTime = 0;
      }
      const rules = {};
      for (const r of axe.getRules()) rules[r.ruleId] = { enabled: !r.tags.includes('wcag2aaa') };
      const result = await axe.run(document, { rules, resultTypes: ['violations'] });
      return result.violations.flatMap((v) => v.nodes.map((n) => [v.id, n.target.join(' ')]));
    });
    for (const [rule, target] of found) t.diagnostic(`axe: ${rule} ${target}`);
    assert.deepEqual(found, c.known);
    assert.deepEqual(s.errors, []);
  });
}
