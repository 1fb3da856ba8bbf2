// The page in headless Chromium, with the device list answered by the test.
//
// The page itself is the real program's: it is started in a namespace of
// this test, serves "/" once, and those bytes are then handed to every test
// page through interception, together with the fake API's replies. Each
// test page has a paused clock, so polls (every 1500 ms) and the toast timer
// run only when a test moves the clock.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import * as L from './lib.mjs';

L.requireRoot();

const { device, reply } = L;
// 14:03:04 in Toronto on 15 January 2024 (UTC-5).
const LAST_SCAN = Date.UTC(2024, 0, 15, 19, 3, 4);

let browser;
let served;
let close;

before(async () => {
  ({ browser, served, close } = await L.servePage('web'));
});

after(async () => {
  await close?.();
});

const open = (t, opts) => L.openPage(browser, served, t, opts);
const { applied, nextPoll, reload } = L;

const text = (page, sel) => page.locator(sel).evaluate((el) => el.textContent);

/** Everything the test reads of the screen, as plain values. */
function screen(page) {
  return page.evaluate(() => {
    const shown = (el) => !!el && !el.hidden && getComputedStyle(el).display !== 'none';
    const empty = document.getElementById('empty');
    const scan = document.getElementById('scan');
    return {
      htmlLang: document.documentElement.lang,
      langButton: document.getElementById('lang').textContent,
      scanLabel: scan.textContent,
      spinner: shown(scan.querySelector('.spin')),
      status: document.getElementById('status').textContent,
      count: document.getElementById('count').textContent,
      foot: document.getElementById('foot').textContent,
      placeholder: document.getElementById('q').placeholder,
      legacyLabel: document.querySelector('label').textContent,
      legacyChecked: document.getElementById('legacy').checked,
      empty: shown(empty),
      emptyTitle: shown(empty) ? empty.querySelector('h2').textContent : null,
      emptyPulse: empty.querySelector('svg').classList.contains('pulse'),
      tips: shown(empty.querySelector('ul')) ? [...empty.querySelectorAll('li')].map((li) => li.textContent) : [],
      gridChildren: document.getElementById('grid').children.length,
      cards: [...document.querySelectorAll('#grid .card')].map((c) => {
        const link = c.querySelector('a');
        const copy = c.querySelector('[data-copy]');
        const rows = {};
        c.querySelectorAll('dt').forEach((dt) => {
          rows[dt.textContent] = dt.nextElementSibling.textContent;
        });
        const dot = c.querySelector('.dot');
        return {
          name: c.querySelector('.name').textContent,
          title: c.querySelector('.name').title,
          badge: c.querySelector('.badge').textContent,
          badgeOld: c.querySelector('.badge').classList.contains('old'),
          opacity: getComputedStyle(c).opacity,
          dot: getComputedStyle(dot).backgroundColor,
          glow: getComputedStyle(dot).boxShadow !== 'none',
          rows,
          pendingPulse: !!c.querySelector('dd .pulse'),
          open: link && { href: link.getAttribute('href'), text: link.textContent, target: link.target, rel: link.rel },
          copy: copy && { ip: copy.getAttribute('data-copy'), text: copy.textContent },
          buttons: c.querySelectorAll('a, button').length,
        };
      }),
    };
  });
}

const names = async (page) => (await screen(page)).cards.map((c) => c.name);

// ---------------------------------------------------------------------------

describe('serving', () => {
  test('the program serves the page file as it is, as uncached UTF-8 HTML', async () => {
    assert.equal(served.status, 200);
    assert.equal(served.headers['content-type'], 'text/html; charset=utf-8');
    assert.equal(served.headers['cache-control'], 'no-store');
    const file = fs.readFileSync(path.join(L.SOURCE, 'src', 'web', 'index.html'));
    assert.ok(served.body.equals(file), 'served bytes differ from src/web/index.html (rebuild?)');
  });

  test('only the path "/" is the page; a query string is ignored', async (t) => {
    const ctx = await browser.newContext();
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    const cases = [
      { path: '/?from=tray', status: 200, page: true },
      { path: '/index.html', status: 404, page: false },
      { path: '/favicon.ico', status: 404, page: false },
    ];
    for (const c of cases) {
      const resp = await page.goto(L.ORIGIN + c.path);
      assert.equal(resp.status(), c.status, c.path);
      assert.equal((await resp.body()).equals(served.body), c.page, c.path);
    }
  });

  test('the document is French before any script runs', async (t) => {
    const ctx = await browser.newContext({ javaScriptEnabled: false, locale: 'en-US' });
    t.after(() => ctx.close());
    const page = await ctx.newPage();
    const api = new L.FakeApi(served, reply());
    await ctx.route('**/*', (route) => api.handle(route));
    await page.goto(L.ORIGIN + '/');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'fr');
    assert.equal(await page.evaluate(() => document.characterSet), 'UTF-8');
    assert.equal(await page.title(), 'Tavorinex Finder');
  });
});

