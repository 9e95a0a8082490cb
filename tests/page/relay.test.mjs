// START LAN LINK and STOP CONNECTION against the real relay (UDP 19132 in
// this file's own network namespace), and the running state that polls bring.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import { once } from 'node:events';
import { startVellicord } from '../support/vellicord.mjs';
import { startFakeBedrock } from '../support/fake_bedrock.mjs';
import { launchBrowser, openPage, text, waitText, buttonStates, description } from './browser.mjs';

let v;
let browser;
let remote;
let noCounts;
let silent;
let page;
let context;
let requests;
before(async () => {
  v = await startVellicord();
  browser = await launchBrowser();
  remote = await startFakeBedrock({ description: description({ motd: 'Fake SMP', players: '3', maxPlayers: '20', version: '1.21.0' }) });
  noCounts = await startFakeBedrock({ description: description({ motd: 'Quiet', players: '', maxPlayers: '' }) });
  silent = await startFakeBedrock({ mode: 'silent' });
  ({ page, context, requests } = await openPage(browser, v));
});
after(async () => {
  await context?.close();
  await browser?.close();
  for (const r of [remote, noCounts, silent]) await r?.close();
  await v?.stop();
});
// Every test starts and ends idle.
afterEach(async () => {
  const res = await fetch(`${v.url}api/stop`, { method: 'POST', body: '{}' });
  assert.equal(res.status, 200);
});

async function fill({ host = '127.0.0.1', port, motd = '', sub = '' }) {
  await page.fill('#host', host);
  await page.fill('#port', String(port));
  await page.fill('#motd', motd);
  await page.fill('#sub', sub);
}

function runningState() {
  return page.evaluate(() => ({
    title: document.getElementById('runTitle').textContent,
    dot: document.getElementById('runDot').className,
    stopDisabled: document.getElementById('stopBtn').disabled,
  }));
}

// Presses START LAN LINK and resolves with the message and running state it
// left. Status polls are held back meanwhile: the next one would replace both.
async function start() {
  let release;
  const gate = new Promise((r) => { release = r; });
  const status = `${v.url}api/status`;
  await page.route(status, async (route) => { await gate; return route.continue(); });
  try {
    await page.click('#startBtn');
    await page.waitForFunction(() => !document.getElementById('startBtn').disabled, null, { timeout: 6000 });
    return { message: await text(page, 'statusMsg'), state: await runningState() };
  } finally {
    release();
    await page.unroute(status);
  }
}
const RUNNING = { title: 'LAN link running', dot: 'statusdot on', stopDisabled: false };
const IDLE = { title: 'Ready', dot: 'statusdot', stopDisabled: true };

test('start shows the running state and summary, polls keep it current, stop ends it', async () => {
  await fill({ port: remote.port, motd: 'Living Room', sub: 'Evenings' });
  const sent = requests.length;
  // Hold the request back until the busy state has been seen.
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route(`${v.url}api/start`, async (route) => { await held; return route.continue(); });
  const pending = start();
  await waitText(page, 'statusMsg', 'Checking remote server and starting LAN link…');
  assert.equal(await page.getAttribute('#busyBar', 'class'), 'run');
  release();
  assert.deepEqual(await pending, {
    message: `Running: 127.0.0.1:${remote.port} • LAN name: Living Room. Fake SMP • 3/20 players • 1.21.0`,
    state: RUNNING,
  });
  await page.unroute(`${v.url}api/start`);
  const body = requests.slice(sent).find((r) => r.path === '/api/start').body;
  assert.equal(body, JSON.stringify({ host: '127.0.0.1', port: remote.port, motd: 'Living Room', subMotd: 'Evenings' }));

  // A console's first game datagram opens a session; the next poll counts it.
  const consoleSocket = dgram.createSocket('udp4');
  consoleSocket.bind(0, '127.0.0.1');
  await once(consoleSocket, 'listening');
  try {
    consoleSocket.send(Buffer.from([0x05, 1, 2, 3]), 19132, '127.0.0.1');
    await waitText(page, 'statusMsg', `Running: 127.0.0.1:${remote.port} • 1 active local session(s) • LAN UDP 19132`, 4000);
    assert.equal(await text(page, 'localSessions'), '1');
    assert.equal(await text(page, 'remotePlayers'), '3 / 20');
  } finally {
    consoleSocket.close();
  }

  await page.click('#stopBtn');
  await waitText(page, 'statusMsg', 'Connection stopped. You can start another server.');
  assert.deepEqual(await runningState(), IDLE);
  // An idle poll leaves the message alone and resets the numbers.
  await waitText(page, 'localSessions', '0', 4000);
  assert.equal(await text(page, 'remotePlayers'), '—');
  assert.equal(await text(page, 'statusMsg'), 'Connection stopped. You can start another server.');
});

test('a start while a relay runs is refused, and the next poll shows the running state again', async () => {
  await fill({ port: remote.port, motd: 'First' });
  assert.deepEqual((await start()).state, RUNNING);

  assert.deepEqual(await start(), { message: 'Could not start: a connection is already running; stop it first', state: IDLE });
  await waitText(page, 'runTitle', 'LAN link running', 3500);
  assert.deepEqual(await runningState(), RUNNING);
  assert.match(await text(page, 'statusMsg'), /^Running: 127\.0\.0\.1:\d+ • 0 active local session\(s\) • LAN UDP 19132$/);
});

test('without a LAN name the start message names the server\'s own', async () => {
  await fill({ port: remote.port });
  assert.equal((await start()).message, `Running: 127.0.0.1:${remote.port} • LAN name: Fake SMP. Fake SMP • 3/20 players • 1.21.0`);
});

test('a server that reports no player counts shows "—"', async () => {
  await fill({ port: noCounts.port, motd: 'Room' });
  assert.equal((await start()).message, `Running: 127.0.0.1:${noCounts.port} • LAN name: Room. Quiet • ?/? players • 1.21.50`);
  await page.waitForFunction(() => document.getElementById('statusMsg').textContent.includes('active local session'),
    null, { timeout: 4000 });
  assert.equal(await text(page, 'remotePlayers'), '—');
});

test('a failed start shows the reason and the idle state', async () => {
  for (const { port, host, message } of [
    { host: '', port: 19132, message: 'Could not start: enter a server address' },
    { port: '', message: 'Could not start: port must be between 1 and 65535' },
    { port: silent.port, message: /^Could not start: server did not answer Bedrock ping: ./ },
  ]) {
    await fill({ host, port });
    const got = await start();
    if (message instanceof RegExp) assert.match(got.message, message);
    else assert.equal(got.message, message);
    assert.deepEqual(got.state, IDLE);
  }
});

test('while running, STOP CONNECTION stays usable during a check', async () => {
  await fill({ port: remote.port });
  await start();
  await page.fill('#port', String(silent.port));
  await page.click('#checkBtn');
  assert.equal((await buttonStates(page)).checkBtn, true, 'busy');
  assert.equal((await buttonStates(page)).stopBtn, false);
  await page.click('#stopBtn');
  await page.waitForFunction(() => document.getElementById('runTitle').textContent === 'Ready');
  assert.equal(await page.getAttribute('#runDot', 'class'), 'statusdot');
  await waitText(page, 'statusMsg', /^Check failed: server did not answer Bedrock ping: /, 6000);
});
