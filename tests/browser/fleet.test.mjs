// The fleet view: cards or a table, the table's columns and sorting, the
// highlights in both views, the exports, and the list kept on a 304.
//
// As in page.test.mjs, the page is the real program's and the API is answered
// by the test; each page has a paused clock at NOW.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';

import * as L from './lib.mjs';

L.requireRoot();

const { device, reply } = L;
// The clock of every test page (see lib.mjs): 17:23:20 on 14 November 2023 in Toronto.
const NOW = 1700000600000;
const MIN = 60000;

let browser;
let served;
let close;

before(async () => {
  ({ browser, served, close } = await L.servePage('fleet'));
});

after(async () => {
  await close?.();
});

const open = (t, opts) => L.openPage(browser, served, t, opts);

/** A page whose list carries `tag` and is answered with changes since it, once the page holds the tag. */
async function openWithChanges(t, list, tag, storage) {
  const s = await open(t, { reply: reply(list), storage, wait: false });
  s.api.etag = tag;
  s.api.deltas = true;
  // The first reply may have gone before the tag was set.
  await L.nextPoll(s);
  await L.until(() => s.page.evaluate((tag) => etag === tag, tag), 'the tag held');
  return s;
}

const LANGS = {
  en: {
    locale: 'en-US',
    cards: 'Cards',
    table: 'Table',
    csv: 'Export CSV',
    json: 'Export JSON',
    heads: ['Status', 'Name', 'IP', 'Version', 'LEDs', 'Signal', 'Channel', 'Access point', 'Uptime', 'Free memory', 'MAC', 'Found by'],
    online: 'online',
    offline: 'offline',
    pending: 'pending…',
    pct: (n) => n + '%',
    kib: (n) => n + ' KiB',
    days: (d, h) => `${d} d ${h} h`,
    byAddress: 'by address',
    heard: 'heard on the network',
    listedBy: (a) => 'listed by ' + a,
    weak: 'weak signal',
    restarted: (m) => `restarted ${m} min ago`,
    dup: 'same name as another controller',
  },
  fr: {
    locale: 'fr-FR',
    cards: 'Cartes',
    table: 'Tableau',
    csv: 'Exporter en CSV',
    json: 'Exporter en JSON',
    heads: ['État', 'Nom', 'IP', 'Version', 'DEL', 'Signal', 'Canal', "Point d'accès", 'Allumé depuis', 'Mémoire libre', 'MAC', 'Trouvé par'],
    online: 'en ligne',
    offline: 'hors ligne',
    pending: 'en attente…',
    pct: (n) => n + '\u00a0%',
    kib: (n) => n + '\u00a0Kio',
    days: (d, h) => `${d} j ${h} h`,
    byAddress: 'par adresse',
    heard: 'entendu sur le réseau',
    listedBy: (a) => 'signalé par ' + a,
    weak: 'signal faible',
    restarted: (m) => `redémarré il y a ${m} min`,
    dup: "même nom qu'un autre contrôleur",
  },
};

// Five controllers, in the program's order; every column orders them differently.
const byAddr = (fields) => device({ id: fields.ip + (fields.port && fields.port !== 80 ? ':' + fields.port : ''), host: '', txt: null, ...fields });
const FLEET = [
  device({ name: 'Porch', ip: '10.0.0.20', host: 'porch.local', txt: {}, version: '2.1.0', leds: 60, mac: 'AA:BB:CC:00:00:03' }),
  byAddr({ name: 'attic', ip: '10.0.0.3', version: '2.0.10', leds: 300, mac: 'AA:BB:CC:00:00:01' }),
  byAddr({ name: 'Bench', ip: '10.0.0.100', port: 8080, version: '2.0.9', leds: 144, mac: 'AA:BB:CC:00:00:02', online: false }),
  byAddr({ name: 'Shed', ip: '192.168.7.20' }),
  device({ name: 'Hall', ip: '', host: 'hall.local', txt: {} }),
];
const DETAILS = {
  [FLEET[0].id]: {
    source: 'mdns', signal: 72, rssi: -64, channel: 6, bssid: 'aa:bb:cc:dd:ee:02', uptime: 183204, read: NOW - MIN,
    freeHeap: 154320, arch: 'esp32', release: 'ESP32', build: 2412100, live: false, fsUsed: 12, fsTotal: 983, restarted: 0,
  },
  '10.0.0.3': { source: 'address', signal: 35, rssi: -80, channel: 11, bssid: 'AA:BB:CC:DD:EE:01', uptime: 1500, read: NOW, freeHeap: 90000, restarted: NOW - 12 * MIN },
  '10.0.0.100:8080': { source: 'broadcast', signal: 50, rssi: -70, channel: 1, bssid: 'AA:BB:CC:DD:EE:03', uptime: 7200, read: NOW, freeHeap: 200000, restarted: 0 },
  // Wrong types are as good as absent.
  '192.168.7.20': { source: 'list', via: '192.168.7.10', signal: '90', channel: null, uptime: 'long', bssid: 5 },
};
const DETAIL_ROUTES = { '/api/details': { details: DETAILS } };

