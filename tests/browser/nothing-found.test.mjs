// The page's help when discovery finds nothing: the buttons that search this
// computer's networks, the notes on controllers found without discovery,
// "Forget all" with its confirmation, and the line that gives the program's
// reason for an empty list. The page is the real program's; every route is
// answered by the test (see lib.mjs).
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { after, before, describe, test } from 'node:test';

import * as L from './lib.mjs';

L.requireRoot();

const { device, reply } = L;
const LAST_SCAN = 1700000000000;

const TEXTS = {
  en: {
    locale: 'en-US',
    search: (n) => `Search ${n}`,
    sweeping: 'Searching the range…',
    byAddress: 'by address',
    heard: 'heard on the network',
    listedBy: (a) => `listed by ${a}`,
    forgetAll: 'Forget all',
    question: (n) => `Forget all ${n} addresses?`,
    cancel: 'Cancel',
  },
  fr: {
    locale: 'fr-FR',
    search: (n) => `Chercher dans ${n}`,
    sweeping: 'Recherche dans la plage…',
    byAddress: 'par adresse',
    heard: 'entendu sur le réseau',
    listedBy: (a) => `signalé par ${a}`,
    forgetAll: 'Tout oublier',
    question: (n) => `Oublier les ${n} adresses ?`,
    cancel: 'Annuler',
  },
};

let browser;
let served;
let close;

before(async () => {
  ({ browser, served, close } = await L.servePage('nothing'));
});

after(async () => {
  await close?.();
});

const open = (t, opts) => L.openPage(browser, served, t, opts);

/**
 * "/api/addresses" and "/api/forget" over `state` ({ addresses, sweeping,
 * suggest, refuse }): a post is taken (202, and a sweep starts) unless
 * `refuse` holds a reason.
 */
function addressRoutes(state) {
  return {
    '/api/addresses': (c) => {
      if (c.method === 'GET') {
        return { json: { addresses: state.addresses, sweeping: state.sweeping, suggest: state.suggest } };
      }
      if (state.refuse) return { status: 400, text: state.refuse + '\n', headers: { 'x-refusal': 'other' } };
      state.sweeping = true;
      return { status: 202 };
    },
    '/api/forget': (c) => {
      state.addresses = c.body === '*' ? [] : state.addresses.filter((a) => a.address !== c.body);
      return { status: 204 };
    },
  };
}

const listed = (...addresses) => addresses.map((address) => ({ address, lastAnswer: 0 }));

/** What the test reads of the screen. */
const view = (page) =>
  page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (el) => !!el && !el.hidden && el.getClientRects().length > 0;
    const cause = $('cause');
    return {
      inEmpty: $('addrBox').parentElement.id === 'empty' && !$('empty').hidden,
      suggest: [...document.querySelectorAll('#addrSuggest button')].map((b) => ({
        text: b.textContent,
        inForm: $('addrForm').contains(b),
        shown: shown(b),
      })),
      msg: $('addrMsg').textContent,
      listed: document.querySelectorAll('#addrList li').length,
      notes: [...document.querySelectorAll('#grid .card')].map((c) => c.querySelector('.via')?.textContent ?? null),
      forgetAll: shown($('forgetAll')) ? $('forgetAll').textContent : null,
      dialog: $('forgetAllDlg').open
        ? {
            question: $('forgetAllQ').textContent,
            name: $('forgetAllDlg').getAttribute('aria-labelledby') === 'forgetAllQ',
            buttons: [...$('forgetAllDlg').querySelectorAll('button')].map((b) => b.textContent),
            focus: document.activeElement?.id,
          }
        : null,
      focus: document.activeElement?.id,
      cause: cause.textContent,
      causeShown: shown(cause) && cause.textContent !== '',
      causeAboveTips:
        cause.parentElement.id === 'empty' &&
        !!(cause.compareDocumentPosition($('empty').querySelector('ul')) & Node.DOCUMENT_POSITION_FOLLOWING),
      live: cause.getAttribute('aria-live'),
    };
  });

/** Waits until `pick(view)` is truthy and returns the view. */
const viewWhen = (page, pick, what) =>
  L.until(async () => {
    const v = await view(page);
    return pick(v) ? v : null;
  }, what);