describe('start-up', () => {
  const cases = [
    { locale: 'en-US', scanLabel: 'Scanning…', count: '0 devices', foot: 'Interfaces: none', title: 'Looking for Tavorinex controllers…' },
    { locale: 'fr-FR', scanLabel: 'Recherche en cours…', count: '0 appareils', foot: 'Interfaces : aucune', title: 'Recherche des contrôleurs Tavorinex…' },
  ];
  for (const c of cases) {
    test(`before the first reply the page is searching (${c.locale})`, async (t) => {
      const s = await open(t, { locale: c.locale, mode: 'hold', wait: false });
      await L.until(() => s.api.polls === 1, 'the first poll');
      const v = await screen(s.page);
      assert.equal(v.scanLabel, c.scanLabel);
      assert.equal(v.spinner, true);
      assert.equal(v.count, c.count);
      assert.equal(v.status, '');
      assert.equal(v.foot, c.foot);
      assert.equal(v.gridChildren, 0);
      assert.equal(v.empty, true);
      assert.equal(v.emptyTitle, c.title);
      assert.equal(v.emptyPulse, true);
      assert.deepEqual(v.tips, []);
      assert.deepEqual(s.errors, []);
    });
  }

  const langs = [
    { name: 'German browser, nothing stored', locale: 'de-DE', want: 'fr' },
    { name: 'Japanese browser, nothing stored', locale: 'ja-JP', want: 'fr' },
    { name: 'US English browser', locale: 'en-US', want: 'en' },
    { name: 'British English browser', locale: 'en-GB', want: 'en' },
    { name: 'browser language "en" alone', locale: 'en', want: 'en' },
    // The language text must start with "en" as written.
    { name: 'browser language written "EN-us"', locale: 'EN-us', want: 'fr' },
    { name: 'French browser', locale: 'fr-CA', want: 'fr' },
    { name: 'stored en beats a German browser', locale: 'de-DE', storage: { lang: 'en' }, want: 'en' },
    { name: 'stored fr beats an English browser', locale: 'en-US', storage: { lang: 'fr' }, want: 'fr' },
    { name: 'an unknown stored value counts as none', locale: 'en-US', storage: { lang: 'de' }, want: 'en' },
  ];
  const look = {
    fr: { langButton: 'EN', scanLabel: 'Rechercher', placeholder: 'Filtrer par nom, IP ou MAC', legacyLabel: 'Afficher les appareils Tavorinex pré-2.0' },
    en: { langButton: 'FR', scanLabel: 'Scan', placeholder: 'Filter by name, IP or MAC', legacyLabel: 'Show Tavorinex pre-2.0 devices' },
  };
  for (const c of langs) {
    test(`initial language: ${c.name}`, async (t) => {
      const s = await open(t, { locale: c.locale, storage: c.storage });
      const v = await screen(s.page);
      assert.equal(v.htmlLang, c.want);
      for (const [k, want] of Object.entries(look[c.want])) assert.equal(v[k], want, k);
      assert.deepEqual(s.errors, []);
    });
  }

  test('without usable storage the page takes the browser language and keeps choices until reload', async (t) => {
    const s = await open(t, {
      locale: 'en-US',
      storage: { legacy: '0', lang: 'fr' },
      init: [
        () => {
          Object.defineProperty(window, 'localStorage', {
            get() {
              throw new DOMException('denied', 'SecurityError');
            },
          });
        },
      ],
      reply: reply([device({ name: 'Old', service: 'wled', ip: '10.0.0.2' })]),
    });
    let v = await screen(s.page);
    assert.equal(v.htmlLang, 'en');
    assert.equal(v.legacyChecked, true);
    assert.deepEqual(v.cards.map((c) => c.name), ['Old']);
    await s.page.click('#lang');
    await s.page.click('#legacy');
    v = await screen(s.page);
    assert.equal(v.htmlLang, 'fr');
    assert.deepEqual(v.cards, []);
    await reload(s);
    v = await screen(s.page);
    assert.equal(v.htmlLang, 'en');
    assert.equal(v.legacyChecked, true);
    assert.deepEqual(s.errors, []);
  });
});

