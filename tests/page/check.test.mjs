// CHECK SERVER and CLEAR: what the form sends, the messages for success and
// for each kind of failure, and the busy state while a check runs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startVellicord } from '../support/vellicord.mjs';
import { startFakeBedrock } from '../support/fake_bedrock.mjs';
import { launchBrowser, openPage, text, waitText, buttonStates, description } from './browser.mjs';

let v;
let browser;
let remote;
let bare;
let silent;
let page;
let context;
let requests;
before(async () => {
  v = await startVellicord();
  browser = await launchBrowser();
  remote = await startFakeBedrock({ description: description({ motd: 'Fake SMP', players: '3', maxPlayers: '20', version: '1.21.0' }) });
  bare = await startFakeBedrock({ description: description({ motd: '', players: '', maxPlayers: '', version: '' }) });
  silent = await startFakeBedrock({ mode: 'silent' });
  ({ page, context, requests } = await openPage(browser, v));
});
after(async () => {
  await context?.close();
  await browser?.close();
  for (const r of [remote, bare, silent]) await r?.close();
  await v?.stop();
});

async function check(host, port) {
  await page.fill('#host', host);
  await page.fill('#port', port);
  const sent = requests.length;
  await page.click('#checkBtn');
  await page.waitForFunction(() => !document.getElementById('checkBtn').disabled);
  const probes = requests.slice(sent).filter((r) => r.path === '/api/probe');
  assert.equal(probes.length, 1);
  return { message: await text(page, 'statusMsg'), body: probes[0].body };
}

test('a check reports the server or the reason it failed', async () => {
  for (const { host, port, sent, message } of [
    { host: '127.0.0.1', port: String(remote.port), sent: { host: '127.0.0.1', port: remote.port },
      message: 'Server online: Fake SMP • 3/20 players • 1.21.0' },
    // Blank fields in the reply get the page's own words.
    { host: '127.0.0.1', port: String(bare.port), message: 'Server online: Bedrock server • ?/? players • version unknown' },
    // Blanks around the host are trimmed; the port is read from its leading digits.
    { host: '  127.0.0.1 ', port: `${remote.port}abc`, sent: { host: '127.0.0.1', port: remote.port },
      message: 'Server online: Fake SMP • 3/20 players • 1.21.0' },
    { host: '', port: '19132', sent: { host: '', port: 19132 }, message: 'Check failed: enter a server address' },
    { host: '127.0.0.1', port: '', sent: { host: '127.0.0.1', port: null }, message: 'Check failed: port must be between 1 and 65535' },
    { host: '127.0.0.1', port: 'abc', sent: { host: '127.0.0.1', port: null }, message: 'Check failed: port must be between 1 and 65535' },
    { host: 'https://a.example/x', port: '19132', message: 'Check failed: enter only the server hostname/IP, not a URL' },
    { host: '127.0.0.1', port: '70000', message: 'Check failed: port must be between 1 and 65535' },
    { host: '::1', port: '19132', message: /^Check failed: could not resolve server address: ./ },
  ]) {
    const got = await check(host, port);
    if (message instanceof RegExp) assert.match(got.message, message, `${host}:${port}`);
    else assert.equal(got.message, message, `${host}:${port}`);
    if (sent) assert.equal(got.body, JSON.stringify(sent), `${host}:${port}`);
  }
});

test('a reply that is not JSON fails with its HTTP status', async () => {
  // The program's own plain-text 404 page stands in for the probe's reply.
  await page.route(`${v.url}api/probe`, (route) => route.continue({ url: `${v.url}api/no-such-route` }));
  try {
    assert.equal((await check('127.0.0.1', '19132')).message, 'Check failed: HTTP 404');
  } finally {
    await page.unroute(`${v.url}api/probe`);
  }
});

test('while a check runs every button but STOP CONNECTION is disabled', async () => {
  await page.fill('#host', '127.0.0.1');
  await page.fill('#port', String(silent.port));
  const before = await buttonStates(page);
  await page.click('#checkBtn');
  assert.equal(await text(page, 'statusMsg'), 'Checking server…');
  assert.equal(await page.getAttribute('#busyBar', 'class'), 'run');
  const during = await buttonStates(page);
  for (const id of ['startBtn', 'checkBtn', 'clearBtn', 'copyHostBtn', 'copyPortBtn', 'supportToggle']) {
    assert.equal(during[id], true, `${id} is disabled while busy`);
  }
  assert.equal(during.stopBtn, before.stopBtn, 'STOP CONNECTION keeps its state');
  assert.equal(Object.keys(during).length, 7, 'no other buttons on the page');

  // The silent server gives up after 2.5 seconds.
  await waitText(page, 'statusMsg', /^Check failed: server did not answer Bedrock ping: ./, 6000);
  assert.deepEqual(await buttonStates(page), before);
  assert.equal(await page.getAttribute('#busyBar', 'class'), '');
  assert.equal(await text(page, 'runTitle'), 'Ready', 'a check leaves the running indicator alone');
});

test('CLEAR empties the form and puts the port back to 19132', async () => {
  await page.fill('#host', 'play.example.net');
  await page.fill('#port', '1234');
  await page.fill('#motd', 'Name');
  await page.fill('#sub', 'Subtitle');
  await page.click('#clearBtn');
  assert.deepEqual(
    await page.evaluate(() => ['host', 'port', 'motd', 'sub'].map((id) => document.getElementById(id).value)),
    ['', '19132', '', '']);
});
