// A flood of random datagrams at the LAN port, for a worker thread, so that
// the test's own probes on the main thread are not held up by it.
//
// workerData: { sources, seconds, perTick }. The worker starts a fake remote
// server (it answers pings and echoes everything else) and posts
// { remotePort }; on the message 'go' it sends, every 10 ms, `perTick`
// datagrams from `sources` sockets in turn, for `seconds`, then posts
// { sent, bytes } and ends. Lengths run from 0 to 65,507 bytes (the most one
// IPv4 datagram holds), the first byte is any; now and then a datagram is a
// well-formed discovery ping or one cut short.
import { parentPort, workerData } from 'node:worker_threads';
import dgram from 'node:dgram';
import { once } from 'node:events';
import { randomBytes, randomInt } from 'node:crypto';
import { setTimeout as sleep } from 'node:timers/promises';
import { startFakeBedrock, buildPing } from './fake_bedrock.mjs';
import { LAN_PORT } from './console.mjs';

const MAX_DATAGRAM = 65507;
const { sources, seconds, perTick } = workerData;

// Random bytes to cut datagrams from.
const pool = randomBytes(MAX_DATAGRAM * 2);

function randomDatagram() {
  const kind = randomInt(100);
  if (kind < 3) return buildPing({ id: 1 + randomInt(2), time: BigInt(randomInt(2 ** 47)), guid: BigInt(randomInt(2 ** 47)) });
  if (kind < 5) return buildPing().subarray(0, randomInt(33));
  // Half of them short, as game traffic is, half of any length.
  const length = kind < 50 ? randomInt(1501) : randomInt(MAX_DATAGRAM + 1);
  const offset = randomInt(pool.length - length + 1);
  const d = Buffer.from(pool.subarray(offset, offset + length));
  if (length > 0) d[0] = randomInt(256);
  return d;
}

const remote = await startFakeBedrock();
const sockets = [];
for (let i = 0; i < sources; i++) {
  const s = dgram.createSocket('udp4');
  s.on('message', () => {});  // echoes come back; they are read and dropped
  s.on('error', () => {});
  s.bind(0, '127.0.0.1');
  await once(s, 'listening');
  sockets.push(s);
}
parentPort.postMessage({ remotePort: remote.port });
await once(parentPort, 'message');

let sent = 0;
let bytes = 0;
const end = Date.now() + seconds * 1000;
while (Date.now() < end) {
  for (let i = 0; i < perTick; i++) {
    const d = randomDatagram();
    sockets[sent % sockets.length].send(d, LAN_PORT, '127.0.0.1');
    sent++;
    bytes += d.length;
  }
  await sleep(10);
}
await sleep(200);  // let the last sends leave before the sockets close
for (const s of sockets) s.close();
await remote.close();
parentPort.postMessage({ sent, bytes });