describe('language', () => {
  test('the language button switches every text, the document language, and is remembered', async (t) => {
    const s = await open(t, {
      locale: 'de-DE',
      reply: reply(
        [
          device({ name: 'Desk', ip: '10.0.0.2', host: 'desk.local', leds: 30, online: false }),
          device({ name: 'Shelf', service: 'wled', ip: '', port: 81 }),
        ],
        { interfaces: [] },
      ),
    });
    const fr = await screen(s.page);
    assert.equal(fr.htmlLang, 'fr');
    assert.equal(fr.count, '1 appareil');
    assert.equal(fr.foot, 'Interfaces : aucune');
    assert.deepEqual(fr.cards[0].rows, { IP: '10.0.0.2', Hôte: 'desk.local', DEL: '30' });
    assert.equal(fr.cards[0].badge, 'Tavorinex 2.0 · hors ligne');
    assert.equal(fr.cards[0].open.text, 'Ouvrir');
    assert.equal(fr.cards[0].copy.text, "Copier l'IP");
    assert.deepEqual([fr.cards[1].badge, fr.cards[1].rows], ['Pré-2.0', { IP: 'en attente…:81' }]);

    await s.page.click('#lang');
    const en = await screen(s.page);
    assert.equal(en.htmlLang, 'en');
    assert.equal(en.langButton, 'FR');
    assert.equal(en.scanLabel, 'Scan');
    assert.equal(en.placeholder, 'Filter by name, IP or MAC');
    assert.equal(en.legacyLabel, 'Show Tavorinex pre-2.0 devices');
    assert.equal(en.count, '1 device');
    assert.equal(en.foot, 'Interfaces: none');
    assert.deepEqual(en.cards[0].rows, { IP: '10.0.0.2', Host: 'desk.local', LEDs: '30' });
    assert.equal(en.cards[0].badge, 'Tavorinex 2.0 · offline');
    assert.deepEqual([en.cards[1].badge, en.cards[1].rows], ['Pre-2.0', { IP: 'pending…:81' }]);
    assert.equal(await s.page.evaluate(() => localStorage.getItem('lang')), 'en');

    await reload(s);
    assert.equal((await screen(s.page)).htmlLang, 'en');
    await s.page.click('#lang');
    assert.equal(await s.page.evaluate(() => localStorage.getItem('lang')), 'fr');
    assert.equal((await screen(s.page)).langButton, 'EN');
  });

  const times = [
    { locale: 'en-US', prefix: 'Last scan: ', time: '2:03:04 p.m.' },
    { locale: 'de-DE', prefix: 'Dernière recherche : ', time: '14 h 03 min 04 s' },
  ];
  for (const c of times) {
    test(`the status shows the last scan's local time of day (${c.prefix.trim()})`, async (t) => {
      const s = await open(t, { locale: c.locale, reply: reply([], { lastScan: LAST_SCAN }) });
      const status = (await screen(s.page)).status;
      assert.ok(status.startsWith(c.prefix), JSON.stringify(status));
      // ICU separates some parts with no-break spaces; the words are what matter.
      assert.equal(status.slice(c.prefix.length).replace(/[\u00a0\u202f]/g, ' '), c.time);

      // While a new scan runs the previous time stays; before any scan there is none.
      s.api.reply = reply([], { lastScan: LAST_SCAN, scanning: true });
      await nextPoll(s);
      assert.equal((await screen(s.page)).status, status);
      s.api.reply = reply([], { lastScan: 0, scanning: true });
      await nextPoll(s);
      assert.equal((await screen(s.page)).status, '');
    });
  }
});

