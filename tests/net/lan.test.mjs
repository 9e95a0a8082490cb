// The relay between real network segments: a console on the LAN finds the
// remote server by broadcast, runs RakNet's offline handshake and a long
// game exchange through the relay host, and its session outlives a slow and
// lossy link to the remote server.
//
//   console ns              this file's ns: the relay host       link ns                remote ns
//   eth0 10.77.1.2/24 ----- lan0 10.77.1.1/24
//                           wan0 10.77.2.1/24 ------ side0 ~ lossy_link ~ side1 ---- eth0 10.77.2.2/24
//
// The console and the remote are lan_peer.mjs processes in their namespaces;
// the link namespace bridges the second segment through lossy_link, which
// can delay and drop frames (these kernels have no netem). Root only: run
// through scripts/run-node-tests.sh, which gives this file a namespace of
// its own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { startVellicord, postJSON } from '../support/vellicord.mjs';
import { buildPing, RAKNET_MAGIC } from '../support/fake_bedrock.mjs';
import { LAN_PORT, getStatus } from '../support/console.mjs';
import { addNamespace, removeAll, sh, startIn } from '../support/netns.mjs';
import {
  openConnectionRequest1, parseReply1, openConnectionRequest2, parseReply2, UDP_IP_HEADERS,
} from '../support/raknet_offline.mjs';

const LOSSY_LINK_BIN = process.env.LOSSY_LINK_BIN;
const PEER = fileURLToPath(new URL('../support/lan_peer.mjs', import.meta.url));

const RELAY_LAN = '10.77.1.1';
const CONSOLE = '10.77.1.2';
const LAN_BROADCAST = '10.77.1.255';
const RELAY_WAN = '10.77.2.1';
const REMOTE = '10.77.2.2';
const DESCRIPTION = 'MCPE;Far Server;766;1.21.50;3;10;4242;Far Sub;Survival;1;19132;19133';
const LAN_NAME = 'Den Downstairs';

let link;          // lossy_link in the link namespace
let consoleHost;   // lan_peer.mjs console
let remoteHost;    // lan_peer.mjs remote
let v;             // vellicord, on the relay host
let sessionPort;   // the relay's port for this console, as the remote sees it

before(async () => {
  assert.ok(LOSSY_LINK_BIN, 'set LOSSY_LINK_BIN to the lossy_link executable');
  // Never rewire a real machine: the runner's namespace holds only loopback.
  assert.equal(sh('ip', '-o', 'link', 'show').trim().split('\n').length, 1,
    'this namespace has interfaces besides lo: run through scripts/run-node-tests.sh');

  // Named after this process: namespace names are shared by the whole machine.
  const con = addNamespace(`vc${process.pid}-console`);
  const mid = addNamespace(`vc${process.pid}-link`);
  const rem = addNamespace(`vc${process.pid}-remote`);

  // The LAN. The console's default route through the relay host is what a
  // home host has (through its router); it is also what lets it send to
  // 255.255.255.255.
  sh('ip', 'link', 'add', 'lan0', 'type', 'veth', 'peer', 'name', 'eth0', 'netns', con);
  sh('ip', 'addr', 'add', `${RELAY_LAN}/24`, 'dev', 'lan0');
  sh('ip', 'link', 'set', 'lan0', 'up');
  sh('ip', '-n', con, 'addr', 'add', `${CONSOLE}/24`, 'dev', 'eth0');
  sh('ip', '-n', con, 'link', 'set', 'eth0', 'up');
  sh('ip', '-n', con, 'route', 'add', 'default', 'via', RELAY_LAN);

  // The remote segment, through the link namespace's two ports side0 and side1.
  sh('ip', 'link', 'add', 'wan0', 'type', 'veth', 'peer', 'name', 'side0', 'netns', mid);
  sh('ip', '-n', mid, 'link', 'add', 'side1', 'type', 'veth', 'peer', 'name', 'eth0', 'netns', rem);
  sh('ip', 'addr', 'add', `${RELAY_WAN}/24`, 'dev', 'wan0');
  sh('ip', '-n', rem, 'addr', 'add', `${REMOTE}/24`, 'dev', 'eth0');
  // The two senders on that segment compute their own checksums, so that
  // the frames lossy_link copies are complete (see lossy_link.cc).
  sh('ethtool', '-K', 'wan0', 'tx', 'off');
  sh('ip', 'netns', 'exec', rem, 'ethtool', '-K', 'eth0', 'tx', 'off');
  for (const [ns, dev] of [[null, 'wan0'], [mid, 'side0'], [mid, 'side1'], [rem, 'eth0']]) {
    sh('ip', ...(ns ? ['-n', ns] : []), 'link', 'set', dev, 'up');
  }

  link = startIn(mid, [LOSSY_LINK_BIN, 'side0', 'side1']);
  assert.equal(await link.line(), 'ready');
  remoteHost = startIn(rem, [process.execPath, PEER, 'remote', REMOTE, String(LAN_PORT), DESCRIPTION]);
  consoleHost = startIn(con, [process.execPath, PEER, 'console']);
  assert.equal(JSON.parse(await remoteHost.line()).ready, true);
  assert.equal(JSON.parse(await consoleHost.line()).ready, true);

  v = await startVellicord();
});