/** axe-core's findings, AAA rules aside; pulsing texts at full strength. */
async function axeFindings(s) {
  await s.page.addScriptTag({ path: createRequire(import.meta.url).resolve('axe-core/axe.min.js') });
  await s.page.clock.resume();
  return s.page.evaluate(async () => {
    for (const a of document.getAnimations()) {
      a.pause();
      a.currentTime = 0;
    }
    const rules = {};
    for (const r of axe.getRules()) rules[r.ruleId] = { enabled: !r.tags.includes('wcag2aaa') };
    const result = await axe.run(document, { rules, resultTypes: ['violations'] });
    return result.violations.flatMap((v) => v.nodes.map((n) => [v.id, n.target.join(' ')]));
  });
}
// The footer's grey is a known finding (see axe.test.mjs).
const KNOWN = [['color-contrast', '#foot']];

for (const [lang, T] of Object.entries(TEXTS)) {
  describe(`searching this network (${lang})`, () => {
    test('one button per suggestion in the form; a click posts its text and the range search shows', async (t) => {
      const state = { addresses: [], sweeping: false, suggest: ['192.168.1.0/24', '10.20.0.0/24'] };
      const s = await open(t, { locale: T.locale, reply: reply([], { lastScan: LAST_SCAN }), routes: addressRoutes(state) });
      let v = await viewWhen(s.page, (x) => x.suggest.length === 2, 'the buttons');
      assert.equal(v.inEmpty, true);
      assert.deepEqual(v.suggest, [
        { text: T.search('192.168.1.0/24'), inForm: true, shown: true },
        { text: T.search('10.20.0.0/24'), inForm: true, shown: true },
      ]);
      assert.equal(v.msg, '');

      await s.page.fill('#addr', '10.9.9.9');
      await s.page.click('#addrSuggest button:nth-child(2)');
      v = await viewWhen(s.page, (x) => x.msg === T.sweeping, 'the range search');
      assert.deepEqual(
        s.api.calls('/api/addresses', 'POST').map((c) => c.body),
        ['10.20.0.0/24'],
      );
      // What was typed in the field stays there.
      assert.equal(await s.page.inputValue('#addr'), '10.9.9.9');

      state.sweeping = false;
      await L.nextPoll(s);
      await viewWhen(s.page, (x) => x.msg === '', 'the end of the search');

      // From the keyboard, and the program's refusal shows as for typed text.
      state.refuse = 'a search of that range is already waiting';
      await s.page.focus('#addrSuggest button:nth-child(1)');
      await s.page.keyboard.press('Enter');
      await viewWhen(s.page, (x) => x.msg === state.refuse, 'the refusal');
      assert.deepEqual(
        s.api.calls('/api/addresses', 'POST').map((c) => c.body),
        ['10.20.0.0/24', '192.168.1.0/24'],
      );

      // Below the cards too, and without suggestions no button at all.
      s.api.reply = reply([device({ name: 'Desk', ip: '10.0.0.2', host: 'desk.local' })], { lastScan: LAST_SCAN });
      await L.nextPoll(s);
      v = await view(s.page);
      assert.equal(v.inEmpty, false);
      assert.deepEqual(v.suggest.map((b) => b.shown), [true, true]);
      state.suggest = [];
      await L.nextPoll(s);
      await viewWhen(s.page, (x) => x.suggest.length === 0, 'no buttons');
      assert.equal(await s.page.isVisible('#addrSuggest'), false);
      assert.deepEqual(s.errors, []);
    });

    test('notes say how a controller was found', async (t) => {
      const devices = [
        device({ name: 'Desk', ip: '10.0.0.2', host: 'desk.local', txt: { ver: '2.1.0' } }),
        device({ name: 'Bench', id: '192.168.1.40', ip: '192.168.1.40' }),
        device({ name: 'Porch', id: '192.168.1.52', ip: '192.168.1.52' }),
        device({ name: 'Shed', id: '192.168.7.20', ip: '192.168.7.20' }),
        device({ name: 'Odd', id: '192.168.7.21', ip: '192.168.7.21' }),
        // Found by discovery since: an older detail gives it no note.
        device({ name: 'Hall', ip: '192.168.1.60', host: 'hall.local', txt: {} }),
      ];
      const details = {
        [devices[0].id]: { source: 'mdns' },
        '192.168.1.40': { source: 'address' },
        '192.168.1.52': { source: 'broadcast' },
        '192.168.7.20': { source: 'list', via: '192.168.7.10' },
        '192.168.7.21': { source: 'list', via: '<b>x</b>' },
        [devices[5].id]: { source: 'broadcast' },
      };
      const s = await open(t, {
        locale: T.locale,
        reply: reply(devices, { lastScan: LAST_SCAN }),
        routes: { '/api/details': { details } },
      });
      const want = [null, T.byAddress, T.heard, T.listedBy('192.168.7.10'), T.listedBy('<b>x</b>'), null];
      await viewWhen(s.page, (x) => JSON.stringify(x.notes) === JSON.stringify(want), 'the notes');
      assert.equal(await s.page.locator('#grid b').count(), 0);

      // One request at most per device list; none without cards, and while
      // every card came from discovery only every 20th poll (the highlights).
      for (let i = 0; i < 3; i++) await L.nextPoll(s);
      await L.until(() => s.api.calls('/api/details').length >= 4, 'a request per poll');
      assert.ok(s.api.calls('/api/details').length <= s.api.polls);
      for (const rest of [[devices[0], devices[5]], []]) {
        s.api.reply = reply(rest, { lastScan: LAST_SCAN });
        await L.nextPoll(s);
        const asked = s.api.calls('/api/details').length;
        for (let i = 0; i < 3; i++) await L.nextPoll(s);
        assert.equal(s.api.calls('/api/details').length, asked);
      }
      assert.deepEqual(s.errors, []);
    });

    test('without the details route the cards keep the address rule and the page works', async (t) => {
      const devices = [
        device({ name: 'Desk', ip: '10.0.0.2', host: 'desk.local', txt: {} }),
        device({ name: 'Porch', id: '192.168.1.52', ip: '192.168.1.52' }),
      ];
      const s = await open(t, {
        locale: T.locale,
        reply: reply(devices, { lastScan: LAST_SCAN }),
        routes: { '/api/details': () => ({ status: 404, text: '404 page not found\n' }) },
      });
      await L.until(() => s.api.calls('/api/details').length === 1, 'the details request');
      // Asked again only now and then after a refusal.
      for (let i = 0; i < 5; i++) await L.nextPoll(s);
      assert.equal(s.api.calls('/api/details').length, 1);
      const v = await view(s.page);
      assert.deepEqual(v.notes, [null, T.byAddress]);
      // A reply that is not JSON does no harm either.
      s.api.routes['/api/details'] = () => ({ status: 200, text: 'not json' });
      for (let i = 0; i < 20; i++) await L.nextPoll(s);
      await L.until(() => s.api.calls('/api/details').length === 2, 'the details asked again');
      assert.deepEqual((await view(s.page)).notes, [null, T.byAddress]);
      assert.deepEqual(s.errors, []);
    });

    test('"Forget all" shows from two addresses, asks first, and can be cancelled', async (t) => {
      const state = { addresses: listed('192.168.1.40'), sweeping: false, suggest: ['192.168.1.0/24'] };
      const s = await open(t, { locale: T.locale, reply: reply([], { lastScan: LAST_SCAN }), routes: addressRoutes(state) });
      let v = await viewWhen(s.page, (x) => x.listed === 1, 'the address list');
      assert.equal(v.forgetAll, null);
      state.addresses = listed('192.168.1.40', '192.168.1.41', '10.1.2.3:8080');
      await L.nextPoll(s);
      v = await viewWhen(s.page, (x) => x.forgetAll, 'the button');
      assert.equal(v.forgetAll, T.forgetAll);
      assert.equal(await s.page.getAttribute('#forgetAll', 'aria-haspopup'), 'dialog');

      // Escape, then "Cancel": nothing is posted, and the focus comes back.
      await s.page.focus('#forgetAll');
      await s.page.keyboard.press('Enter');
      v = await viewWhen(s.page, (x) => x.dialog, 'the confirmation');
      assert.deepEqual(v.dialog, {
        question: T.question(3),
        name: true,
        buttons: [T.cancel, T.forgetAll],
        focus: 'forgetAllNo',
      });
      // Modal: the page behind is inert while it shows.
      assert.equal(await s.page.evaluate(() => document.getElementById('forgetAllDlg').matches(':modal')), true);
      await s.page.keyboard.press('Escape');
      v = await viewWhen(s.page, (x) => !x.dialog, 'the confirmation closed');
      assert.equal(v.focus, 'forgetAll');
      await s.page.click('#forgetAll');
      await viewWhen(s.page, (x) => x.dialog, 'the confirmation');
      await s.page.click('#forgetAllNo');
      await viewWhen(s.page, (x) => !x.dialog, 'the confirmation closed');
      await L.nextPoll(s);
      assert.deepEqual(s.api.calls('/api/forget'), []);

      // The language button switches the open confirmation too.
      await s.page.click('#forgetAll');
      await viewWhen(s.page, (x) => x.dialog, 'the confirmation');
      const other = lang === 'en' ? TEXTS.fr : TEXTS.en;
      await s.page.evaluate(() => document.getElementById('lang').click());
      v = await view(s.page);
      assert.equal(v.dialog.question, other.question(3));
      assert.deepEqual(v.dialog.buttons, [other.cancel, other.forgetAll]);
      await s.page.evaluate(() => document.getElementById('lang').click());

      // Confirmed: "*" is posted once, and the list and the button go.
      await s.page.keyboard.press('Tab');
      assert.equal((await view(s.page)).focus, 'forgetAllYes');
      await s.page.keyboard.press('Enter');
      await viewWhen(s.page, (x) => !x.dialog && x.forgetAll === null, 'the list forgotten');
      assert.deepEqual(
        s.api.calls('/api/forget').map((c) => [c.method, c.body]),
        [['POST', '*']],
      );
      assert.equal(await s.page.isVisible('#addrList'), false);
      assert.deepEqual(s.errors, []);
    });
  });
}

