// Screenshots of the finder's page for the demo: node demo-shots.mjs NETNS OUTDIR
// Chromium runs inside the finder's namespace, where 127.0.0.1:47521 is the program.
import path from 'node:path';
import { launchIn, Netns, ORIGIN, until } from './browser.mjs';

const [nsName, out] = process.argv.slice(2);
const browser = await launchIn(new Netns(nsName));
try {
  for (const lang of ['en', 'fr']) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: `${lang}-CA` });
    const page = await context.newPage();
    await page.addInitScript((l) => localStorage.setItem('lang', l), lang);
    await page.goto(`${ORIGIN}/`);
    await until(async () => (await page.locator('#grid .card').count()) >= 5, 'cards on the page', 30000);
    // The card of the controller added by address, and the address list below.
    await until(async () => (await page.locator('#grid .via').count()) === 1, 'the card found by address', 30000);
    await until(async () => (await page.locator('#addrList li').count()) === 1, 'the address list', 30000);
    await page.waitForTimeout(500);
    const file = path.join(out, `finder-${lang}.png`);
    await page.screenshot({ path: file });
    await context.close();
  }
} finally {
  await browser.close();
}
process.exit(0);
