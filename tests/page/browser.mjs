// Browser side of the page tests: Debian's Chromium driven by playwright-core,
// against a running vellicord.
//
//   const browser = await launchBrowser();
//   const { page, requests } = await openPage(browser, v, { featuredPort: remote.port });
//   ...
//   await browser.close();
//
// The featured server is whatever the build chose, usually a name that does
// not resolve here. openPage routes the page's own probe of it to a fake
// Bedrock server on 127.0.0.1 instead: only the host and port in the request
// body change, so the real program still does the probe and writes the reply
// the page shows.
import { chromium } from 'playwright-core';
import assert from 'node:assert/strict';

export async function launchBrowser() {
  // launch() gives every run a fresh temporary profile of its own.
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

function htmlText(s) {
  return s.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&#39;/g, "'")
    .replace(/&#123;/g, '{').replace(/&amp;/g, '&');
}

// The featured server's host and port as the served page carries them.
export async function featuredTarget(v) {
  const html = await (await fetch(v.url)).text();
  const host = /id="featuredHost"[^>]*>([^<]*)</.exec(html);
  const port = /id="featuredPort"[^>]*>([^<]*)</.exec(html);
  assert.ok(host && port, 'the page shows the featured host and port');
  return { host: htmlText(host[1]), port: Number(port[1]) };
}

// Opens the control page in a new context.
//   featuredPort  UDP port on 127.0.0.1 that the featured probe is sent to
//                 instead (a port where nothing listens makes it fail); a
//                 function is asked again for every probe
//   holdFeatured  a promise that the featured probe waits for before it goes out
//   contextOptions, beforeGoto(context, page)  for clocks, permissions, scripts
// Resolves with { context, page, requests } where requests lists
// { method, path, body } of every request the page made to the program.
export async function openPage(browser, v, { featuredPort = 9, holdFeatured = null, viewport = { width: 1280, height: 900 },
  contextOptions = {}, beforeGoto = null } = {}) {
  const featured = await featuredTarget(v);
  const context = await browser.newContext({ viewport, ...contextOptions });
  const page = await context.newPage();
  const requests = [];
  page.on('request', (r) => {
    if (!r.url().startsWith(v.url)) return;
    requests.push({ method: r.method(), path: new URL(r.url()).pathname, body: r.postData() });
  });
  await page.route(`${v.url}api/probe`, async (route) => {
    const body = route.request().postDataJSON();
    if (body?.host !== featured.host || body?.port !== featured.port) return route.continue();
    if (holdFeatured) await holdFeatured;
    const port = typeof featuredPort === 'function' ? featuredPort() : featuredPort;
    return route.continue({ postData: JSON.stringify({ host: '127.0.0.1', port }) });
  });
  if (beforeGoto) await beforeGoto(context, page);
  await page.goto(v.url);
  return { context, page, requests, featured };
}

// The text of the element with this id.
export function text(page, id) {
  return page.locator(`#${id}`).textContent();
}

// Waits until the element's text equals `expected` (or matches it, for a RegExp).
export async function waitText(page, id, expected, timeout = 5000) {
  await page.waitForFunction(([elementId, want, isRegExp]) => {
    const t = document.getElementById(elementId).textContent;
    return isRegExp ? new RegExp(want).test(t) : t === want;
  }, [id, expected instanceof RegExp ? expected.source : expected, expected instanceof RegExp], { timeout })
    .catch(async (e) => {
      throw new Error(`#${id} is ${JSON.stringify(await text(page, id))}, expected ${expected}: ${e.message}`);
    });
}

// Every button on the page with its disabled flag, by id.
export function buttonStates(page) {
  return page.evaluate(() => Object.fromEntries([...document.querySelectorAll('button')].map((b) => [b.id, b.disabled])));
}

// A description for the fake Bedrock server: MCPE;name;protocol;version;players;max;id;sub;mode;1;port;port6
export function description({ motd = 'Fake SMP', version = '1.21.50', players = '3', maxPlayers = '20', sub = 'Remote sub' } = {}) {
  return `MCPE;${motd};766;${version};${players};${maxPlayers};123456;${sub};Survival;1;19132;19133`;
}
