// Adding a controller by address, in headless Chromium against the real
// program on the virtual LAN: one controller answers mDNS, the other only
// serves its info document, so only its address finds it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { after, before, test } from 'node:test';

import * as L from './lib.mjs';

L.requireRoot();

const CONTROLLERS = [
  { instance: 'Kitchen', kind: 'tavorinex', info: { name: 'Kitchen Strip', ver: '2.2.0' } },
  { instance: 'Workshop', kind: 'tavorinex', silent: true, info: { name: 'Workshop Bench', ver: '2.1.0' } },
];

const TEXTS = {
  en: {
    title: 'Add a controller by address',
    placeholder: 'IP address or range, e.g. 192.168.1.40 or 192.168.1.0/24',
    add: 'Add',
    forget: 'Forget',
    noAnswer: 'No answer yet',
    answered: /^Answered at \d{1,2}:\d\d:\d\d [ap]\.m\.$/,
    sweeping: 'Searching the range…',
    bad: 'This is not an IPv4 address, address:port, prefix or range',
    byAddress: 'by address',
  },
  fr: {
    title: 'Ajouter un contrôleur par son adresse',
    placeholder: 'Adresse IP ou plage, p. ex. 192.168.1.40 ou 192.168.1.0/24',
    add: 'Ajouter',
    forget: 'Oublier',
    noAnswer: 'Pas encore de réponse',
    answered: /^A répondu à \d\d h \d\d min \d\d s$/,
    sweeping: 'Recherche dans la plage…',
    bad: "Ce n'est ni une adresse IPv4, ni adresse:port, ni un préfixe, ni une plage",
    byAddress: 'par adresse',
  },
};

let closeLan;
let lan;
let browser;
let workshop;

before(async () => {
  ({ lan, close: closeLan } = await L.startLan(CONTROLLERS));
  workshop = lan.devices.find((d) => d.instance === 'Workshop').ip;
  browser = await L.launchIn(new L.Netns(lan.finder_ns));
});

after(async () => {
  await browser?.close();
  await closeLan?.();
});

async function openLive(t, lang) {
  const ctx = await browser.newContext({ locale: lang === 'fr' ? 'fr-CA' : 'en-CA', timezoneId: 'America/Toronto' });
  t.after(() => ctx.close());
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.goto(L.ORIGIN + '/');
  await L.until(() => page.evaluate(() => data.lastScan > 0), 'the first scan', 30000);
  return { page, errors };
}

/** What the form and the cards show. */
const view = (page) =>
  page.evaluate(() => {
    const box = document.getElementById('addrBox');
    const grid = document.getElementById('grid');
    return {
      title: document.getElementById('addrTitle').textContent,
      placeholder: document.getElementById('addr').placeholder,
      inputName: document.getElementById('addr').getAttribute('aria-label'),
      add: document.getElementById('addrAdd').textContent,
      msg: document.getElementById('addrMsg').textContent,
      list: [...document.querySelectorAll('#addrList li')].map((li) => ({
        address: li.querySelector('.mono').textContent,
        when: li.querySelector('.when').textContent,
        forget: li.querySelector('button').textContent,
        forgetName: li.querySelector('button').getAttribute('aria-label'),
      })),
      inEmpty: box.parentElement.id === 'empty',
      belowGrid:
        box.parentElement === grid.parentElement &&
        !!(grid.compareDocumentPosition(box) & Node.DOCUMENT_POSITION_FOLLOWING) &&
        box.getBoundingClientRect().top >= grid.getBoundingClientRect().bottom,
      cards: [...document.querySelectorAll('#grid .card')].map((c) => ({
        name: c.querySelector('.name').textContent,
        note: c.querySelector('.via')?.textContent ?? null,
      })),
    };
  });

/** axe-core's findings (AAA rules aside) in the form and the cards. */
async function axeFindings(page) {
  await page.addScriptTag({ path: createRequire(import.meta.url).resolve('axe-core/axe.min.js') });
  return page.evaluate(async () => {
    const rules = {};
    for (const r of axe.getRules()) rules[r.ruleId] = { enabled: !r.tags.includes('wcag2aaa') };
    const context = { include: [['#addrBox'], ['#grid']] };
    const result = await axe.run(context, { rules, resultTypes: ['violations'] });
    return result.violations.flatMap((v) => v.nodes.map((n) => [v.id, n.target.join(' ')]));
  });
}

