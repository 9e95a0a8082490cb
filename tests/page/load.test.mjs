// The page as it loads: idle state, the featured-server card and its
// picture, the support panel, and what the page fetches and stores.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startVellicord } from '../support/vellicord.mjs';
import { startFakeBedrock } from '../support/fake_bedrock.mjs';
import { launchBrowser, openPage, text, waitText, buttonStates, description } from './browser.mjs';

let v;
let browser;
let remote;
before(async () => {
  v = await startVellicord();
  browser = await launchBrowser();
  remote = await startFakeBedrock({ description: description({ players: '7', maxPlayers: '40', version: '1.21.50' }) });
});
after(async () => {
  await browser?.close();
  await remote?.close();
  await v?.stop();
});

test('opens in the idle state with its initial texts and values', async () => {
  let release;
  const held = new Promise((r) => { release = r; });
  const { page, context } = await openPage(browser, v, { holdFeatured: held, featuredPort: remote.port });
  try {
    assert.equal(await page.title(), 'Vellicord');
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.equal(await text(page, 'runTitle'), 'Ready');
    assert.equal(await page.getAttribute('#runDot', 'class'), 'statusdot');
    assert.equal(await text(page, 'statusMsg'), 'Enter a compatible Bedrock/Geyser server above to create a temporary LAN entry.');
    assert.equal(await text(page, 'localSessions'), '0');
    assert.equal(await text(page, 'remotePlayers'), '—');
    assert.equal(await text(page, 'featuredStatus'), 'Checking server…');
    assert.deepEqual(
      await page.evaluate(() => ['host', 'port', 'motd', 'sub'].map((id) => document.getElementById(id).value)),
      ['', '19132', '', '']);
    const buttons = await buttonStates(page);
    assert.equal(buttons.stopBtn, true, 'STOP CONNECTION starts disabled');
    for (const [id, disabled] of Object.entries(buttons)) if (id !== 'stopBtn') assert.equal(disabled, false, id);
    assert.equal(await page.getAttribute('#supportToggle', 'aria-expanded'), 'false');
    assert.equal(await page.isVisible('#supportPanel a'), false, 'support links are hidden while collapsed');
    assert.equal(await page.getAttribute('#busyBar', 'class'), null);
    // The first poll answered (idle relay) and changed nothing.
    await page.waitForFunction(() => performance.getEntriesByType('resource')
      .some((e) => e.name.endsWith('/api/status') && e.responseEnd > 0));
    assert.equal(await text(page, 'runTitle'), 'Ready');
  } finally {
    release();
    await context.close();
  }
});

test('the featured card shows the server\'s players and version, or that it is unreachable', async () => {
  let port = 9; // nothing listens there
  const { page, context, requests, featured } = await openPage(browser, v, { featuredPort: () => port,
    beforeGoto: (ctx, p) => p.clock.install() });
  try {
    await waitText(page, 'featuredStatus', 'Offline / unreachable');
    assert.equal(await page.getAttribute('#featuredDot', 'class'), 'statusdot bad');
    // A failed check stays until a later one succeeds; checks repeat every minute.
    port = remote.port;
    await page.clock.runFor(59_000);
    assert.equal(await text(page, 'featuredStatus'), 'Offline / unreachable');
    await page.clock.runFor(1_000);
    await waitText(page, 'featuredStatus', '7 / 40 players • 1.21.50');
    assert.equal(await page.getAttribute('#featuredDot', 'class'), 'statusdot on');
    const probes = requests.filter((r) => r.path === '/api/probe');
    assert.equal(probes.length, 2);
    // The request names the featured server the page shows (the route above redirected it).
    assert.deepEqual(JSON.parse(probes[0].body), { host: featured.host, port: featured.port });
    assert.equal(await text(page, 'featuredHost'), featured.host);
    assert.equal(await text(page, 'featuredStatus'), '7 / 40 players • 1.21.50');
    // The check never touches the message line or the busy state.
    assert.equal(await text(page, 'statusMsg'), 'Enter a compatible Bedrock/Geyser server above to create a temporary LAN entry.');
  } finally {
    await context.close();
  }
});

