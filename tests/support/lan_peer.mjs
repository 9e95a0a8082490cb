// The hosts at either end of the relay in the network tests, each run as a
// process inside its own network namespace and driven over standard input
// and output, one JSON object a line, one answer per request, in order.
//
//   node lan_peer.mjs console
//     A console: one UDP socket on an ephemeral port, broadcasts allowed.
//     {"cmd":"exchange","to","port","hex","expect","ms"}
//        sends the datagram and answers with the first one back whose id
//        byte is `expect`: {"address","port","hex"}, or {"timeout":true}
//     {"cmd":"stream","to","port","first","count","window","lossMs","stallMs"}
//        sends frames first..first+count-1 (see raknet_offline.mjs), at most
//        `window` unanswered at once, and checks every answer. A frame
//        unanswered for lossMs is given up and its place in the window
//        reused; no valid answer for stallMs ends the stream. Answers
//        {"answered","lost","late","duplicates","corrupt","strays","unasked","stalled","rtts"}
//        (late: answered after being given up; strays: answers to frames of
//        another stream; unasked: answers to frames not sent yet; rtts: ms
//        from send to answer, in arrival order)
//
//   node lan_peer.mjs remote HOST PORT DESCRIPTION
//     A Bedrock server that answers discovery pings with a pong carrying
//     DESCRIPTION, the two open-connection requests with their replies, and
//     each intact frame with the frame of the same number in its own pattern.
//     {"cmd":"stats","first","count"}
//        {"received","duplicates","corrupt","sources","handshakes"}: distinct
//        and repeated frames of that range, bad frames overall, frames per
//        sender "a.b.c.d:port", and each handshake request as received
//
// Each prints {"ready":true,"port":N} once its socket is bound.
import dgram from 'node:dgram';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { performance } from 'node:perf_hooks';
import { isPing, buildPong } from './fake_bedrock.mjs';
import {
  frame, checkFrame, CONSOLE_SALT, REMOTE_SALT, UDP_IP_HEADERS,
  isRequest1, openConnectionReply1, parseRequest2, openConnectionReply2,
  OPEN_CONNECTION_REQUEST_1, OPEN_CONNECTION_REQUEST_2,
} from './raknet_offline.mjs';

const SERVER_GUID = 0x5ca1ab1e0ddba11n;

const say = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

async function serve(socket, handlers) {
  for await (const line of createInterface({ input: process.stdin })) {
    if (!line.trim()) continue;
    const req = JSON.parse(line);
    const handler = handlers[req.cmd];
    say(handler ? await handler(req) : { error: `unknown command ${req.cmd}` });
  }
  socket.close();
}

async function runConsole() {
  const socket = dgram.createSocket('udp4');
  socket.bind(0, '0.0.0.0');
  await once(socket, 'listening');
  socket.setBroadcast(true);
  let onMessage = () => {};
  socket.on('message', (data, rinfo) => onMessage(data, rinfo));

  const exchange = ({ to, port, hex, expect, ms = 2000 }) => new Promise((resolve) => {
    const timer = setTimeout(() => { onMessage = () => {}; resolve({ timeout: true }); }, ms);
    onMessage = (data, rinfo) => {
      if (data[0] !== expect) return; // stragglers of an earlier stream
      clearTimeout(timer);
      onMessage = () => {};
      resolve({ address: rinfo.address, port: rinfo.port, hex: data.toString('hex') });
    };
    socket.send(Buffer.from(hex, 'hex'), port, to);
  });

  const stream = ({ to, port, first, count, window, lossMs, stallMs }) => new Promise((resolve) => {
    const end = first + count;
    const out = new Map(); // seq -> send time, unanswered and not given up
    const answered = new Set();
    const r = { answered: 0, lost: 0, late: 0, duplicates: 0, corrupt: 0, strays: 0, unasked: 0, stalled: false, rtts: [] };
    let next = first;
    let lastAnswer = performance.now();
    const fill = () => {
      while (out.size < window && next < end) {
        out.set(next, performance.now());
        socket.send(frame(next, CONSOLE_SALT), port, to);
        next++;
      }
    };
    const finish = () => {
      clearInterval(ticker);
      onMessage = () => {};
      r.answered = answered.size;
      r.lost = count - answered.size;
      resolve(r);
    };
    onMessage = (data) => {
      const seq = checkFrame(data, REMOTE_SALT);
      if (seq === null) { r.corrupt++; return; }
      if (seq < first || seq >= end) { r.strays++; return; }
      if (seq >= next) { r.unasked++; return; }
      if (answered.has(seq)) { r.duplicates++; return; }
      answered.add(seq);
      lastAnswer = performance.now();
      if (out.has(seq)) {
        r.rtts.push(lastAnswer - out.get(seq));
        out.delete(seq);
      } else {
        r.late++; // given up on, then answered after all
      }
      fill();
      if (next === end && out.size === 0) finish();
    };
    const ticker = setInterval(() => {
      const now = performance.now();
      for (const [seq, sent] of out) {
        if (now - sent >= lossMs) out.delete(seq);
      }
      if (now - lastAnswer >= stallMs) { r.stalled = true; return finish(); }
      fill();
      if (next === end && out.size === 0) finish();
    }, 10);
    fill();
  });

  say({ ready: true, port: socket.address().port });
  await serve(socket, { exchange, stream });
}

async function runRemote(host, port, description) {
  const socket = dgram.createSocket('udp4');
  const counts = new Map(); // frame seq -> times received intact
  const sources = {};
  const handshakes = [];
  let corrupt = 0;
  socket.on('message', (data, rinfo) => {
    const reply = (b) => socket.send(b, rinfo.port, rinfo.address);
    if (isPing(data)) return reply(buildPong(description, { ping: data, guid: SERVER_GUID }));
    if (data[0] === OPEN_CONNECTION_REQUEST_1 || data[0] === OPEN_CONNECTION_REQUEST_2) {
      handshakes.push({ hex: data.toString('hex'), address: rinfo.address, port: rinfo.port });
      if (isRequest1(data)) return reply(openConnectionReply1({ guid: SERVER_GUID, mtu: data.length + UDP_IP_HEADERS }));
      const request2 = parseRequest2(data);
      if (request2) return reply(openConnectionReply2({ guid: SERVER_GUID, client: rinfo, mtu: request2.mtu }));
      return undefined;
    }
    const seq = checkFrame(data, CONSOLE_SALT);
    if (seq === null) { corrupt++; return undefined; }
    counts.set(seq, (counts.get(seq) ?? 0) + 1);
    const from = `${rinfo.address}:${rinfo.port}`;
    sources[from] = (sources[from] ?? 0) + 1;
    return reply(frame(seq, REMOTE_SALT));
  });
  socket.bind(port, host);
  await once(socket, 'listening');

  const stats = ({ first = 0, count = 0 }) => {
    let received = 0;
    let duplicates = 0;
    for (let seq = first; seq < first + count; seq++) {
      const n = counts.get(seq) ?? 0;
      if (n > 0) received++;
      if (n > 1) duplicates += n - 1;
    }
    return { received, duplicates, corrupt, sources, handshakes };
  };
  say({ ready: true, port: socket.address().port });
  await serve(socket, { stats });
}

const [role, ...args] = process.argv.slice(2);
if (role === 'console') await runConsole();
else if (role === 'remote') await runRemote(args[0], Number(args[1]), args[2]);
else throw new Error(`usage: lan_peer.mjs console | remote HOST PORT DESCRIPTION`);