// The program's network report as "/api/network" gives it.
function network(cause, more = {}) {
  return {
    interfaces: [
      { name: 'wlan0', address: '192.168.1.23', prefix: 24, sent: 14, sendError: 'Operation not permitted', heard: 0, answers: 0 },
      { name: 'eth1', address: '10.0.0.9', prefix: 24, sent: 14, sendError: '', heard: 0, answers: 0 },
    ],
    broadcasts: { listening: true, error: '', heard: 0 },
    cycles: 3,
    cause,
    ...more,
  };
}

const CAUSES = [
  {
    cause: 'nointerface',
    more: { interfaces: [] },
    en: 'This computer has no IPv4 network connection the finder can use.',
    fr: "Cet ordinateur n'a aucune connexion réseau IPv4 utilisable par le détecteur.",
  },
  {
    cause: 'blocked',
    en: "The system refused to send the finder's discovery messages (Operation not permitted). A firewall may be blocking them.",
    fr: "Le système a refusé d'envoyer les messages de découverte du détecteur (Operation not permitted). Un pare-feu les bloque peut-être.",
  },
  {
    cause: 'blocked',
    mac: true,
    en: 'macOS is not letting the finder use the local network. Allow it in System Settings → Privacy & Security → Local Network.',
    fr: "macOS empêche le détecteur d'utiliser le réseau local. Autorisez-le dans Réglages Système → Confidentialité et sécurité → Réseau local.",
  },
  {
    cause: 'silent',
    en: 'No multicast traffic reaches this computer on wlan0, eth1. This network may block it (guest Wi-Fi, client isolation, a VPN). Search the network or add a controller by its address below.',
    fr: "Aucun trafic multicast n'arrive sur cet ordinateur via wlan0, eth1. Ce réseau le bloque peut-être (Wi-Fi invité, isolation des clients, VPN). Cherchez dans le réseau ou ajoutez un contrôleur par son adresse ci-dessous.",
  },
  {
    cause: 'silent',
    mac: true,
    more: { interfaces: [{ name: 'en0', address: '192.168.1.5', prefix: 24, sent: 4, sendError: '', heard: 0, answers: 0 }] },
    en: 'No multicast traffic reaches this computer on en0. This network may block it (guest Wi-Fi, client isolation, a VPN). Search the network or add a controller by its address below.',
    fr: "Aucun trafic multicast n'arrive sur cet ordinateur via en0. Ce réseau le bloque peut-être (Wi-Fi invité, isolation des clients, VPN). Cherchez dans le réseau ou ajoutez un contrôleur par son adresse ci-dessous.",
  },
  {
    cause: 'noanswer',
    en: 'Discovery works on this network, but no controller answered. Check that they are powered and on this network, or search the network below.',
    fr: "La découverte fonctionne sur ce réseau, mais aucun contrôleur n'a répondu. Vérifiez qu'ils sont allumés et sur ce réseau, ou cherchez dans le réseau ci-dessous.",
  },
  // No line: before the first cycle ends, with nothing to say, or a cause this page does not know.
  { cause: 'silent', more: { cycles: 0 }, en: '', fr: '' },
  { cause: 'none', en: '', fr: '' },
  { cause: 'cosmic rays', en: '', fr: '' },
];