async function add(page, text) {
  await page.fill('#addr', text);
  await page.click('#addrAdd');
}

test('add, refuse, sweep and forget, in English', async (t) => {
  const { page, errors } = await openLive(t, 'en');
  const T = TEXTS.en;
  await L.until(async () => (await view(page)).cards.length === 1, 'the discovered card');
  let v = await view(page);
  assert.equal(v.title, T.title);
  assert.equal(v.placeholder, T.placeholder);
  assert.equal(v.inputName, T.placeholder);
  assert.equal(v.add, T.add);
  assert.equal(v.belowGrid, true);
  assert.deepEqual(v.list, []);

  // Refused: the page's text when the text is malformed, with the program's
  // reason when it says more; a well-formed address not taken gets the
  // program's reason alone.
  await add(page, 'kitchen.local');
  v = await L.until(async () => ((await view(page)).msg ? view(page) : null), 'the refusal');
  assert.equal(v.msg, T.bad);
  await add(page, '10.0.0.1:70000');
  v = await L.until(async () => ((await view(page)).msg.includes('port') ? view(page) : null), 'the reason');
  assert.equal(v.msg, T.bad + ' — the port must be from 1 to 65535');
  await add(page, '127.0.0.1');
  v = await L.until(async () => ((await view(page)).msg.includes('loopback') ? view(page) : null), 'the reason');
  assert.equal(v.msg, '127.0.0.0/8 is this computer\'s loopback, not a controller');
  assert.equal(await page.inputValue('#addr'), '127.0.0.1');
  // Changing the text takes the refusal away.
  await page.fill('#addr', '1');
  assert.equal((await view(page)).msg, '');

  // Accepted: the field empties, the address is listed, its card comes.
  await add(page, workshop);
  v = await L.until(async () => ((await view(page)).list.length === 1 ? view(page) : null), 'the listed address');
  assert.equal(await page.inputValue('#addr'), '');
  assert.equal(v.list[0].address, workshop);
  assert.ok(v.list[0].when === T.noAnswer || T.answered.test(v.list[0].when), v.list[0].when);
  v = await L.until(
    async () => ((await view(page)).cards.length === 2 ? view(page) : null),
    'the card found by address',
    15000,
  );
  assert.deepEqual(v.cards, [
    { name: 'Kitchen Strip', note: null },
    { name: 'Workshop Bench', note: T.byAddress },
  ]);
  v = await L.until(async () => (T.answered.test((await view(page)).list[0].when) ? view(page) : null), 'its answer');
  assert.deepEqual(v.list, [
    { address: workshop, when: v.list[0].when, forget: T.forget, forgetName: `${T.forget} ${workshop}` },
  ]);

  // The form, its list, a refusal and the card's note pass axe's checks.
  await add(page, '10.0.0.1:0');
  await L.until(async () => (await view(page)).msg.startsWith(T.bad), 'the refusal');
  assert.deepEqual(await axeFindings(page), []);

  // A range: searched, and nothing in it answers.
  await add(page, '10.232.9.0/24');
  await L.until(async () => (await view(page)).msg === T.sweeping, 'the sweep message');
  await L.until(async () => (await view(page)).msg === '', 'the end of the sweep', 30000);
  assert.deepEqual((await view(page)).list.map((a) => a.address), [workshop]);

  // Forget: gone from both lists.
  await page.click(`#addrList button[data-forget="${workshop}"]`);
  v = await L.until(async () => ((await view(page)).list.length === 0 ? view(page) : null), 'the forgotten address');
  v = await L.until(async () => ((await view(page)).cards.length === 1 ? view(page) : null), 'the card gone');
  assert.deepEqual(v.cards, [{ name: 'Kitchen Strip', note: null }]);
  assert.deepEqual(errors, []);
});

test('the form sits in the empty panel while no card shows', async (t) => {
  const { page, errors } = await openLive(t, 'en');
  await L.until(async () => (await view(page)).cards.length >= 1, 'a card');
  await page.fill('#q', 'nothing matches this');
  let v = await view(page);
  assert.equal(v.inEmpty, true);
  assert.equal(await page.isVisible('#addr'), true);
  await page.fill('#q', '');
  v = await view(page);
  assert.equal(v.inEmpty, false);
  assert.equal(v.belowGrid, true);

  // A poll that moves it while the user types there keeps the focus and the caret.
  await page.focus('#addr');
  await page.keyboard.type('10.1');
  await page.evaluate(() => {
    q.value = 'nothing matches this';
    render();
  });
  assert.equal((await view(page)).inEmpty, true);
  await page.keyboard.type('.2');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'addr');
  assert.equal(await page.inputValue('#addr'), '10.1.2');
  assert.deepEqual(errors, []);
});