describe('cards', () => {
  test('the name is cleaned for display only', async (t) => {
    const s = await open(t);
    const cases = [
      ['wled-kitchen', 'Tavorinex-kitchen'],
      ['WLED_desk', 'Tavorinex_desk'],
      ['Wled porch', 'Tavorinex porch'],
      ['wled', 'Tavorinex'],
      ['wledkitchen', 'wledkitchen'],
      ['wled.kitchen', 'wled.kitchen'],
      ['my wled', 'my wled'],
      ['', ''],
      [undefined, ''],
      [null, ''],
    ];
    for (const [input, want] of cases) {
      assert.equal(await s.page.evaluate((v) => clean(v), input), want, String(input));
    }
  });

  test('rows, badges and links follow each device', async (t) => {
    const devices = [
      device({ name: 'Full', ip: '192.168.1.5', port: 8080, host: 'full.local', version: '0.15.0', leds: 120, mac: 'aa:bb:cc:dd:ee:ff' }),
      device({ name: 'Bare', ip: '192.168.1.6', port: 80 }),
      device({ name: 'NoPort', ip: '192.168.1.7', port: 0 }),
      device({ name: 'Side', ip: '192.168.1.8', port: 81, host: 'wledside.local' }),
      device({ name: 'wledkitchen', ip: '192.168.1.9', host: 'WLED-Kitchen.local', service: 'wled' }),
      device({ name: 'Wait81', ip: '', port: 81 }),
      device({ name: 'Wait80', ip: '', port: 80, host: 'wait.local' }),
      device({ name: 'wled-gone', ip: '192.168.1.10', service: 'wled', online: false }),
    ];
    const s = await open(t, { reply: reply(devices) });
    const byName = Object.fromEntries((await screen(s.page)).cards.map((c) => [c.name, c]));
    const cases = [
      { name: 'Full', rows: { IP: '192.168.1.5:8080', Host: 'full.local', Version: '0.15.0', LEDs: '120', MAC: 'aa:bb:cc:dd:ee:ff' }, href: 'http://192.168.1.5:8080/', badge: 'Tavorinex 2.0' },
      { name: 'Bare', rows: { IP: '192.168.1.6' }, href: 'http://192.168.1.6/', badge: 'Tavorinex 2.0' },
      { name: 'NoPort', rows: { IP: '192.168.1.7' }, href: 'http://192.168.1.7/', badge: 'Tavorinex 2.0' },
      { name: 'Side', rows: { IP: '192.168.1.8:81' }, href: 'http://192.168.1.8:81/', badge: 'Tavorinex 2.0' },
      { name: 'wledkitchen', rows: { IP: '192.168.1.9' }, href: 'http://192.168.1.9/', badge: 'Pre-2.0', old: true },
      { name: 'Wait81', rows: { IP: 'pending…:81' }, href: null, pending: true, badge: 'Tavorinex 2.0' },
      { name: 'Wait80', rows: { IP: 'pending…', Host: 'wait.local' }, href: null, pending: true, badge: 'Tavorinex 2.0' },
      { name: 'Tavorinex-gone', rows: { IP: '192.168.1.10' }, href: 'http://192.168.1.10/', badge: 'Pre-2.0 · offline', old: true, offline: true },
    ];
    assert.deepEqual(Object.keys(byName).sort(), cases.map((c) => c.name).sort());
    for (const c of cases) {
      const card = byName[c.name];
      assert.deepEqual(card.rows, c.rows, c.name);
      assert.equal(card.title, c.name, c.name);
      assert.equal(card.badge, c.badge, c.name);
      assert.equal(card.badgeOld, !!c.old, c.name);
      assert.equal(card.pendingPulse, !!c.pending, c.name);
      assert.equal(card.opacity, c.offline ? '0.5' : '1', c.name);
      assert.equal(card.glow, !c.offline, c.name);
      assert.equal(card.dot, c.offline ? 'rgb(90, 86, 80)' : 'rgb(61, 220, 132)', c.name);
      if (c.href === null) {
        assert.equal(card.buttons, 0, c.name);
      } else {
        assert.deepEqual(card.open, { href: c.href, text: 'Open', target: '_blank', rel: 'noopener noreferrer' }, c.name);
        assert.deepEqual(card.copy, { ip: new URL(c.href).hostname, text: 'Copy IP' }, c.name);
      }
    }
  });

  const counts = [
    { online: [true, false, false], want: '1 device', wantFr: '1 appareil' },
    { online: [false, false, false], want: '0 devices', wantFr: '0 appareils' },
    { online: [true, true, false], want: '2 devices', wantFr: '2 appareils' },
  ];
  for (const c of counts) {
    test(`the count covers online cards only (${c.online.join(',')})`, async (t) => {
      const devices = c.online.map((online, i) => device({ name: `D${i}`, ip: `10.0.0.${i + 1}`, online }));
      const s = await open(t, { reply: reply(devices) });
      const v = await screen(s.page);
      assert.equal(v.cards.length, 3);
      assert.equal(v.count, c.want);
      await s.page.click('#lang');
      assert.equal((await screen(s.page)).count, c.wantFr);
    });
  }

  const ifaces = [
    { interfaces: null, en: 'Interfaces: none', fr: 'Interfaces : aucune' },
    { interfaces: [], en: 'Interfaces: none', fr: 'Interfaces : aucune' },
    { interfaces: ['en0 (192.168.1.10)'], en: 'Interfaces: en0 (192.168.1.10)', fr: 'Interfaces : en0 (192.168.1.10)' },
    { interfaces: ['en0 (192.168.1.10)', 'en5 (10.0.0.4)'], en: 'Interfaces: en0 (192.168.1.10), en5 (10.0.0.4)', fr: 'Interfaces : en0 (192.168.1.10), en5 (10.0.0.4)' },
  ];
  for (const c of ifaces) {
    test(`footer for interfaces ${JSON.stringify(c.interfaces)}`, async (t) => {
      const s = await open(t, { reply: reply([], { interfaces: c.interfaces }) });
      assert.equal((await screen(s.page)).foot, c.en);
      await s.page.click('#lang');
      assert.equal((await screen(s.page)).foot, c.fr);
    });
  }

  test('texts from devices are shown as text and never run', async (t) => {
    const hostile = [
      device({ name: '<img src=x onerror="window.pwned=1">', ip: '10.0.0.2', mac: '<b>aa</b>' }),
      device({ name: '"><script>window.pwned=2</script>', ip: '10.0.0.3', version: "'><svg onload=window.pwned=3>" }),
      device({ name: "Tom & Jerry's &amp; co", ip: '10.0.0.4" onmouseover="window.pwned=4', host: '<iframe src=javascript:window.pwned=5>.local' }),
    ];
    const s = await open(t, { reply: reply(hostile) });
    const v = await screen(s.page);
    assert.deepEqual(
      v.cards.map((c) => [c.name, c.title]),
      hostile.map((d) => [d.name, d.name]),
    );
    assert.equal(v.cards[0].rows.MAC, '<b>aa</b>');
    assert.equal(v.cards[1].rows.Version, "'><svg onload=window.pwned=3>");
    assert.equal(v.cards[2].rows.Host, '<iframe src=javascript:window.pwned=5>.local');
    assert.equal(v.cards[2].copy.ip, '10.0.0.4" onmouseover="window.pwned=4');
    await s.page.hover('#grid .card:nth-child(3) [data-copy]');
    const found = await s.page.evaluate(() => ({
      pwned: window.pwned,
      elements: document.querySelectorAll('#grid img, #grid script, #grid svg, #grid b, #grid iframe').length,
      handlers: document.querySelectorAll('#grid [onerror], #grid [onload], #grid [onmouseover]').length,
    }));
    assert.deepEqual(found, { pwned: undefined, elements: 0, handlers: 0 });
    assert.deepEqual(s.errors, []);
  });
});