// A macOS browser, as the page's platform test sees it.
const MAC = { content: "Object.defineProperty(Navigator.prototype, 'platform', { get: () => 'MacIntel' });" };
const OTHER = { content: "Object.defineProperty(Navigator.prototype, 'platform', { get: () => 'Win32' });" };

describe('the reason for an empty list', () => {
  for (const c of CAUSES) {
    test(`${c.cause}${c.mac ? ' on macOS' : ''}${c.more?.cycles === 0 ? ', no cycle yet' : ''}`, async (t) => {
      const s = await open(t, {
        locale: 'en-US',
        reply: reply([], { lastScan: LAST_SCAN }),
        routes: { '/api/network': network(c.cause, c.more) },
        init: [c.mac ? MAC : OTHER],
      });
      await L.until(() => s.api.calls('/api/network').length >= 1, 'the network report');
      await L.nextPoll(s);
      let v = await view(s.page);
      assert.equal(v.cause, c.en);
      assert.equal(v.causeShown, c.en !== '');
      assert.equal(v.causeAboveTips, true);
      assert.equal(v.live, 'polite');
      await s.page.click('#lang');
      v = await view(s.page);
      assert.equal(v.cause, c.fr);
      assert.deepEqual(s.errors, []);
    });
  }

  test('the line is written only when its text changes', async (t) => {
    const report = { value: network('silent', { cycles: 2 }) };
    const s = await open(t, {
      locale: 'en-US',
      reply: reply([], { lastScan: LAST_SCAN, scanning: true }),
      routes: { '/api/network': () => ({ json: report.value }) },
      init: [OTHER],
    });
    const silent = CAUSES.find((c) => c.cause === 'silent' && !c.more);
    await L.until(async () => (await view(s.page)).cause === silent.en, 'the line');
    await s.page.evaluate(() => {
      window.causeWrites = 0;
      new MutationObserver((records) => {
        window.causeWrites += records.length;
      }).observe(document.getElementById('cause'), { childList: true, characterData: true, subtree: true });
    });
    const writes = () => s.page.evaluate(() => window.causeWrites);
    // The same report, while scans start and end: not written again.
    for (let i = 0; i < 4; i++) {
      s.api.reply = reply([], { lastScan: LAST_SCAN + i, scanning: i % 2 === 0 });
      report.value = network('silent', { cycles: 3 + i });
      await L.nextPoll(s);
    }
    await L.until(() => s.api.calls('/api/network').length >= 5, 'the reports');
    assert.equal(await writes(), 0);
    // Another cause: one write.
    report.value = network('noanswer');
    await L.nextPoll(s);
    const noanswer = CAUSES.find((c) => c.cause === 'noanswer');
    await L.until(async () => (await view(s.page)).cause === noanswer.en, 'the new line');
    for (let i = 0; i < 2; i++) await L.nextPoll(s);
    assert.equal(await writes(), 1);
    // Nothing to say any more: emptied once.
    report.value = network('none');
    await L.nextPoll(s);
    await L.until(async () => (await view(s.page)).cause === '', 'the line emptied');
    await L.nextPoll(s);
    assert.equal(await writes(), 2);
    assert.deepEqual(s.errors, []);
  });

  test('the report is asked for only while the empty panel shows, and a refusal does no harm', async (t) => {
    const s = await open(t, {
      locale: 'en-US',
      reply: reply([device({ name: 'Desk', ip: '10.0.0.2', host: 'desk.local' })], { lastScan: LAST_SCAN }),
      routes: { '/api/network': network('noanswer') },
      init: [OTHER],
    });
    for (let i = 0; i < 3; i++) await L.nextPoll(s);
    assert.deepEqual(s.api.calls('/api/network'), []);
    // The filter empties the grid: the panel shows, and the report is asked for.
    await s.page.fill('#q', 'nothing matches this');
    await L.nextPoll(s);
    await L.until(() => s.api.calls('/api/network').length === 1, 'the report');
    await s.page.fill('#q', '');
    const asked = s.api.calls('/api/network').length;
    for (let i = 0; i < 2; i++) await L.nextPoll(s);
    assert.equal(s.api.calls('/api/network').length, asked);

    // An older program without the route: no line, and asked only now and then.
    s.api.routes['/api/network'] = () => ({ status: 404, text: '404 page not found\n' });
    s.api.reply = reply([], { lastScan: LAST_SCAN });
    await L.nextPoll(s);
    await L.until(() => s.api.calls('/api/network').length === asked + 1, 'the refused request');
    for (let i = 0; i < 5; i++) await L.nextPoll(s);
    assert.equal(s.api.calls('/api/network').length, asked + 1);
    assert.equal((await view(s.page)).msg, '');
    assert.deepEqual(s.errors, []);
  });
});

