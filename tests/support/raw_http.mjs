// HTTP at the byte level, for checks that fetch would smooth over: exact
// reply bytes, keep-alive, HTTP/1.0, 100-continue, malformed requests and
// when the server closes the connection.
//
//   const c = await RawConnection.open(port);
//   c.send('GET / HTTP/1.1\r\nHost: 127.0.0.1:' + port + '\r\n\r\n');
//   const res = await c.readResponse();   // { raw, status, headers, body }
//   await c.closed(1000);                 // true when the server closed within 1 s
import net from 'node:net';
import { once } from 'node:events';
import { setTimeout as sleep } from 'node:timers/promises';

export class RawConnection {
  static async open(port, host = '127.0.0.1') {
    const socket = net.connect(port, host);
    await once(socket, 'connect');
    return new RawConnection(socket);
  }

  constructor(socket) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.ended = false;   // the server closed (or reset) the connection
    this.waiters = [];
    socket.on('data', (d) => { this.buffer = Buffer.concat([this.buffer, d]); this.wake(); });
    socket.on('end', () => { this.ended = true; this.wake(); });
    socket.on('close', () => { this.ended = true; this.wake(); });
    socket.on('error', () => { this.ended = true; this.wake(); });
  }

  wake() { for (const w of this.waiters.splice(0)) w(); }

  async waitUntil(pred, ms) {
    const deadline = Date.now() + ms;
    while (!pred()) {
      const left = deadline - Date.now();
      if (left <= 0) return false;
      await Promise.race([new Promise((r) => this.waiters.push(r)), sleep(Math.min(left, 50))]);
    }
    return true;
  }

  send(bytes) { this.socket.write(typeof bytes === 'string' ? Buffer.from(bytes, 'latin1') : bytes); }

  // Takes `n` bytes from the front of what has been received.
  take(n) {
    const out = this.buffer.subarray(0, n);
    this.buffer = this.buffer.subarray(n);
    return out;
  }

  // Reads exactly one response (Content-Length framed; no body when `head`).
  // Rejects when the connection ends first or nothing complete comes within `ms`.
  async readResponse({ head = false, ms = 5000 } = {}) {
    let headerEnd = -1;
    const gotHeader = await this.waitUntil(() => (headerEnd = this.buffer.indexOf('\r\n\r\n')) >= 0 || this.ended, ms);
    if (headerEnd < 0) throw new Error(`no response header (${gotHeader ? 'connection ended' : 'timeout'}); got ${JSON.stringify(this.buffer.toString('latin1'))}`);
    const res = parseHead(this.buffer.subarray(0, headerEnd + 4).toString('latin1'));
    const length = head || res.status < 200 ? 0 : Number(res.headers['content-length'] ?? NaN);
    if (Number.isNaN(length)) throw new Error('response without Content-Length');
    const total = headerEnd + 4 + length;
    await this.waitUntil(() => this.buffer.length >= total || this.ended, ms);
    if (this.buffer.length < total) throw new Error(`short body: ${JSON.stringify(this.buffer.toString('latin1'))}`);
    const raw = this.take(total);
    return { ...res, raw: raw.toString('latin1'), body: raw.subarray(headerEnd + 4).toString('utf8') };
  }

  // True when the server closes the connection within `ms`.
  closed(ms) { return this.waitUntil(() => this.ended, ms); }

  destroy() { this.socket.destroy(); }
}

function parseHead(text) {
  const [statusLine, ...lines] = text.slice(0, -4).split('\r\n');
  const m = /^HTTP\/(\d\.\d) (\d{3}) ?(.*)$/.exec(statusLine);
  if (!m) throw new Error(`bad status line ${JSON.stringify(statusLine)}`);
  const headers = {};
  for (const line of lines) {
    const i = line.indexOf(':');
    headers[line.slice(0, i).toLowerCase()] = line.slice(i + 1).trim();
  }
  return { version: m[1], status: Number(m[2]), reason: m[3], headers };
}

// Sends `bytes` on a new connection and returns everything the server sends
// until it closes the connection (or `ms` passes), as a latin1 string.
export async function rawRequest(port, bytes, ms = 5000) {
  const c = await RawConnection.open(port);
  c.send(bytes);
  await c.closed(ms);
  c.destroy();
  return c.buffer.toString('latin1');
}

// A reply's bytes with the Date header's value replaced by "<date>", after
// checking that it is an HTTP date; the rest can then be compared exactly.
export function withoutDate(raw) {
  const re = /\r\nDate: ([^\r]*)\r\n/;
  const m = re.exec(raw);
  if (!m) throw new Error(`no Date header in ${JSON.stringify(raw)}`);
  if (!/^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT$/.test(m[1])) {
    throw new Error(`bad Date ${m[1]}`);
  }
  return raw.replace(re, '\r\nDate: <date>\r\n');
}
