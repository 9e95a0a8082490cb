// The page's layout at a desktop and a phone width, and its basic
// accessibility. Screenshots go to test-artifacts/ for a human to look at.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { startVellicord } from '../support/vellicord.mjs';
import { launchBrowser, openPage } from './browser.mjs';

const artifacts = new URL('../../test-artifacts/', import.meta.url);

let v;
let browser;
before(async () => {
  mkdirSync(artifacts, { recursive: true });
  v = await startVellicord();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await v?.stop();
});

// Elements that reach past either side of the viewport.
function overflowing(page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    return [...document.querySelectorAll('body *')].filter((el) => {
      const r = el.getBoundingClientRect();
      return r.width > 0 && (r.left < -0.5 || r.right > width + 0.5);
    }).map((el) => `${el.tagName.toLowerCase()}#${el.id}.${el.className}`);
  });
}

// Top edges, so that "side by side" and "stacked" can be told apart.
function tops(page, selector) {
  return page.$$eval(selector, (els) => els.map((el) => Math.round(el.getBoundingClientRect().top)));
}

for (const { width, cardsSideBySide, stepsPerRow, pairSideBySide, tagShown } of [
  { width: 1280, cardsSideBySide: true, stepsPerRow: 4, pairSideBySide: true, tagShown: true },
  { width: 390, cardsSideBySide: false, stepsPerRow: 2, pairSideBySide: false, tagShown: false },
]) {
  test(`at ${width} px wide nothing overflows and the layout fits the width`, async () => {
    const { page, context } = await openPage(browser, v, { viewport: { width, height: 900 } });
    try {
      await page.click('#supportToggle');
      await page.waitForFunction(() => getComputedStyle(document.getElementById('supportPanel')).opacity === '1');
      await page.waitForFunction(() => document.getElementById('featuredStatus').textContent !== 'Checking server…');
      await page.screenshot({ path: new URL(`page-${width}.png`, artifacts).pathname, fullPage: true });

      assert.deepEqual(await overflowing(page), []);
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), width);

      const [custom, featured] = await tops(page, '.cards > .card');
      assert.equal(custom === featured, cardsSideBySide, 'server cards side by side');
      const steps = await tops(page, '.steps li');
      assert.equal(steps.filter((top) => top === steps[0]).length, stepsPerRow, 'steps in the first row');
      const [host, port] = await tops(page, '.pair .field');
      assert.equal(host === port, pairSideBySide, 'host and port fields side by side');
      assert.equal(await page.isVisible('.toggle .tag'), tagShown, 'OPTIONAL tag');
    } finally {
      await context.close();
    }
  });
}

test('inputs are labelled, controls are buttons, and keyboard focus is visible', async () => {
  const { page, context } = await openPage(browser, v);
  try {
    const unlabelled = await page.$$eval('input', (inputs) => inputs
      .filter((input) => !input.id || input.labels.length !== 1 || !input.labels[0].textContent.trim())
      .map((input) => input.outerHTML));
    assert.deepEqual(unlabelled, []);
    assert.equal(await page.locator('input').count(), 4);
    assert.equal(await page.getAttribute('#host', 'autocomplete'), 'off');
    assert.equal(await page.getAttribute('#port', 'inputmode'), 'numeric');
    // Everything with a click handler is a real button (links are the two outside pages).
    assert.equal(await page.locator('[onclick], [role="button"], div[tabindex], span[tabindex]').count(), 0);

    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'host');
    for (let i = 0; i < 4; i++) await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'startBtn');
    const outline = await page.$eval('#startBtn', (el) => getComputedStyle(el).outlineStyle);
    assert.notEqual(outline, 'none', 'the focused button shows an outline');
  } finally {
    await context.close();
  }
});