test('in French', async (t) => {
  const { page, errors } = await openLive(t, 'fr');
  const T = TEXTS.fr;
  await L.until(async () => (await view(page)).cards.length === 1, 'the discovered card');
  let v = await view(page);
  assert.deepEqual([v.title, v.placeholder, v.inputName, v.add], [T.title, T.placeholder, T.placeholder, T.add]);

  await add(page, '999.1.1.1');
  v = await L.until(async () => ((await view(page)).msg ? view(page) : null), 'the refusal');
  assert.equal(v.msg, T.bad);
  await add(page, '10.0.0.0/8');
  v = await L.until(async () => ((await view(page)).msg.includes('prefix') ? view(page) : null), 'the reason');
  assert.equal(v.msg, T.bad + ' — the prefix length must be from 22 to 32');
  await add(page, '224.0.0.251');
  v = await L.until(async () => ((await view(page)).msg.includes('multicast') ? view(page) : null), 'the reason');
  assert.equal(v.msg, '224.0.0.0/4 holds multicast groups, not controllers');

  await add(page, workshop);
  v = await L.until(
    async () => ((await view(page)).cards.length === 2 && T.answered.test((await view(page)).list[0]?.when) ? view(page) : null),
    'the card found by address',
    15000,
  );
  assert.deepEqual(v.cards, [
    { name: 'Kitchen Strip', note: null },
    { name: 'Workshop Bench', note: T.byAddress },
  ]);
  assert.deepEqual(v.list[0], { address: workshop, when: v.list[0].when, forget: T.forget, forgetName: `${T.forget} ${workshop}` });

  // The language button switches the form's texts too.
  await page.click('#lang');
  v = await view(page);
  assert.deepEqual([v.title, v.add, v.list[0].forget], [TEXTS.en.title, TEXTS.en.add, TEXTS.en.forget]);
  assert.equal(v.cards[1].note, TEXTS.en.byAddress);
  assert.match(v.list[0].when, TEXTS.en.answered);
  await page.click('#lang');

  await page.click(`#addrList button[data-forget="${workshop}"]`);
  await L.until(async () => (await view(page)).list.length === 0, 'the forgotten address');
  assert.deepEqual(errors, []);
});

// A change the program cannot save is not made, and the message line says
// why, in the program's words alone. A folder in the file's place makes every
// save fail.
test('a failed save, in both languages', async (t) => {
  const { page, errors } = await openLive(t, 'en');
  const file = lan.addresses_file;
  const blockSaving = () => {
    fs.rmSync(file, { force: true });
    fs.mkdirSync(file, { recursive: true });
  };
  const allowSaving = () => fs.rmSync(file, { recursive: true, force: true });
  t.after(allowSaving);
  const failure = async () =>
    (await L.until(async () => ((await view(page)).msg.startsWith('could not save') ? view(page) : null), 'the failure'))
      .msg;

  blockSaving();
  await add(page, workshop);
  const msg = await failure();
  assert.match(msg, /^could not save the address list: \S/);
  assert.equal(await page.inputValue('#addr'), workshop);
  await page.click('#lang');
  assert.equal((await view(page)).msg, msg);
  await page.click('#lang');
  const listed = async () =>
    page.evaluate(() => fetch('/api/addresses').then((r) => r.json()).then((j) => j.addresses.map((a) => a.address)));
  assert.deepEqual(await listed(), []);

  allowSaving();
  await add(page, workshop);
  await L.until(async () => (await view(page)).list.length === 1, 'the listed address');
  assert.equal((await view(page)).msg, '');

  blockSaving();
  await page.click(`#addrList button[data-forget="${workshop}"]`);
  await failure();
  assert.deepEqual(await listed(), [workshop]);
  assert.deepEqual((await view(page)).list.map((a) => a.address), [workshop]);

  // Once it can be saved, forgetting works and the message goes.
  allowSaving();
  await page.click(`#addrList button[data-forget="${workshop}"]`);
  await L.until(async () => (await view(page)).list.length === 0, 'the forgotten address');
  assert.equal((await view(page)).msg, '');
  assert.deepEqual(errors, []);
});