describe('filtering', () => {
  const devices = [
    device({ name: 'Desk', instance: 'desk-strip', ip: '10.0.0.2', mac: 'aa:bb:cc:00:11:22', host: 'desk.local' }),
    device({ name: 'wled-kitchen', instance: 'wled-kitchen', service: 'wled', ip: '10.0.0.3', host: 'wled-kitchen.local', mac: 'AA:BB:CC:33:44:55' }),
    device({ name: 'Porch', instance: 'porch', ip: '', online: false }),
  ];

  test('search runs over the raw name, instance, address, MAC and host', async (t) => {
    const s = await open(t, { reply: reply(devices) });
    const cases = [
      { q: '', want: ['Desk', 'Tavorinex-kitchen', 'Porch'] },
      { q: 'desk desk', want: ['Desk'] },
      { q: 'wled', want: ['Tavorinex-kitchen'] },
      { q: 'WLED-K', want: ['Tavorinex-kitchen'] },
      { q: 'tavorinex', want: [] },
      { q: '10.0.0.', want: ['Desk', 'Tavorinex-kitchen'] },
      { q: 'aa:bb:cc:33', want: ['Tavorinex-kitchen'] },
      { q: 'AA:BB:CC:00', want: ['Desk'] },
      { q: '  PORCH  ', want: ['Porch'] },
      { q: 'desk.local', want: ['Desk'] },
      { q: 'strip 10.0', want: ['Desk'] },
    ];
    for (const c of cases) {
      await s.page.fill('#q', c.q);
      assert.deepEqual(await names(s.page), c.want, JSON.stringify(c.q));
    }
  });

  test('the filter lower-cases each character on its own, as the program does', async (t) => {
    const s = await open(t, {
      reply: reply([device({ name: 'İzmir', ip: '10.0.0.5' }), device({ name: 'ΦΩΣ', ip: '10.0.0.6' }), device({ name: 'Desk', ip: '10.0.0.7' })]),
    });
    const cases = [
      // "İ" lowers to "i", not to "i" and a combining dot above.
      { q: 'izmir', want: ['İzmir'] },
      { q: 'İZMİR', want: ['İzmir'] },
      { q: 'i\u0307zmir', want: [] },
      // A word-final "Σ" lowers to "σ" like any other, not to the final form "ς".
      { q: 'σ', want: ['ΦΩΣ'] },
      { q: 'φωσ', want: ['ΦΩΣ'] },
      { q: 'ΦΩΣ', want: ['ΦΩΣ'] },
      { q: 'ς', want: [] },
      { q: 'DESK', want: ['Desk'] },
    ];
    for (const c of cases) {
      await s.page.fill('#q', c.q);
      assert.deepEqual(await names(s.page), c.want, JSON.stringify(c.q));
    }
    assert.deepEqual(s.errors, []);
  });

  test("the filter's lower-casing is the program's, for every character and for text", async (t) => {
    const s = await open(t);
    const table = execFileSync(path.join(L.BUILD, 'tf-lower-table'), { encoding: 'utf8' });
    // Characters the program's Unicode version does not know may be lowered
    // by a newer browser, but still one for one.
    const wrong = await s.page.evaluate((table) => {
      const mapped = new Map();
      const unassigned = [];
      for (const line of table.trim().split('\n')) {
        const [kind, a, b] = line.split(' ');
        if (kind === 'm') mapped.set(parseInt(a, 16), String.fromCodePoint(...b.split(',').map((x) => parseInt(x, 16))));
        else unassigned.push([parseInt(a, 16), parseInt(b, 16)]);
      }
      const known = (c) => !unassigned.some(([first, last]) => c >= first && c <= last);
      const out = [];
      for (let c = 0; c <= 0x10ffff; c++) {
        if (c >= 0xd800 && c <= 0xdfff) continue;
        const ch = String.fromCodePoint(c);
        const got = lower(ch);
        const ok = known(c) ? got === (mapped.get(c) ?? ch) : [...got].length === 1;
        if (!ok) out.push(c.toString(16) + ' -> ' + [...got].map((x) => x.codePointAt(0).toString(16)).join(','));
      }
      return out;
    }, table);
    assert.ok(table.split('\n').length > 1000, 'the table is missing');
    assert.deepEqual(wrong, []);

    const texts = ['ΟΔΟΣ ΣΑΣ Σ.', 'İSTANBUL İzmir', 'ǄEMAL ǅ Ǆ', 'STRASSE ẞ ÀÉÎÕÜ', 'WLED-Кухня 10.0.0.2 AA:BB'];
    const program = execFileSync(path.join(L.BUILD, 'tf-lower-table'), texts, { encoding: 'utf8' }).split('\n').slice(0, -1);
    assert.deepEqual(await s.page.evaluate((texts) => texts.map((x) => lower(x)), texts), program);
  });

  test('the pre-2.0 check box hides wled devices from the grid and the count, across reloads', async (t) => {
    const s = await open(t, { reply: reply(devices) });
    let v = await screen(s.page);
    assert.equal(v.legacyChecked, true);
    assert.equal(v.count, '2 devices');
    assert.equal(await s.page.evaluate(() => localStorage.getItem('legacy')), null);

    // The label text toggles the box too.
    await s.page.click('label span');
    v = await screen(s.page);
    assert.equal(v.legacyChecked, false);
    assert.deepEqual(v.cards.map((c) => c.name), ['Desk', 'Porch']);
    assert.equal(v.count, '1 device');
    assert.equal(await s.page.evaluate(() => localStorage.getItem('legacy')), '0');

    await reload(s);
    v = await screen(s.page);
    assert.equal(v.legacyChecked, false);
    assert.deepEqual(v.cards.map((c) => c.name), ['Desk', 'Porch']);

    await s.page.click('#legacy');
    v = await screen(s.page);
    assert.deepEqual(v.cards.map((c) => c.name), ['Desk', 'Tavorinex-kitchen', 'Porch']);
    assert.equal(await s.page.evaluate(() => localStorage.getItem('legacy')), '1');
  });

  const empties = [
    { name: 'nothing found after a scan', reply: { scanning: false, lastScan: LAST_SCAN }, title: 'No controllers found', tips: true, pulse: false },
    { name: 'a scan is running', reply: { scanning: true, lastScan: LAST_SCAN }, title: 'Looking for Tavorinex controllers…', tips: false, pulse: true },
    { name: 'no scan has ended yet', reply: { scanning: false, lastScan: 0 }, title: 'Looking for Tavorinex controllers…', tips: false, pulse: false },
  ];
  const hiders = [
    { name: 'no devices', devices: [], act: async () => {} },
    { name: 'search hides all', devices, act: (page) => page.fill('#q', 'no such thing') },
    { name: 'check box hides all', devices: [devices[1]], act: (page) => page.click('#legacy') },
  ];
  for (const e of empties) {
    for (const h of hiders) {
      test(`empty state: ${e.name}, ${h.name}`, async (t) => {
        const s = await open(t, { reply: reply(h.devices, e.reply) });
        await h.act(s.page);
        const v = await screen(s.page);
        assert.equal(v.gridChildren, 0);
        assert.equal(v.empty, true);
        assert.equal(v.emptyTitle, e.title);
        assert.equal(v.emptyPulse, e.pulse);
        assert.equal(v.tips.length, e.tips ? 4 : 0);
        // A match makes the panel go away again.
        if (h.devices.length) {
          await s.page.fill('#q', '');
          if (!(await s.page.isChecked('#legacy'))) await s.page.click('#legacy');
          assert.equal((await screen(s.page)).empty, false);
        }
      });
    }
  }

  const windowsTip = 'If Windows asks for network access, click “Allow”.';
  const macTip = 'If macOS asks for local network access, click “Allow” (System Settings → Privacy & Security → Local Network).';
  const platforms = [
    { platform: 'MacIntel', ua: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)', tip: macTip },
    { platform: 'Win32', ua: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)', tip: windowsTip },
    { platform: '', ua: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', tip: macTip },
    { platform: '', ua: 'Mozilla/5.0 (X11; Linux x86_64)', tip: windowsTip },
    { platform: 'Linux x86_64', ua: 'Mozilla/5.0 (Macintosh; but platform wins)', tip: windowsTip },
  ];
  for (const p of platforms) {
    test(`tips after an empty scan, platform ${JSON.stringify(p.platform)} / ${p.ua.slice(13, 30)}`, async (t) => {
      const s = await open(t, {
        reply: reply([], { lastScan: LAST_SCAN }),
        init: [
          [
            (arg) => {
              Object.defineProperty(Navigator.prototype, 'platform', { get: () => arg.platform });
              Object.defineProperty(Navigator.prototype, 'userAgent', { get: () => arg.ua });
            },
            p,
          ],
        ].map(([fn, arg]) => ({ content: `(${fn})(${JSON.stringify(arg)})` })),
      });
      assert.deepEqual((await screen(s.page)).tips, [
        'Make sure this computer is on the same network as the controllers.',
        'Turn off Wi-Fi client isolation or guest network mode.',
        'An active VPN can block discovery: turn it off.',
        p.tip,
      ]);
      await s.page.click('#lang');
      const fr = (await screen(s.page)).tips;
      assert.deepEqual(fr.slice(0, 3), [
        "Vérifiez que l'ordinateur est sur le même réseau que les contrôleurs.",
        "Désactivez l'isolation Wi-Fi (AP/client isolation) ou le réseau invité.",
        'Un VPN actif peut bloquer la recherche : désactivez-le.',
      ]);
      assert.equal(
        fr[3],
        p.tip === macTip
          ? "Si macOS demande l'accès au réseau local, cliquez sur « Autoriser » (Réglages Système → Confidentialité et sécurité → Réseau local)."
          : "Si Windows demande l'accès au réseau, cliquez sur « Autoriser ».",
      );
      assert.equal((await screen(s.page)).emptyTitle, 'Aucun contrôleur trouvé');
    });
  }
});

describe('polling and scanning', () => {
  const one = [device({ name: 'Desk', ip: '10.0.0.2' })];
  const outcomes = [
    { name: 'a refused connection leaves the last list', mode: 'fail', applied: false },
    { name: 'a body that is not JSON leaves the last list', mode: 'text', applied: false },
    { name: 'a JSON body is taken whatever the status', mode: 'ok', status: 500, applied: true },
  ];
  for (const o of outcomes) {
    test(o.name, async (t) => {
      const s = await open(t, { reply: reply(one, { interfaces: ['en0 (10.0.0.9)'] }) });
      s.api.mode = o.mode;
      s.api.status = o.status || 200;
      s.api.reply = reply([device({ name: 'Other', ip: '10.0.0.3' })], { interfaces: [] });
      await nextPoll(s);
      await nextPoll(s);
      const v = await screen(s.page);
      assert.deepEqual(v.cards.map((c) => c.name), o.applied ? ['Other'] : ['Desk']);
      assert.equal(v.foot, o.applied ? 'Interfaces: none' : 'Interfaces: en0 (10.0.0.9)');
      assert.deepEqual(s.errors, []);
    });
  }

  test('polls are not chained: a slow reply does not hold back the next poll', async (t) => {
    const s = await open(t, { mode: 'hold', wait: false });
    await L.until(() => s.api.polls === 1, 'the first poll');
    await s.page.clock.runFor(1500);
    await L.until(() => s.api.polls === 2, 'the second poll while the first is outstanding');
    await s.page.clock.runFor(1500);
    await L.until(() => s.api.polls === 3, 'the third poll');
    assert.equal(s.api.held.length, 3);
    s.api.reply = reply(one);
    s.api.release();
    await applied(s);
    assert.deepEqual(await names(s.page), ['Desk']);
  });

  test('the scan button posts, shows its spinner, and the next poll brings the program’s view', async (t) => {
    const s = await open(t, { reply: reply(one) });
    let v = await screen(s.page);
    assert.equal(v.spinner, false);
    assert.equal(v.scanLabel, 'Scan');

    await s.page.click('#scan');
    v = await screen(s.page);
    assert.equal(v.spinner, true);
    assert.equal(v.scanLabel, 'Scanning…');
    await L.until(() => s.api.scans.length === 1, 'the scan request');
    assert.equal(s.api.scans[0].method, 'POST');
    assert.ok(!s.api.scans[0].body, 'the scan request has no body');

    // Pressing again while scanning posts again.
    await s.page.click('#scan');
    await L.until(() => s.api.scans.length === 2, 'the second scan request');

    await nextPoll(s);
    v = await screen(s.page);
    assert.equal(v.spinner, false);
    assert.equal(v.scanLabel, 'Scan');
  });

  test('after the program has ended the list stays and a scan press keeps spinning', async (t) => {
    const s = await open(t, { reply: reply(one) });
    s.api.mode = 'fail';
    await s.page.click('#scan');
    await nextPoll(s);
    await nextPoll(s);
    const v = await screen(s.page);
    assert.equal(v.spinner, true);
    assert.equal(v.scanLabel, 'Scanning…');
    assert.deepEqual(v.cards.map((c) => c.name), ['Desk']);
    assert.deepEqual(s.errors, []);
  });
});

describe('copy', () => {
  const clipboards = [
    { name: 'granted clipboard', locale: 'en-US', permissions: ['clipboard-read', 'clipboard-write'], toast: 'IP copied', check: true },
    { name: 'French page', locale: 'fr-FR', permissions: ['clipboard-read', 'clipboard-write'], toast: 'IP copiée', check: true },
    { name: 'clipboard refused', locale: 'en-US', init: [() => { navigator.clipboard.writeText = () => Promise.reject(new DOMException('no', 'NotAllowedError')); }], toast: 'IP copied' },
    { name: 'clipboard throwing', locale: 'en-US', init: [() => { navigator.clipboard.writeText = () => { throw new TypeError('no'); }; }], toast: 'IP copied' },
    { name: 'no clipboard', locale: 'en-US', init: [() => { Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined }); }], toast: 'IP copied' },
  ];
  for (const c of clipboards) {
    test(`Copy IP shows the toast (${c.name})`, async (t) => {
      const s = await open(t, {
        locale: c.locale,
        permissions: c.permissions,
        init: c.init,
        reply: reply([device({ name: 'Desk', ip: '10.0.0.2' }), device({ name: 'Porch', ip: '10.0.0.7', port: 81 })]),
      });
      await s.page.click('#grid .card:nth-child(2) [data-copy]');
      const toast = await s.page.evaluate(() => {
        const el = document.getElementById('toast');
        return { text: el.textContent, shown: el.classList.contains('show'), role: el.getAttribute('role'), live: el.getAttribute('aria-live') };
      });
      assert.deepEqual(toast, { text: c.toast, shown: true, role: 'status', live: 'polite' });
      if (c.check) {
        assert.equal(await L.until(() => s.page.evaluate(() => navigator.clipboard.readText()), 'the clipboard'), '10.0.0.7');
      }
      assert.deepEqual(s.errors, []);
    });
  }

  test('each click hides the toast 1400 ms after itself; a second click does not lengthen the first', async (t) => {
    const s = await open(t, { reply: reply([device({ name: 'Desk', ip: '10.0.0.2' })]) });
    const shown = () => s.page.evaluate(() => document.getElementById('toast').classList.contains('show'));
    // A click on the text inside the button counts as a click on it.
    await s.page.dispatchEvent('[data-copy]', 'click');
    assert.equal(await shown(), true);
    await s.page.clock.runFor(1000);
    await s.page.click('[data-copy]');
    await s.page.clock.runFor(399);
    assert.equal(await shown(), true);
    await s.page.clock.runFor(2);
    assert.equal(await shown(), false);
    await s.page.clock.runFor(1500);
    assert.equal(await shown(), false);
  });

  test('clicks elsewhere in the grid do not copy', async (t) => {
    const s = await open(t, { reply: reply([device({ name: 'Desk', ip: '10.0.0.2', mac: 'aa:bb' })]) });
    await s.page.click('#grid .name');
    await s.page.click('#grid .rows');
    assert.equal(await text(s.page, '#toast'), '');
  });
});