describe('asking for the address list', () => {
  test('each poll while the form is in view or a search runs; out of view, again when it comes back', async (t) => {
    const state = { addresses: listed('10.0.9.9'), sweeping: false, suggest: [] };
    const many = Array.from({ length: 40 }, (_, i) => device({ name: `Strip ${i}`, ip: `10.0.0.${i + 2}`, host: `s${i}.local` }));
    const s = await open(t, { locale: 'en-US', reply: reply(many, { lastScan: LAST_SCAN }), routes: addressRoutes(state) });
    const asked = () => s.api.calls('/api/addresses', 'GET').length;
    // Below forty cards the form is out of view.
    await L.until(() => s.page.evaluate(() => addrInView === false), 'the form out of view');
    let n = asked();
    for (let i = 0; i < 3; i++) await L.nextPoll(s);
    assert.equal(asked(), n, 'not asked while out of view');
    // Into view: asked at once, and with each poll.
    await s.page.locator('#addrBox').scrollIntoViewIfNeeded();
    await L.until(() => asked() === n + 1, 'asked as it comes into view');
    await L.nextPoll(s);
    await L.until(() => asked() === n + 2, 'asked with the poll');
    // A search runs: asked with each poll, in view or not.
    state.sweeping = true;
    await L.nextPoll(s);
    await L.until(() => s.page.evaluate(() => addrData.sweeping === true), 'the search seen');
    await s.page.evaluate(() => window.scrollTo(0, 0));
    await L.until(() => s.page.evaluate(() => addrInView === false), 'the form out of view again');
    n = asked();
    await L.nextPoll(s);
    await L.until(() => asked() === n + 1, 'asked during the search');
    // The search ends: the last answer says so, and the asking stops.
    state.sweeping = false;
    await L.nextPoll(s);
    await L.until(() => s.page.evaluate(() => addrData.sweeping === false), 'the end seen');
    n = asked();
    for (let i = 0; i < 3; i++) await L.nextPoll(s);
    assert.equal(asked(), n);
    assert.deepEqual(s.errors, []);
  });
});