/** The table as plain values: headers with aria-sort, rows of cell texts, and a few attributes. */
function readTable(page) {
  return page.evaluate(() => {
    const box = document.getElementById('tableBox');
    const th = [...document.querySelectorAll('#table [role=columnheader]')];
    const trs = [...document.querySelectorAll('#rows [role=row]')];
    return {
      shown: !box.hidden && getComputedStyle(box).display !== 'none',
      gridShown: !document.getElementById('grid').hidden,
      exports: !document.getElementById('exports').hidden,
      heads: th.map((h) => h.querySelector('button').textContent.replace(/[▲▼]/g, '')),
      sort: th.map((h) => h.getAttribute('aria-sort')),
      rows: trs.map((tr) => [...tr.children].map((c) => c.textContent)),
      names: trs.map((tr) => tr.children[1].firstChild.textContent),
      titles: trs.map((tr) => tr.children[5].title),
      links: trs.map((tr) => {
        const a = tr.children[1].querySelector('a');
        return a && { href: a.getAttribute('href'), target: a.target, rel: a.rel };
      }),
      bars: trs.map((tr) => tr.children[5].querySelectorAll('.bars .lit').length),
    };
  });
}

const until = (page, fn, what) =>
  L.until(async () => {
    const v = await readTable(page);
    return fn(v) && v;
  }, what);

const pressed = (page) =>
  page.evaluate(() => ['viewCards', 'viewTable'].map((id) => document.getElementById(id).getAttribute('aria-pressed')));

