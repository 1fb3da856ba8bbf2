// Hostile names in the page: simulated controllers (tools/lan/lan_env.py)
// whose instance names, host names and info documents hold markup, quotes,
// and control characters (63-label names and invalid UTF-8, which need raw
// answers, are in tests/process/test_hostile_names.py). Their cards must show those
// texts as text: no element injected into the grid, no script run, no dialog.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import * as L from './lib.mjs';

L.requireRoot();

// name: the controller's own name (from its info document) or its instance
// name; host and ver: what its card's rows must show.
const CASES = [
  {
    instance: '<img src=x onerror=alert(1)>',
    host: '"><script>alert(2)</script>',
    info: { name: null, ver: '"><img src=x onerror=alert(3)>', mac: '<svg/onload=alert(4)>' },
  },
  {
    instance: 'Markup own name',
    host: "q'uo\"te",
    info: { name: '</span><iframe src="javascript:alert(5)"></iframe><b>', ver: '1.0 & <i>2</i>' },
  },
  {
    instance: 'Quotes " \' ` \\ end',
    host: 'ctl\u0001\u0007\u001b[31m',
    info: { name: null, ver: '\t\u0001\u2028\u2029' },
  },
];
const CONTROLLERS = CASES.map((c) => ({ instance: c.instance, kind: 'tavorinex', host: c.host, info: c.info }));
const expected = CASES.map((c) => ({
  name: c.info.name ?? c.instance,
  host: (c.host.includes('.') ? c.host : c.host + '.local').toLowerCase(),
  ver: c.info.ver,
}));
// Everything the page itself puts in a card.
const CARD_TAGS = new Set(['ARTICLE', 'DIV', 'SPAN', 'DL', 'DT', 'DD', 'A', 'BUTTON']);

let closeLan;
let lan;
let browser;

before(async () => {
  ({ lan, close: closeLan } = await L.startLan(CONTROLLERS));
  browser = await L.launchIn(new L.Netns(lan.finder_ns));
});

after(async () => {
  await browser?.close();
  await closeLan?.();
});

test('hostile names show as text only, with nothing injected and no script run', async (t) => {
  const ctx = await browser.newContext({ locale: 'en-US' });
  t.after(() => ctx.close());
  const page = await ctx.newPage();
  const errors = [];
  const dialogs = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  await page.goto(L.ORIGIN + '/');

  const cards = await L.until(
    async () => {
      const s = await page.evaluate(() =>
        [...document.querySelectorAll('#grid .card')].map((c) => {
          const rows = {};
          c.querySelectorAll('dt').forEach((dt) => (rows[dt.textContent] = dt.nextElementSibling.textContent));
          return { name: c.querySelector('.name').textContent, title: c.querySelector('.name').title, rows };
        }),
      );
      return s.length === CASES.length && s.every((c) => c.rows.Version !== undefined) && s;
    },
    'cards with the controllers’ info',
    60000,
  );
  // A little time for anything injected to fire.
  await page.waitForTimeout(1000);

  const byName = Object.fromEntries(cards.map((c) => [c.name, c]));
  for (const want of expected) {
    const c = byName[want.name];
    assert.ok(c, `no card named ${JSON.stringify(want.name)}; cards: ${JSON.stringify(cards.map((x) => x.name))}`);
    assert.equal(c.title, want.name);
    assert.equal(c.rows.Host, want.host);
    assert.equal(c.rows.Version, want.ver);
  }
  assert.equal(byName[expected[0].name].rows.MAC, CASES[0].info.mac);

  const dom = await page.evaluate(async () => {
    const own = new DOMParser().parseFromString(await (await fetch('/')).text(), 'text/html');
    return {
      tags: [...document.querySelectorAll('#grid *')].map((e) => e.tagName),
      scripts: document.querySelectorAll('script').length,
      ownScripts: own.querySelectorAll('script').length,
      frames: window.frames.length,
      handlers: [...document.querySelectorAll('#grid *')].flatMap((e) => e.getAttributeNames().filter((a) => /^on/i.test(a))),
    };
  });
  assert.deepEqual([...new Set(dom.tags)].filter((tag) => !CARD_TAGS.has(tag)), []);
  assert.equal(dom.scripts, dom.ownScripts);
  assert.equal(dom.frames, 0);
  assert.deepEqual(dom.handlers, []);
  assert.deepEqual(dialogs, []);
  assert.deepEqual(errors, []);
});
