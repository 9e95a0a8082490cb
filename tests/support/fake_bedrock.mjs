// A fake Bedrock server on UDP 127.0.0.1 for black-box tests.
//
//   const remote = await startFakeBedrock({ description: 'MCPE;Name;766;1.21.50;3;10;123;Sub;Survival;1;19132;19133' });
//   remote.port          the UDP port it listens on
//   remote.mode = 'silent'
//   remote.received      [{ port, data }] every datagram, with the sender's port
//   await remote.close()
//
// Modes, for unconnected pings (id 0x01 or 0x02 with the RakNet magic):
//   'pong'        a pong carrying `description` (the ping's time field copied, `guid`)
//   'silent'      no answer
//   'garbage'     a datagram that is no pong at all
//   'wrongMagic'  a pong whose magic is wrong
//   'oversized'   a pong whose description is `oversizedBytes` long (default 5000),
//                 so the whole datagram is over 4,096 bytes
// Every other datagram is echoed back to its sender unchanged, whatever the mode.
import dgram from 'node:dgram';
import { once } from 'node:events';

export const RAKNET_MAGIC = Buffer.from('00ffff00fefefefefdfdfdfd12345678', 'hex');

export function isPing(d) {
  return d.length >= 25 && (d[0] === 0x01 || d[0] === 0x02) && d.subarray(9, 25).equals(RAKNET_MAGIC);
}

// An unconnected pong answering `ping` (or with a zero time field).
export function buildPong(description, { ping = null, guid = 0x0102030405060708n, magic = RAKNET_MAGIC } = {}) {
  const desc = Buffer.isBuffer(description) ? description : Buffer.from(description, 'utf8');
  const header = Buffer.alloc(35);
  header[0] = 0x1c;
  if (ping) ping.copy(header, 1, 1, 9);
  header.writeBigUInt64BE(BigInt.asUintN(64, guid), 9);
  magic.copy(header, 17);
  header.writeUInt16BE(desc.length & 0xffff, 33);
  return Buffer.concat([header, desc]);
}

// An unconnected ping as a console sends it.
export function buildPing({ id = 0x01, time = 1n, guid = 42n } = {}) {
  const b = Buffer.alloc(33);
  b[0] = id;
  b.writeBigInt64BE(time, 1);
  RAKNET_MAGIC.copy(b, 9);
  b.writeBigUInt64BE(guid, 25);
  return b;
}

export async function startFakeBedrock({
  description = 'MCPE;Fake Server;766;1.21.50;3;10;123456;Fake Sub;Survival;1;19132;19133',
  mode = 'pong',
  guid = 0x0102030405060708n,
  oversizedBytes = 5000,
  host = '127.0.0.1',
  port = 0,
} = {}) {
  const socket = dgram.createSocket('udp4');
  const fake = {
    mode,
    description,
    guid,
    received: [],
    port: 0,
    // Datagrams received that were not pings.
    nonPings() { return this.received.filter((r) => !isPing(r.data)); },
    pings() { return this.received.filter((r) => isPing(r.data)); },
    async close() { socket.close(); await once(socket, 'close'); },
    socket,
  };
  socket.on('message', (data, rinfo) => {
    fake.received.push({ port: rinfo.port, address: rinfo.address, data });
    const reply = (b) => socket.send(b, rinfo.port, rinfo.address);
    if (!isPing(data)) return reply(data);
    switch (fake.mode) {
      case 'pong': return reply(buildPong(fake.description, { ping: data, guid: fake.guid }));
      case 'silent': return undefined;
      case 'garbage': return reply(Buffer.from('hello, not a pong'));
      case 'wrongMagic': return reply(buildPong(fake.description, { ping: data, guid: fake.guid, magic: Buffer.alloc(16, 0xab) }));
      case 'oversized': return reply(buildPong('MCPE;' + 'x'.repeat(oversizedBytes - 5), { ping: data, guid: fake.guid }));
      default: throw new Error(`unknown mode ${fake.mode}`);
    }
  });
  socket.bind(port, host);
  await once(socket, 'listening');
  fake.port = socket.address().port;
  return fake;
}