after(async () => {
  if (v && v.proc.exitCode === null) await v.stop('SIGKILL').catch(() => {});
  removeAll();
});

// Sends `bytes` from the console to `to`:19132 and returns the first answer
// whose id byte is `expect`, with its sender; fails when none comes.
async function exchange(to, bytes, expect) {
  const got = await consoleHost.askJSON({ cmd: 'exchange', to, port: LAN_PORT, hex: bytes.toString('hex'), expect });
  assert.ok(!got.timeout, `no answer 0x${expect.toString(16)} to 0x${bytes[0].toString(16)} sent to ${to}`);
  return { from: `${got.address}:${got.port}`, data: Buffer.from(got.hex, 'hex') };
}

// Frames first..first+count-1 from the console through the relay to the
// remote and back; returns what each side saw of them.
async function stream({ first, count, window = 32, lossMs, stallMs = 4000 }) {
  const near = await consoleHost.askJSON(
    { cmd: 'stream', to: RELAY_LAN, port: LAN_PORT, first, count, window, lossMs, stallMs }, 50000);
  const far = await remoteHost.askJSON({ cmd: 'stats', first, count });
  return { near, far };
}

// No frame duplicated, changed or made up, either way.
function assertNoneChanged({ near, far }) {
  assert.deepEqual(
    { remote: { duplicates: far.duplicates, corrupt: far.corrupt }, console: { duplicates: near.duplicates, corrupt: near.corrupt, unasked: near.unasked } },
    { remote: { duplicates: 0, corrupt: 0 }, console: { duplicates: 0, corrupt: 0, unasked: 0 } });
}

async function sessions() {
  return (await getStatus(v)).sessions;
}

// Broadcasts a discovery ping to `to` and checks the relay host's pong.
async function discover(to, time) {
  const ping = buildPing({ time, guid: 0x0c0ffee0n });
  const { from, data } = await exchange(to, ping, 0x1c);
  assert.equal(from, `${RELAY_LAN}:${LAN_PORT}`, `pong to a ping sent to ${to}`);
  assert.deepEqual(data.subarray(1, 9), ping.subarray(1, 9), 'the ping time is echoed');
  assert.deepEqual(data.subarray(17, 33), RAKNET_MAGIC);
  assert.equal(data.readUInt16BE(33), data.length - 35);
  assert.equal(data.subarray(35).toString().split(';')[1], LAN_NAME);
}

test('a broadcast ping from the console is answered by the relay host from 19132 under the LAN name', async () => {
  const started = await postJSON(v, '/api/start', { host: REMOTE, port: LAN_PORT, motd: LAN_NAME });
  assert.equal(started.status, 200, started.text);
  assert.equal(started.json.status.remote, `${REMOTE}:${LAN_PORT}`);
  for (const [i, to] of ['255.255.255.255', LAN_BROADCAST].entries()) {
    await discover(to, 0x0102030405060708n + BigInt(i));
  }
  assert.equal(await sessions(), 0, 'discovery opens no session');
});

