// COPY IP and COPY PORT: with the asynchronous clipboard, with only the
// browser's copy command, and when writing to the clipboard fails.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { startVellicord } from '../support/vellicord.mjs';
import { launchBrowser, openPage, text } from './browser.mjs';

let v;
let browser;
before(async () => {
  v = await startVellicord();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await v?.stop();
});

// Opens the page on a paused fake clock, with `script` run before the page's own.
async function open(script, contextOptions = {}) {
  const opened = await openPage(browser, v, {
    contextOptions,
    beforeGoto: async (ctx, page) => {
      await page.clock.install();
      if (script) await page.addInitScript(script);
    },
  });
  await opened.page.clock.pauseAt(Date.now() + 1000);
  return opened;
}

test('with the asynchronous clipboard, the values are copied and the caption says so for 1.2 s', async () => {
  const { page, context, featured } = await open(null, { permissions: ['clipboard-read', 'clipboard-write'] });
  try {
    for (const { button, caption, value } of [
      { button: 'copyHostBtn', caption: 'COPY IP', value: featured.host },
      { button: 'copyPortBtn', caption: 'COPY PORT', value: String(featured.port) },
    ]) {
      await page.click(`#${button}`);
      await page.waitForFunction((id) => document.getElementById(id).textContent === 'COPIED', button);
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), value);
      // A second press while "COPIED" shows must not make that the caption.
      await page.click(`#${button}`);
      await sleep(300); // the clock is paused: this only lets the second write finish
      await page.clock.runFor(1199);
      assert.equal(await text(page, button), 'COPIED');
      await page.clock.runFor(1);
      assert.equal(await text(page, button), caption);
    }
  } finally {
    await context.close();
  }
});

test('without the asynchronous clipboard, a hidden text area and the copy command do it', async () => {
  const { page, context, featured } = await open(() => {
    Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined, configurable: true });
    // What the copy command copied: the selection in the focused text area.
    document.addEventListener('copy', () => {
      const el = document.activeElement;
      window.copied = { text: el.value.slice(el.selectionStart, el.selectionEnd), tag: el.tagName };
    });
  });
  try {
    await page.click('#copyHostBtn');
    await page.waitForFunction(() => document.getElementById('copyHostBtn').textContent === 'COPIED');
    assert.deepEqual(await page.evaluate(() => window.copied), { text: featured.host, tag: 'TEXTAREA' });
    assert.equal(await page.locator('textarea').count(), 0, 'the text area is gone again');
    await page.clock.runFor(1200);
    assert.equal(await text(page, 'copyHostBtn'), 'COPY IP');
  } finally {
    await context.close();
  }
});

test('when the clipboard refuses, the caption says COPY FAILED for 1.5 s', async () => {
  const { page, context } = await open(() => {
    Clipboard.prototype.writeText = () => Promise.reject(new DOMException('refused', 'NotAllowedError'));
  });
  try {
    await page.click('#copyPortBtn');
    await page.waitForFunction(() => document.getElementById('copyPortBtn').textContent === 'COPY FAILED');
    await page.clock.runFor(1499);
    assert.equal(await text(page, 'copyPortBtn'), 'COPY FAILED');
    await page.clock.runFor(1);
    assert.equal(await text(page, 'copyPortBtn'), 'COPY PORT');
  } finally {
    await context.close();
  }
});