for (const [code, W] of Object.entries(LANGS)) {
  describe(`fleet view (${code})`, () => {
    test('the view switch shows cards or the table and is remembered', async (t) => {
      const s = await open(t, { locale: W.locale, reply: reply(FLEET), routes: DETAIL_ROUTES });
      const p = s.page;
      assert.equal(await p.getByRole('group', { name: code === 'en' ? 'View' : 'Affichage' }).count(), 1);
      assert.deepEqual(await pressed(p), ['true', 'false']);
      let v = await readTable(p);
      assert.deepEqual([v.shown, v.gridShown, v.exports, v.rows.length], [false, true, false, 0]);
      assert.equal(await p.locator('#grid .card').count(), FLEET.length);

      await p.getByRole('button', { name: W.table, exact: true }).click();
      v = await until(p, (x) => x.rows.length === FLEET.length, 'the table');
      assert.deepEqual([v.shown, v.gridShown, v.exports], [true, false, true]);
      assert.deepEqual(await pressed(p), ['false', 'true']);
      assert.equal(await p.locator('#grid .card').count(), 0);
      assert.equal(await p.evaluate(() => localStorage.getItem('view')), 'table');

      await L.reload(s);
      v = await until(p, (x) => x.rows.length === FLEET.length, 'the table after a reload');
      assert.equal(v.gridShown, false);

      await p.getByRole('button', { name: W.cards, exact: true }).click();
      await L.until(async () => (await p.locator('#grid .card').count()) === FLEET.length, 'the cards again');
      v = await readTable(p);
      assert.deepEqual([v.shown, v.exports, v.rows.length], [false, false, 0]);
      await L.reload(s);
      assert.equal(await p.locator('#grid .card').count(), FLEET.length);
      assert.deepEqual(await pressed(p), ['true', 'false']);
      assert.deepEqual(s.errors, []);
    });

    test('every column, with its header', async (t) => {
      const s = await open(t, { locale: W.locale, reply: reply(FLEET), routes: DETAIL_ROUTES, storage: { view: 'table' } });
      const v = await until(s.page, (x) => x.rows.length === 5 && x.rows[0][5] !== '', 'the table with its details');
      assert.deepEqual(v.heads, W.heads);
      assert.deepEqual(v.sort, [null, null, null, null, null, null, null, null, null, null, null, null]);
      assert.deepEqual(v.rows, [
        [W.online, 'Porch', '10.0.0.20', '2.1.0', '60', W.pct(72), '6', 'AA:BB:CC:DD:EE:02', W.days(2, 2), W.kib(151), 'AA:BB:CC:00:00:03', 'mDNS'],
        [W.online, 'attic', '10.0.0.3', '2.0.10', '300', W.pct(35) + W.weak, '11', 'AA:BB:CC:DD:EE:01', '25 min' + W.restarted(12), W.kib(88), 'AA:BB:CC:00:00:01', W.byAddress],
        [W.offline, 'Bench', '10.0.0.100:8080', '2.0.9', '144', W.pct(50), '1', 'AA:BB:CC:DD:EE:03', '2 h 0 min', W.kib(195), 'AA:BB:CC:00:00:02', W.heard],
        [W.online, 'Shed', '192.168.7.20', '', '', '', '', '', '', '', '', W.listedBy('192.168.7.10')],
        [W.online, 'Hall', W.pending, '', '', '', '', '', '', '', '', 'mDNS'],
      ]);
      assert.deepEqual(v.titles, ['-64 dBm', '-80 dBm', '-70 dBm', '', '']);
      assert.deepEqual(v.bars, [3, 2, 3, 0, 0]);
      const link = (href) => ({ href, target: '_blank', rel: 'noopener noreferrer' });
      assert.deepEqual(v.links, [link('http://10.0.0.20/'), link('http://10.0.0.3/'), link('http://10.0.0.100:8080/'), link('http://192.168.7.20/'), null]);
      // The name opens the controller's page, as the card's Open does.
      const [popup] = await Promise.all([s.page.waitForEvent('popup'), s.page.getByRole('link', { name: 'attic', exact: true }).click()]);
      await L.until(() => popup.url() === 'http://10.0.0.3/' || popup.url().startsWith('chrome-error'), 'the controller page opened');
      await popup.close();
      assert.deepEqual(s.errors, []);
    });

    test('each column sorts both ways from the keyboard', async (t) => {
      const s = await open(t, { locale: W.locale, reply: reply(FLEET), routes: DETAIL_ROUTES, storage: { view: 'table' } });
      const p = s.page;
      await until(p, (x) => x.rows.length === 5 && x.rows[0][5] !== '', 'the table with its details');
      // Program's order: Porch, attic, Bench, Shed, Hall. Unknown values last both ways.
      const [P, A, B, S, H] = ['Porch', 'attic', 'Bench', 'Shed', 'Hall'];
      const orders = [
        [[P, A, S, H, B], [B, P, A, S, H]],
        [[A, B, H, P, S], [S, P, H, B, A]],
        [[A, P, B, S, H], [S, B, P, A, H]],
        [[B, A, P, S, H], [P, A, B, S, H]],
        [[P, B, A, S, H], [A, B, P, S, H]],
        [[A, B, P, S, H], [P, B, A, S, H]],
        [[B, P, A, S, H], [A, P, B, S, H]],
        [[A, P, B, S, H], [B, P, A, S, H]],
        [[A, B, P, S, H], [P, B, A, S, H]],
        [[A, P, B, S, H], [B, P, A, S, H]],
        [[A, B, P, S, H], [P, B, A, S, H]],
        // "mDNS" twice: the program's order between them, whichever the direction.
        code === 'en' ? [[A, B, S, P, H], [P, H, S, B, A]] : [[B, P, H, A, S], [S, A, P, H, B]],
      ];
      for (let col = 0; col < 12; col++) {
        const head = p.locator('#table [role=columnheader] button').nth(col);
        await head.focus();
        for (const [key, dir, order] of [['Enter', 'ascending', orders[col][0]], ['Space', 'descending', orders[col][1]]]) {
          await p.keyboard.press(key);
          const v = await until(p, (x) => x.sort[col] === dir, `${W.heads[col]} ${dir}`);
          assert.deepEqual(v.names, order, `${W.heads[col]} ${dir}`);
          assert.equal(v.sort.filter((x) => x !== null).length, 1);
          // The focus stays on the header, so the next key reverses again.
          assert.equal(await p.evaluate(() => document.activeElement.dataset.sort), String(col));
        }
      }
      // A click sorts too; a poll keeps the order.
      await p.locator('#table [role=columnheader] button').nth(1).click();
      await L.nextPoll(s);
      assert.deepEqual((await readTable(p)).names, [A, B, H, P, S]);
      assert.deepEqual(s.errors, []);
    });

    test('highlights on cards and rows', async (t) => {
      const devices = [
        device({ name: 'Desk', ip: '10.0.0.2', host: 'desk.local' }),
        device({ name: 'DESK', instance: 'desk (2)', ip: '10.0.0.3', host: 'desk-2.local' }),
        device({ name: 'Deck', ip: '10.0.0.4', host: 'deck.local' }),
        device({ name: 'Yard', ip: '10.0.0.5', host: 'yard.local' }),
      ];
      const details = {
        [devices[0].id]: { source: 'mdns', signal: 39, restarted: NOW - 61 * MIN },
        [devices[1].id]: { source: 'mdns', signal: 40, restarted: NOW - 59 * MIN },
        [devices[2].id]: { source: 'mdns', signal: 0, restarted: NOW - 90 * 1000 },
        [devices[3].id]: { source: 'mdns', restarted: 0 },
      };
      const s = await open(t, { locale: W.locale, reply: reply(devices), routes: { '/api/details': { details } } });
      const p = s.page;
      const marks = (sel) =>
        p.evaluate(
          (sel) => [...document.querySelectorAll(sel)].map((el) => [...el.querySelectorAll('.hl')].map((h) => [h.dataset.hl, h.textContent])),
          sel,
        );
      const want = [
        [['weak', W.weak], ['dup', W.dup]],
        [['restart', W.restarted(59)], ['dup', W.dup]],
        [['weak', W.weak], ['restart', W.restarted(1)]],
        [],
      ];
      await L.until(async () => JSON.stringify(await marks('#grid .card')) === JSON.stringify(want), 'the cards marked');
      await p.click('#viewTable');
      // The table's cells hold them column by column: name, signal, uptime.
      const rowWant = [
        [['dup', W.dup], ['weak', W.weak]],
        [['dup', W.dup], ['restart', W.restarted(59)]],
        [['weak', W.weak], ['restart', W.restarted(1)]],
        [],
      ];
      await L.until(async () => JSON.stringify(await marks('#rows [role=row]')) === JSON.stringify(rowWant), 'the rows marked');
      // The restart mark ages with the clock, and goes after an hour.
      await p.clock.runFor(MIN);
      await L.until(async () => (await marks('#rows [role=row]'))[1].length === 1, 'the hour over for DESK');
      assert.deepEqual((await marks('#rows [role=row]'))[2], [['weak', W.weak], ['restart', W.restarted(2)]]);
      // A name filtered out still counts: the other one is still listed.
      await p.fill('#q', 'desk.local');
      await L.until(async () => (await readTable(p)).rows.length === 1, 'the filter');
      assert.deepEqual(await marks('#rows [role=row]'), [[['dup', W.dup], ['weak', W.weak]]]);
      assert.deepEqual(s.errors, []);
    });
  });
}