test('the offline handshake crosses the relay unchanged and the remote sees the relay host', async () => {
  // 1,492 bytes of UDP payload do not fit one 1,500-byte frame: this one
  // crosses both segments in fragments.
  const request1 = openConnectionRequest1({ protocol: 11, size: 1492 });
  const answer1 = await exchange(RELAY_LAN, request1, 0x06);
  assert.equal(answer1.from, `${RELAY_LAN}:${LAN_PORT}`);
  const reply1 = parseReply1(answer1.data);
  assert.equal(reply1.security, 0);
  assert.equal(reply1.mtu, 1492 + UDP_IP_HEADERS, 'the remote got the whole padded request');

  // The console names the server it talks to: the relay host.
  const request2 = openConnectionRequest2({ server: { address: RELAY_LAN, port: LAN_PORT }, mtu: reply1.mtu, guid: 0x7e57c0de5eedn });
  const answer2 = await exchange(RELAY_LAN, request2, 0x08);
  assert.equal(answer2.from, `${RELAY_LAN}:${LAN_PORT}`);
  const reply2 = parseReply2(answer2.data);
  assert.equal(reply2.guid, reply1.guid);
  assert.equal(reply2.mtu, reply1.mtu);
  assert.equal(reply2.encryption, 0);
  assert.equal(reply2.client.address, RELAY_WAN, 'the remote sees the relay host, not the console');
  sessionPort = reply2.client.port;

  const { handshakes } = await remoteHost.askJSON({ cmd: 'stats' });
  assert.deepEqual(handshakes, [request1, request2].map((r) => ({ hex: r.toString('hex'), address: RELAY_WAN, port: sessionPort })),
    'both requests reach the remote byte for byte, from one port');
  assert.equal(await sessions(), 1);
});

test('10,000 datagrams of 1,400 bytes each way arrive once and unchanged', { timeout: 40000 }, async () => {
  assert.ok(sessionPort, 'needs the handshake test');
  const count = 10000;
  // Nothing is lost on a clean link: a frame unanswered for the whole stall
  // time is a loss.
  const { near, far } = await stream({ first: 0, count, lossMs: 4000 });
  // Changed datagrams first: each also shows as a loss.
  assertNoneChanged({ near, far });
  assert.equal(far.received, count, `${count - far.received} of ${count} lost on the way to the remote`);
  assert.equal(near.lost, 0, `${near.lost} of ${count} answers lost${near.stalled ? ' (no progress for 4 s)' : ''}`);
  assert.deepEqual(far.sources, { [`${RELAY_WAN}:${sessionPort}`]: count }, 'one relay port for the console throughout');
  assert.equal(await sessions(), 1);
});

test('with 20 ms of delay and 1% loss each way the session lives on', { timeout: 30000 }, async () => {
  assert.ok(sessionPort, 'needs the handshake test');
  assert.equal(await link.ask('impair 20 1'), 'ok');

  // Stop-and-wait round trips cross the impaired segment twice: an
  // impairment that does nothing cannot pass.
  const probe = await stream({ first: 20000, count: 7, window: 1, lossMs: 1000 });
  const rtts = probe.near.rtts.toSorted((x, y) => x - y);
  assert.ok(rtts.length >= 4, `only ${rtts.length} of 7 probes answered`);
  const median = rtts[Math.floor(rtts.length / 2)];
  assert.ok(median >= 40, `impaired round trip ${median.toFixed(1)} ms, expected at least 40`);

  // 1% each way loses about 2% of round trips.
  const count = 300;
  const { near, far } = await stream({ first: 10000, count, lossMs: 1000 });
  assertNoneChanged({ near, far });
  assert.ok(near.lost <= count / 10, `${near.lost} of ${count} lost`);
  assert.deepEqual(Object.keys(far.sources), [`${RELAY_WAN}:${sessionPort}`], 'the same relay port as before the impairment');
  assert.equal(await sessions(), 1);
  const wire = JSON.parse(await link.ask('stats'));
  assert.ok(wire.dropped > 0 && wire.errors === 0, `the link dropped ${wire.dropped} frames, ${wire.errors} send errors`);

  await discover('255.255.255.255', 0x0a0b0c0dn);
});

test('SIGINT ends the program cleanly', async () => {
  assert.equal(await v.stop('SIGINT'), 0);
  const log = v.stderrLines();
  assert.match(log.at(-1) ?? '', / proxy stopped$/);
  assert.deepEqual(log.filter((l) => /error/i.test(l)), [], 'the run logged no errors');
});
