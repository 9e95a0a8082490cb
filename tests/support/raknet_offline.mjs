// RakNet's offline handshake and a game-traffic stand-in, for the network
// tests: what a console and a remote server say before a connection is up,
// and numbered datagrams whose every byte can be checked.
//
//   openConnectionRequest1({ protocol: 11, size: 1492 })
//   openConnectionReply1({ guid, mtu })         parseReply1(buffer)
//   openConnectionRequest2({ server, mtu, guid })
//   openConnectionReply2({ guid, client, mtu }) parseReply2(buffer)
//   frame(seq, salt) / checkFrame(buffer, salt) -> seq, or null when any byte is wrong
//
// Addresses are { address: 'a.b.c.d', port }.
import { RAKNET_MAGIC } from './fake_bedrock.mjs';

export const OPEN_CONNECTION_REQUEST_1 = 0x05;
export const OPEN_CONNECTION_REPLY_1 = 0x06;
export const OPEN_CONNECTION_REQUEST_2 = 0x07;
export const OPEN_CONNECTION_REPLY_2 = 0x08;
// RakNet's MTU counts the IPv4 and UDP headers that carry the datagram.
export const UDP_IP_HEADERS = 28;

// RakNet's IPv4 address form: 4, each address byte inverted, the port.
export function encodeAddress({ address, port }) {
  const b = Buffer.alloc(7);
  b[0] = 4;
  address.split('.').forEach((part, i) => { b[1 + i] = ~Number(part) & 0xff; });
  b.writeUInt16BE(port, 5);
  return b;
}

export function decodeAddress(b, offset = 0) {
  if (b[offset] !== 4) throw new Error(`address family byte ${b[offset]}, expected 4`);
  const parts = [...b.subarray(offset + 1, offset + 5)].map((x) => ~x & 0xff);
  return { address: parts.join('.'), port: b.readUInt16BE(offset + 5) };
}

function hasMagic(b) {
  return b.length >= 17 && b.subarray(1, 17).equals(RAKNET_MAGIC);
}

// Padded with zeros to `size` bytes: the client learns the path MTU from
// which size gets through.
export function openConnectionRequest1({ protocol = 11, size = 1492 } = {}) {
  const b = Buffer.alloc(size);
  b[0] = OPEN_CONNECTION_REQUEST_1;
  RAKNET_MAGIC.copy(b, 1);
  b[17] = protocol;
  return b;
}

export function isRequest1(b) {
  return b[0] === OPEN_CONNECTION_REQUEST_1 && hasMagic(b) && b.length >= 18 && b.subarray(18).every((x) => x === 0);
}

export function openConnectionReply1({ guid, mtu }) {
  const b = Buffer.alloc(28);
  b[0] = OPEN_CONNECTION_REPLY_1;
  RAKNET_MAGIC.copy(b, 1);
  b.writeBigUInt64BE(guid, 17);
  b[25] = 0; // no security
  b.writeUInt16BE(mtu, 26);
  return b;
}

export function parseReply1(b) {
  if (b.length !== 28 || b[0] !== OPEN_CONNECTION_REPLY_1 || !hasMagic(b)) throw new Error(`not a Reply 1: ${b.toString('hex')}`);
  return { guid: b.readBigUInt64BE(17), security: b[25], mtu: b.readUInt16BE(26) };
}

export function openConnectionRequest2({ server, mtu, guid }) {
  const b = Buffer.alloc(34);
  b[0] = OPEN_CONNECTION_REQUEST_2;
  RAKNET_MAGIC.copy(b, 1);
  encodeAddress(server).copy(b, 17);
  b.writeUInt16BE(mtu, 24);
  b.writeBigUInt64BE(guid, 26);
  return b;
}

export function parseRequest2(b) {
  if (b.length !== 34 || b[0] !== OPEN_CONNECTION_REQUEST_2 || !hasMagic(b)) return null;
  return { server: decodeAddress(b, 17), mtu: b.readUInt16BE(24), guid: b.readBigUInt64BE(26) };
}

export function openConnectionReply2({ guid, client, mtu }) {
  const b = Buffer.alloc(35);
  b[0] = OPEN_CONNECTION_REPLY_2;
  RAKNET_MAGIC.copy(b, 1);
  b.writeBigUInt64BE(guid, 17);
  encodeAddress(client).copy(b, 25);
  b.writeUInt16BE(mtu, 32);
  b[34] = 0; // no encryption
  return b;
}

export function parseReply2(b) {
  if (b.length !== 35 || b[0] !== OPEN_CONNECTION_REPLY_2 || !hasMagic(b)) throw new Error(`not a Reply 2: ${b.toString('hex')}`);
  return { guid: b.readBigUInt64BE(17), client: decodeAddress(b, 25), mtu: b.readUInt16BE(32), encryption: b[34] };
}

// Game traffic: 1,400 bytes that look like a RakNet frame set (id 0x84, a
// sequence number) followed by bytes drawn from the sequence number and a
// salt, so that each side knows every byte it should get and the two
// directions differ.
export const FRAME_ID = 0x84;
export const FRAME_BYTES = 1400;
export const CONSOLE_SALT = 0x1badb002;
export const REMOTE_SALT = 0x5eed5eed;

function fill(b, seq, salt) {
  let x = (Math.imul(seq + 1, 0x9e3779b1) ^ salt) >>> 0 || 1;
  for (let i = 5; i < b.length; i++) {
    // xorshift32
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    b[i] = x & 0xff;
  }
  return b;
}

export function frame(seq, salt) {
  const b = Buffer.alloc(FRAME_BYTES);
  b[0] = FRAME_ID;
  b.writeUInt32BE(seq, 1);
  return fill(b, seq, salt);
}

export function checkFrame(b, salt) {
  if (b.length !== FRAME_BYTES || b[0] !== FRAME_ID) return null;
  const seq = b.readUInt32BE(1);
  return fill(Buffer.alloc(FRAME_BYTES), seq, salt).subarray(5).equals(b.subarray(5)) ? seq : null;
}
