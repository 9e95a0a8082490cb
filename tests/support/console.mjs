// A console on loopback for black-box tests, and what tests read of the
// relay from outside: whether UDP 19132 is free, the status object, and the
// process's threads, descriptors and memory.
import dgram from 'node:dgram';
import { once } from 'node:events';
import { readFileSync, readdirSync } from 'node:fs';
import { RawConnection } from './raw_http.mjs';

export const LAN_PORT = 19132;

// A UDP socket that sends to 19132 and collects what comes back.
export async function openConsole() {
  const socket = dgram.createSocket('udp4');
  const inbox = [];
  const waiters = [];
  socket.on('message', (data, rinfo) => {
    inbox.push({ data, port: rinfo.port });
    for (const w of waiters.splice(0)) w();
  });
  socket.bind(0, '127.0.0.1');
  await once(socket, 'listening');
  return {
    port: socket.address().port,
    socket,
    send(bytes) { socket.send(bytes, LAN_PORT, '127.0.0.1'); },
    // The next datagram, or null after `ms`.
    async receive(ms = 2000) {
      const deadline = Date.now() + ms;
      while (inbox.length === 0 && Date.now() < deadline) {
        await new Promise((r) => { waiters.push(r); setTimeout(r, 50); });
      }
      return inbox.shift() ?? null;
    },
    // Forgets what has arrived so far.
    drain() { inbox.length = 0; },
    close() { socket.close(); },
  };
}

// True when UDP 0.0.0.0:19132 can be bound.
export async function lanPortFree() {
  const socket = dgram.createSocket('udp4');
  try {
    socket.bind(LAN_PORT, '0.0.0.0');
    await Promise.race([once(socket, 'listening'), once(socket, 'error').then(([e]) => { throw e; })]);
    return true;
  } catch {
    return false;
  } finally {
    socket.close();
  }
}

// The status object from GET /api/status, asked on a new connection, so that
// each call also shows that the control server still accepts one.
export async function getStatus(v, ms = 3000) {
  const c = await RawConnection.open(v.port);
  try {
    c.send(`GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:${v.port}\r\nConnection: close\r\n\r\n`);
    const res = await c.readResponse({ ms });
    const body = JSON.parse(res.body);
    if (res.status !== 200 || body.ok !== true) throw new Error(`status answered ${res.status}: ${res.body}`);
    return body.status;
  } finally {
    c.destroy();
  }
}

// Threads, open descriptors and resident memory (KiB) of process `pid`.
export function processUsage(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)[1]);
  return { threads: field('Threads'), fds: readdirSync(`/proc/${pid}/fd`).length, rssKiB: field('VmRSS') };
}