describe('accessibility', () => {
  test('controls have names, the toast is polite, focus is visible from the keyboard', async (t) => {
    const s = await open(t, { reply: reply([device({ name: 'wled-desk', ip: '10.0.0.2' })]) });
    const p = s.page;
    const roles = [
      ['button', 'Scan'],
      ['button', 'FR (Français)'],
      ['searchbox', 'Filter by name, IP or MAC'],
      ['checkbox', 'Show Tavorinex pre-2.0 devices'],
      ['link', 'Open Tavorinex-desk'],
      ['button', 'Copy IP 10.0.0.2'],
      ['status', ''],
    ];
    for (const [role, name] of roles) {
      const loc = name ? p.getByRole(role, { name, exact: true }) : p.getByRole(role);
      assert.equal(await loc.count(), 1, `${role} "${name}"`);
    }
    // Tab from the top reaches the language button first; its outline shows.
    await p.keyboard.press('Tab');
    const focus = await p.evaluate(() => {
      const el = document.activeElement;
      const cs = getComputedStyle(el);
      return { id: el.id, visible: el.matches(':focus-visible'), outline: cs.outlineStyle, color: cs.outlineColor };
    });
    assert.deepEqual(focus, { id: 'lang', visible: true, outline: 'solid', color: 'rgb(255, 179, 64)' });
    // Keyboard focus on a card's button survives a poll that changes nothing.
    for (const id of ['scan', 'q', 'legacy', 'viewCards', 'viewTable']) {
      await p.keyboard.press('Tab');
      assert.equal(await p.evaluate(() => document.activeElement.id), id);
    }
    await p.keyboard.press('Tab');
    await p.keyboard.press('Tab');
    const marked = await p.evaluate(() => {
      document.activeElement.dataset.marked = '1';
      return document.activeElement.getAttribute('data-copy');
    });
    assert.equal(marked, '10.0.0.2');
    await nextPoll(s);
    assert.equal(await p.evaluate(() => document.activeElement.dataset.marked), '1');
    await p.keyboard.press('Enter');
    assert.equal(await text(p, '#toast'), 'IP copied');

    await p.click('#lang');
    assert.equal(await p.getByRole('button', { name: 'EN (English)', exact: true }).count(), 1);
    assert.equal(await p.getByRole('searchbox', { name: 'Filtrer par nom, IP ou MAC', exact: true }).count(), 1);
    assert.equal(await p.getByRole('link', { name: 'Ouvrir Tavorinex-desk', exact: true }).count(), 1);
  });
});