describe('accessibility', () => {
  for (const [lang, T] of Object.entries(TEXTS)) {
    test(`axe finds only the known issues: empty panel, reason, buttons, confirmation (${lang})`, async (t) => {
      const state = { addresses: listed('192.168.1.40', '192.168.1.41'), sweeping: false, suggest: ['192.168.1.0/24'] };
      const s = await open(t, {
        locale: T.locale,
        reply: reply([], { lastScan: LAST_SCAN, interfaces: ['wlan0 (192.168.1.23)'] }),
        routes: { ...addressRoutes(state), '/api/network': network('silent') },
        init: [OTHER],
      });
      await viewWhen(s.page, (x) => x.causeShown && x.forgetAll && x.suggest.length === 1, 'the panel filled');
      let found = await axeFindings(s);
      for (const [rule, target] of found) t.diagnostic(`axe: ${rule} ${target}`);
      assert.deepEqual(found, KNOWN);
      await s.page.click('#forgetAll');
      await viewWhen(s.page, (x) => x.dialog, 'the confirmation');
      found = await axeFindings(s);
      for (const [rule, target] of found) t.diagnostic(`axe: ${rule} ${target}`);
      // The modal confirmation makes the rest of the page inert, the footer too.
      assert.deepEqual(found, []);
      assert.deepEqual(s.errors, []);
    });

    test(`axe finds only the known issues with the cards' notes (${lang})`, async (t) => {
      const devices = [
        device({ name: 'Porch', id: '192.168.1.52', ip: '192.168.1.52' }),
        device({ name: 'Shed', id: '192.168.7.20', ip: '192.168.7.20' }),
      ];
      const s = await open(t, {
        locale: T.locale,
        reply: reply(devices, { lastScan: LAST_SCAN, interfaces: ['wlan0 (192.168.1.23)'] }),
        routes: { '/api/details': { details: { '192.168.1.52': { source: 'broadcast' }, '192.168.7.20': { source: 'list', via: '192.168.7.10' } } } },
      });
      await viewWhen(s.page, (x) => x.notes[0] === T.heard, 'the notes');
      const found = await axeFindings(s);
      for (const [rule, target] of found) t.diagnostic(`axe: ${rule} ${target}`);
      assert.deepEqual(found, KNOWN);
      assert.deepEqual(s.errors, []);
    });
  }
});