test('the featured picture falls back to the monogram when it cannot load', async () => {
  const png = tinyPng();
  for (const { name, serve, heroShown } of [
    { name: 'picture loads', serve: (route) => route.fulfill({ status: 200, contentType: 'image/png', body: png }), heroShown: true },
    { name: 'picture fails', serve: (route) => route.abort(), heroShown: false },
  ]) {
    const { page, context } = await openPage(browser, v, {
      beforeGoto: (ctx, p) => p.route((url) => !url.href.startsWith(v.url), serve),
    });
    try {
      await page.waitForFunction(() => document.getElementById('featuredHero').complete);
      assert.equal(await page.isVisible('#featuredHero'), heroShown, name);
      assert.equal(await page.isVisible('#featuredFallback'), !heroShown, name);
      assert.ok((await text(page, 'featuredFallback')).trim().length > 0, 'the monogram has letters');
    } finally {
      await context.close();
    }
  }
});

test('the support panel opens, closes and keeps its height on resize', async () => {
  const { page, context } = await openPage(browser, v);
  const panel = () => page.evaluate(() => {
    const p = document.getElementById('supportPanel');
    return { open: p.classList.contains('open'), maxHeight: p.style.maxHeight, content: p.scrollHeight };
  });
  try {
    assert.equal(await page.getAttribute('#supportToggle', 'aria-controls'), 'supportPanel');
    await page.click('#supportToggle');
    assert.equal(await page.getAttribute('#supportToggle', 'aria-expanded'), 'true');
    let p = await panel();
    assert.ok(p.open);
    assert.equal(p.maxHeight, `${p.content}px`);
    await page.waitForSelector('#supportPanel a', { state: 'visible' });

    // Narrower windows stack the cards, so the content grows; the panel follows.
    await page.setViewportSize({ width: 390, height: 800 });
    await page.waitForFunction(() => {
      const el = document.getElementById('supportPanel');
      return el.style.maxHeight === `${el.scrollHeight}px`;
    });
    assert.ok((await panel()).content > p.content, 'stacked cards make the panel taller');

    for (const link of await page.locator('#supportPanel a').all()) {
      assert.equal(await link.getAttribute('target'), '_blank');
      assert.equal(await link.getAttribute('rel'), 'noopener noreferrer');
      assert.match(await link.getAttribute('href'), /^https?:\/\//);
    }
    for (const img of await page.locator('#supportPanel img.qr').all()) {
      assert.match(await img.getAttribute('src'), /^data:image\/png;base64,/);
      assert.ok(await img.evaluate((el) => el.naturalWidth > 0), 'the QR image decodes');
    }

    await page.click('#supportToggle');
    assert.equal(await page.getAttribute('#supportToggle', 'aria-expanded'), 'false');
    p = await panel();
    assert.equal(p.open, false);
    assert.equal(p.maxHeight, '0px');
    await page.waitForSelector('#supportPanel a', { state: 'hidden' });
    // Closed, a resize leaves it closed.
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.waitForTimeout(100);
    assert.equal((await panel()).maxHeight, '0px');
  } finally {
    await context.close();
  }
});

test('the page loads nothing from elsewhere but the featured picture, and stores nothing', async () => {
  const outside = [];
  const { page, context } = await openPage(browser, v, {
    beforeGoto: (ctx, p) => p.route((url) => !url.href.startsWith(v.url), (route) => {
      outside.push(route.request().url());
      return route.abort();
    }),
  });
  try {
    await page.click('#supportToggle');
    await page.fill('#host', '127.0.0.1');
    await page.click('#checkBtn');
    await waitText(page, 'statusMsg', /^Check failed: /);
    const hero = await page.getAttribute('#featuredHero', 'src');
    assert.deepEqual(outside, [hero]);
    assert.deepEqual(await context.cookies(), []);
    assert.deepEqual(await page.evaluate(() => [localStorage.length, sessionStorage.length]), [0, 0]);
  } finally {
    await context.close();
  }
});

// A 1x1 PNG.
function tinyPng() {
  return Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==', 'base64');
}
