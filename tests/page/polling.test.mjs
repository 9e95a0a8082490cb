// Status polling: its rhythm, one request at a time, and silence once the
// program has ended.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { startVellicord } from '../support/vellicord.mjs';
import { launchBrowser, openPage, text, waitText } from './browser.mjs';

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

// Records each status request's start and end (finished or failed), in ms.
function watchPolls(page) {
  const polls = [];
  let outstanding = 0;
  let maxOutstanding = 0;
  const byRequest = new Map();
  page.on('request', (r) => {
    if (!r.url().endsWith('/api/status')) return;
    outstanding += 1;
    maxOutstanding = Math.max(maxOutstanding, outstanding);
    const poll = { start: Date.now(), end: null, failed: false };
    polls.push(poll);
    byRequest.set(r, poll);
  });
  const done = (failed) => (r) => {
    const poll = byRequest.get(r);
    if (!poll) return;
    outstanding -= 1;
    poll.end = Date.now();
    poll.failed = failed;
  };
  page.on('requestfinished', done(false));
  page.on('requestfailed', done(true));
  return { polls, max: () => maxOutstanding };
}

// Gaps between the end of each poll and the start of the next.
function gaps(polls) {
  return polls.slice(1).map((p, i) => p.start - polls[i].end);
}

test('polls 3 s after each reply, with never more than one status request out', async () => {
  let first = true;
  let watch;
  const { page, context } = await openPage(browser, v, {
    beforeGoto: async (ctx, p) => {
      watch = watchPolls(p);
      await p.route(`${v.url}api/status`, async (route) => {
        // The first reply takes longer than a whole period.
        if (first) {
          first = false;
          await sleep(3500);
        }
        return route.continue();
      });
    },
  });
  try {
    await page.waitForFunction(() => performance.getEntriesByType('resource')
      .filter((e) => e.name.endsWith('/api/status') && e.responseEnd > 0).length >= 3, null, { timeout: 15000 });
    const finished = watch.polls.filter((p) => p.end !== null);
    assert.equal(watch.max(), 1);
    for (const gap of gaps(finished.slice(0, 3))) assert.ok(gap >= 2900 && gap < 3800, `gap of ${gap} ms`);
  } finally {
    await context.close();
  }
});

// Last: it ends the program.
test('after the program has ended, polls fail silently and go on; a start says why it failed', async () => {
  const { page, context } = await openPage(browser, v);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  try {
    await page.waitForFunction(() => performance.getEntriesByType('resource')
      .some((e) => e.name.endsWith('/api/status') && e.responseEnd > 0));
    const message = await text(page, 'statusMsg');
    assert.equal(await v.stop('SIGTERM'), 0);

    const watch = watchPolls(page);
    await sleep(7000);
    const failed = watch.polls.filter((p) => p.failed);
    assert.ok(failed.length >= 2, `${failed.length} failed polls in 7 s`);
    for (const gap of gaps(failed)) assert.ok(gap >= 2900 && gap < 3800, `gap of ${gap} ms`);
    assert.equal(await text(page, 'statusMsg'), message);
    assert.equal(await text(page, 'runTitle'), 'Ready');
    assert.deepEqual(errors, []);

    // The browser's own words for a request that found no server.
    const browserMessage = await page.evaluate(() => fetch('/api/status').then(() => '', (e) => e.message));
    assert.ok(browserMessage.length > 0);
    await page.fill('#host', '127.0.0.1');
    await page.click('#startBtn');
    await waitText(page, 'statusMsg', `Could not start: ${browserMessage}`);
    assert.equal(await page.isDisabled('#startBtn'), false);
  } finally {
    await context.close();
  }
});