describe('exports', () => {
  const devices = [
    device({ name: '=HYPERLINK("http://x")', ip: '10.0.0.2', host: 'a.local', version: '2.1.0', leds: 30, mac: 'AA:BB:CC:00:00:01' }),
    device({ name: 'Café "Zoé", salon', ip: '10.0.0.3', host: 'b.local', version: '2.0.1', mac: 'AA:BB:CC:00:00:02' }),
    device({ name: '-2+3', ip: '10.0.0.4', host: 'c.local', online: false }),
    device({ name: '@sum', ip: '10.0.0.5', host: 'd.local' }),
    device({ name: 'Line\nbreak', ip: '10.0.0.6', host: 'e.local' }),
    device({ name: 'Hidden', ip: '10.0.9.9', host: 'hidden.local' }),
  ];
  const details = { [devices[0].id]: { source: 'mdns', signal: 72, rssi: -64, channel: 6, uptime: 1500, read: NOW, freeHeap: 154320 } };

  async function exported(s, button) {
    const [dl] = await Promise.all([s.page.waitForEvent('download'), s.page.click(button)]);
    return { name: dl.suggestedFilename(), bytes: fs.readFileSync(await dl.path()) };
  }

  for (const [code, W] of Object.entries(LANGS)) {
    test(`CSV and JSON hold the rows shown, in the order shown (${code})`, async (t) => {
      const s = await open(t, { locale: W.locale, reply: reply(devices), routes: { '/api/details': { details } }, storage: { view: 'table' } });
      const p = s.page;
      await until(p, (x) => x.rows.length === 6 && x.rows[0][5] !== '', 'the table');
      // Filtered, then sorted by name, descending.
      await p.fill('#q', '10.0.0.');
      await p.locator('#table [role=columnheader] button').nth(1).click();
      await p.locator('#table [role=columnheader] button').nth(1).click();
      const v = await until(p, (x) => x.rows.length === 5 && x.sort[1] === 'descending', 'the filtered, sorted table');
      const order = v.names;

      const csv = await exported(s, '#exportCsv');
      assert.equal(csv.name, 'tavorinex-controllers-2023-11-14.csv');
      assert.deepEqual([...csv.bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
      const text = csv.bytes.subarray(3).toString('utf8');
      const cells = (name) => {
        const d = devices.find((x) => x.name === name);
        const f = [d.online ? W.online : W.offline, name, d.ip, d.version, d.leds ? String(d.leds) : '', '', '', '', '', '', d.mac, 'mDNS'];
        if (d === devices[0]) Object.assign(f, { 5: W.pct(72) + ' (-64 dBm)', 6: '6', 8: '25 min', 9: W.kib(151) });
        return f;
      };
      const quoted = {
        '=HYPERLINK("http://x")': `"'=HYPERLINK(""http://x"")"`,
        'Café "Zoé", salon': '"Café ""Zoé"", salon"',
        '-2+3': "'-2+3",
        '@sum': "'@sum",
        'Line\nbreak': '"Line\nbreak"',
      };
      const lines = [W.heads.map((h) => (h.includes("'") ? h : h)).join(',')];
      for (const name of order) {
        const f = cells(name);
        lines.push(f.map((c, i) => (i === 1 ? quoted[name] : c)).join(','));
      }
      assert.equal(text, lines.join('\r\n') + '\r\n');

      const json = await exported(s, '#exportJson');
      assert.equal(json.name, 'tavorinex-controllers-2023-11-14.json');
      const rows = JSON.parse(json.bytes.toString('utf8'));
      assert.deepEqual(
        rows,
        order.map((name) => Object.fromEntries(cells(name).map((c, i) => [LANGS.en.heads[i], c]))),
      );
      assert.deepEqual(s.errors, []);
    });
  }

  test('the exports are offered in the table view only', async (t) => {
    const s = await open(t, { reply: reply(devices) });
    assert.equal(await s.page.getByRole('button', { name: 'Export CSV' }).count(), 0);
    await s.page.click('#viewTable');
    await L.until(async () => (await s.page.getByRole('button', { name: 'Export CSV', exact: true }).count()) === 1, 'the export buttons');
    assert.equal(await s.page.getByRole('button', { name: 'Export JSON', exact: true }).count(), 1);
  });
});

describe('polls', () => {
  test('an unchanged list (304) keeps the one on screen; a new tag brings the new list', async (t) => {
    const first = [device({ name: 'Desk', ip: '10.0.0.2', host: 'desk.local' }), device({ name: 'Porch', ip: '10.0.0.3', host: 'porch.local' })];
    const s = await open(t, { reply: reply(first), wait: false });
    s.api.etag = '"v1"';
    await L.applied(s);
    await L.nextPoll(s);
    // The list did not change, so the reply being applied does not show that
    // the page has read the tag yet: wait for the tag itself.
    await L.until(async () => (await s.page.evaluate(() => etag)) === '"v1"', 'the tag kept');
    const sent = s.api.ifNoneMatch.length;
    await L.nextPoll(s);
    assert.equal(s.api.ifNoneMatch.at(-1), '"v1"');
    // The program says nothing changed: the page keeps its list, even though
    // the test's reply (not sent) differs now.
    s.api.reply = reply([first[0]]);
    for (let i = 0; i < 3; i++) {
      // nextPoll would wait for the test's reply to show: here it must not.
      const n = s.api.polls;
      await s.page.clock.runFor(1500);
      await L.until(() => s.api.polls > n, 'a poll');
    }
    assert.ok(s.api.ifNoneMatch.length >= sent + 3);
    assert.deepEqual(s.api.ifNoneMatch.slice(sent), s.api.ifNoneMatch.slice(sent).map(() => '"v1"'));
    assert.equal(await s.page.locator('#grid .card').count(), 2);
    assert.equal(await s.page.evaluate(() => data.devices.length), 2);
    await s.page.click('#viewTable');
    await L.until(async () => (await readTable(s.page)).rows.length === 2, 'the table from the kept list');
    // A new version.
    s.api.etag = '"v2"';
    await L.nextPoll(s);
    await L.until(async () => (await readTable(s.page)).rows.length === 1, 'the new list');
    await L.nextPoll(s);
    assert.equal(s.api.ifNoneMatch.at(-1), '"v2"');
    // A program without tags: no If-None-Match is sent.
    s.api.etag = null;
    s.api.reply = reply(first);
    await L.nextPoll(s);
    await L.nextPoll(s);
    assert.equal(s.api.ifNoneMatch.at(-1), null);
    assert.deepEqual(s.errors, []);
  });

  test('changes since the list held: after each, the page holds the whole list, in order', async (t) => {
    const strip = (i, more = {}) => device({ name: `Strip ${i}`, ip: `10.0.0.${i + 2}`, host: `s${i}.local`, leds: 30, ...more });
    const list = Array.from({ length: 6 }, (_, i) => strip(i));
    const steps = [
      ['one changed', (l) => l.map((d, i) => (i === 3 ? { ...d, leds: 31 } : d))],
      ['two changed', (l) => l.map((d, i) => (i === 0 || i === 5 ? { ...d, version: '2.2.0' } : d))],
      ['added between', (l) => [...l.slice(0, 2), strip(10, { name: 'Strip 1b' }), ...l.slice(2)]],
      ['gone', (l) => l.filter((_, i) => i !== 4)],
      ['moved and changed', (l) => [l[3], ...l.slice(0, 3), { ...l[4], online: false }, ...l.slice(5)]],
      ['all gone but one, one added', (l) => [l[1], strip(11)]],
      ['emptied', () => []],
      ['back', () => list],
    ];
    for (const v of ['cards', 'table']) {
      const s = await openWithChanges(t, list, '"v0"', { view: v });
      const sel = v === 'cards' ? '#grid .card [data-copy]' : '#rows [role=row]';
      const shownIps = () =>
        s.page.evaluate(
          ({ sel, v }) => [...document.querySelectorAll(sel)].map((el) => (v === 'cards' ? el.dataset.copy : el.children[2].textContent)),
          { sel, v },
        );
      let n = 0;
      for (const [what, edit] of steps) {
        const sent = s.api.deltasSent;
        s.api.reply = reply(edit(s.api.reply.devices), { lastScan: 1700000000000 + ++n });
        s.api.etag = `"v${n}"`;
        await L.nextPoll(s);
        assert.ok(s.api.deltasSent > sent, `${v}, ${what}: answered with changes`);
        assert.equal(s.api.since.at(-1), `"v${n - 1}"`, `${v}, ${what}`);
        const ips = s.api.reply.devices.map((d) => d.ip);
        await L.until(async () => JSON.stringify(await shownIps()) === JSON.stringify(ips), `${v}, ${what}: shown in order`);
      }
      // Nothing changed: a 304, and the list stays.
      await L.nextPoll(s);
      assert.equal(s.api.ifNoneMatch.at(-1), `"v${n}"`);
      assert.deepEqual(s.errors, []);
    }
  });

  test('changes that do not fit the list held bring the whole list at once', async (t) => {
    const list = Array.from({ length: 4 }, (_, i) => device({ name: `Lamp ${i}`, ip: `10.0.1.${i + 2}`, host: `l${i}.local` }));
    const tail = { interfaces: null, lastScan: 1700000000000, scanning: false };
    const bad = [
      ['an unknown device without its place', { changed: [device({ name: 'Nowhere', ip: '10.0.1.99' })], removed: [], ...tail }],
      ['an order naming an unknown id', { changed: [], removed: [], order: ['nobody'], ...tail }],
      ['an order missing a device', { changed: [], removed: [], order: [list[0].id], ...tail }],
      ['an order naming one twice', { changed: [], removed: [], order: [list[0].id, list[0].id], ...tail }],
      ['a changed device without an id', { changed: [{ name: 'x' }], removed: [], ...tail }],
      ['no list of changes', { changed: 5, removed: [], ...tail }],
    ];
    const s = await openWithChanges(t, list, '"w0"');
    let n = 0;
    for (const [what, answer] of bad) {
      n++;
      s.api.changes = () => answer;
      const polls = s.api.polls;
      s.api.reply = reply(list.slice(0, 1 + (n % 4)), { lastScan: 1700000000000 + n });
      s.api.etag = `"w${n}"`;
      await s.page.clock.runFor(1500);
      // The poll that got the changes, then one without a tag for the whole list.
      await L.until(() => s.api.polls >= polls + 2, `${what}: asked again`);
      await L.applied(s);
      assert.equal(s.api.since[polls], `"w${n - 1}"`, what);
      assert.equal(s.api.since[polls + 1], null, what);
      assert.equal(s.api.ifNoneMatch[polls + 1], null, what);
      assert.equal(await s.page.locator('#grid .card').count(), 1 + (n % 4), what);
    }
    // Changes that fit are taken again.
    s.api.changes = L.changesBetween;
    const sent = s.api.deltasSent;
    s.api.reply = reply(list);
    s.api.etag = '"w-last"';
    await L.nextPoll(s);
    assert.ok(s.api.deltasSent > sent);
    assert.deepEqual(s.errors, []);
  });

  test('devices changed in place are drawn as a whole redraw would draw them', async (t) => {
    const strip = (i, more = {}) => device({ name: `Strip ${i}`, ip: `10.0.0.${i + 2}`, host: `s${i}.local`, leds: 30 + i, ...more });
    const list = Array.from({ length: 6 }, (_, i) => strip(i));
    // Each edit keeps every device in its place; some change what the other
    // devices or the page around them read.
    const steps = [
      ['a count', (l) => l.map((d, i) => (i === 3 ? { ...d, leds: 99 } : d))],
      ["another's name", (l) => l.map((d, i) => (i === 1 ? { ...d, name: 'strip 4' } : d))],
      ['its own name again', (l) => l.map((d, i) => (i === 1 ? { ...d, name: 'Strip 1' } : d))],
      ['the same name in capitals', (l) => l.map((d, i) => (i === 2 ? { ...d, name: 'STRIP 2' } : d))],
      ['offline', (l) => l.map((d, i) => (i === 0 ? { ...d, online: false } : d))],
      ['out of the filter', (l) => l.map((d, i) => (i === 5 ? { ...d, name: 'Lamp', instance: 'lamp' } : d))],
      ['pre-2.0 now', (l) => l.map((d, i) => (i === 4 ? { ...d, service: 'wled' } : d))],
      ['back in', (l) => l.map((d, i) => (i === 5 || i === 4 ? list[i] : d))],
      ['a count that sorts elsewhere', (l) => l.map((d, i) => (i === 0 ? { ...d, leds: 1 } : d))],
    ];
    // What is on screen, and the same drawn from nothing.
    const snapshot = (sel) =>
      [...document.querySelectorAll(sel)].map((el) => el.outerHTML).join('\n') + '\n' + document.getElementById('count').textContent;
    const fresh = () => {
      factCache.clear();
      cardEls.clear();
      rowEls.clear();
      grid.replaceChildren();
      tableBody.replaceChildren();
      drawn = null;
      render();
    };
    for (const [v, how] of [['cards', 'filtered'], ['table', 'sorted by LEDs']]) {
      const s = await openWithChanges(t, list, '"x0"', { view: v });
      const sel = v === 'cards' ? '#grid .card' : '#rows [role=row]';
      if (v === 'cards') {
        await s.page.fill('#q', 'strip');
        await s.page.click('#legacy');
      } else {
        await s.page.click('[data-sort="4"]');
      }
      let n = 0;
      for (const [what, edit] of steps) {
        const sent = s.api.deltasSent;
        s.api.reply = reply(edit(s.api.reply.devices), { lastScan: 1700000000000 });
        s.api.etag = `"x${++n}"`;
        await L.nextPoll(s);
        assert.ok(s.api.deltasSent > sent, `${v}, ${what}: answered with changes`);
        const got = await s.page.evaluate(snapshot, sel);
        await s.page.evaluate(fresh);
        assert.equal(got, await s.page.evaluate(snapshot, sel), `${v} ${how}, ${what}`);
      }
      assert.deepEqual(s.errors, []);
    }
  });

  test("new details redraw a row whose cells changed, and leave a card that shows none of them", async (t) => {
    const list = Array.from({ length: 3 }, (_, i) => device({ name: `Strip ${i}`, ip: `10.0.0.${i + 2}`, host: `s${i}.local` }));
    const at = (uptime, signal) => ({ details: Object.fromEntries(list.map((d) => [d.id, { source: 'mdns', uptime, signal, read: 0 }])) });
    const details = { value: at(100, 80) };
    const s = await open(t, { reply: reply(list), routes: { '/api/details': () => ({ json: details.value }) } });
    const redrawn = async (sel, edit, what) => {
      await s.page.evaluate(() => pollDetails());
      await L.until(() => s.page.evaluate((n) => detailsText.includes(`"uptime":${n}`), details.value.details[list[0].id].uptime), 'the details');
      await s.page.evaluate((sel) => document.querySelectorAll(sel).forEach((el) => (el.dataset.old = '1')), sel);
      details.value = edit;
      await s.page.evaluate(() => pollDetails());
      await L.until(() => s.page.evaluate((n) => detailsText.includes(`"uptime":${n}`), edit.details[list[0].id].uptime), what);
      return s.page.evaluate((sel) => [...document.querySelectorAll(sel)].map((el) => el.dataset.old !== '1'), sel);
    };
    // Uptime and signal are the table's alone; a weak signal is marked on the card too.
    assert.deepEqual(await redrawn('#grid .card', at(7200, 79), 'uptime and signal'), [false, false, false]);
    assert.deepEqual(await redrawn('#grid .card', at(7300, 20), 'a weak signal'), [true, true, true]);
    await s.page.click('#viewTable');
    await L.until(async () => (await readTable(s.page)).rows.length === 3, 'the table');
    assert.deepEqual(await redrawn('#rows [role=row]', at(90000, 20), 'uptime'), [true, true, true]);
    assert.deepEqual(s.errors, []);
  });

  test('a poll redraws only the card or row that changed', async (t) => {
    const list = Array.from({ length: 6 }, (_, i) => device({ name: `Strip ${i}`, ip: `10.0.0.${i + 2}`, host: `s${i}.local`, leds: 30 }));
    for (const v of ['cards', 'table']) {
      const s = await open(t, { reply: reply(structuredClone(list)), storage: { view: v } });
      const sel = v === 'cards' ? '#grid .card' : '#rows [role=row]';
      await L.until(async () => (await s.page.locator(sel).count()) === 6, v);
      await s.page.evaluate((sel) => document.querySelectorAll(sel).forEach((el) => (el.dataset.old = '1')), sel);
      s.api.reply.devices[3].leds = 31;
      await L.nextPoll(s);
      const old = await s.page.evaluate((sel) => [...document.querySelectorAll(sel)].map((el) => el.dataset.old === '1'), sel);
      assert.deepEqual(old, [true, true, true, false, true, true], v);
      assert.ok(await s.page.locator(sel).nth(3).textContent().then((x) => x.includes('31')), v);
    }
  });
});
