// The control server at the byte level: framing, keep-alive, HTTP/1.0,
// chunked and 100-continue bodies, HEAD, the body limit, malformed requests,
// the request-header deadline and the same-site guard.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { startVellicord } from '../support/vellicord.mjs';
import { RawConnection, rawRequest, withoutDate } from '../support/raw_http.mjs';

let v;
let host; // the Host header a same-site client sends
before(async () => {
  v = await startVellicord();
  host = `127.0.0.1:${v.port}`;
});
after(async () => {
  assert.equal(await v.stop('SIGTERM'), 0);
});

// A probe body that passes the JSON reader and fails the target check, so
// the reply tells whether the handler saw the body, without any network.
const blankHost = '{"host":" ","port":1}';
const padded = (n) => blankHost + ' '.repeat(n - blankHost.length);

function post(path, body, extra = '') {
  return `POST ${path} HTTP/1.1\r\nHost: ${host}\r\nContent-Length: ${Buffer.byteLength(body)}\r\n${extra}\r\n${body}`;
}

test('control server', { concurrency: true }, async (t) => {
  const cases = [];
  const sub = (name, fn) => cases.push(t.test(name, fn));

  // Slow by nature (the 5-second limit); runs beside everything else.
  sub('a client has 5 s for a request header; an idle kept-alive connection has no limit', async () => {
    const half = await RawConnection.open(v.port);
    const idle = await RawConnection.open(v.port);
    const began = Date.now();
    half.send(`GET / HTTP/1.1\r\nHost: ${host}\r\n`);
    idle.send(`GET /api/status HTTP/1.1\r\nHost: ${host}\r\n\r\n`);
    assert.equal((await idle.readResponse()).status, 200);

    assert.ok(await half.closed(7000), 'the half-sent header was not cut off');
    const took = Date.now() - began;
    assert.ok(took >= 4500 && took < 6500, `closed after ${took} ms`);
    assert.equal(half.buffer.length, 0, 'no reply to a request that never arrived');

    await sleep(Math.max(0, 6000 - (Date.now() - began)));
    assert.equal(idle.ended, false, 'the idle kept-alive connection was closed');
    idle.send(`GET /api/status HTTP/1.1\r\nHost: ${host}\r\n\r\n`);
    assert.equal((await idle.readResponse()).status, 200);
    idle.destroy();
  });

  sub('exact reply bytes', async () => {
    const cases = [
      [`GET /favicon.ico HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n`,
        'HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n' +
        'Date: <date>\r\nContent-Length: 19\r\nConnection: close\r\n\r\n404 page not found\n'],
      [`GET /api//status HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n`,
        'HTTP/1.1 301 Moved Permanently\r\nLocation: /api/status\r\nContent-Type: text/html; charset=utf-8\r\n' +
        'Date: <date>\r\nContent-Length: 46\r\nConnection: close\r\n\r\n<a href="/api/status">Moved Permanently</a>.\n\n'],
      [`GET /api/start HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n`,
        'HTTP/1.1 405 Method Not Allowed\r\nContent-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\n' +
        'Date: <date>\r\nContent-Length: 37\r\nConnection: close\r\n\r\n{"error":"POST required","ok":false}\n'],
    ];
    for (const [request, reply] of cases) {
      assert.equal(withoutDate(await rawRequest(v.port, request)), reply);
    }
  });

  sub('the body limit: 65,536 bytes reach the handler, one more closes the connection', async () => {
    const cases = [
      { sent: padded(65536), length: 65536, error: 'enter a server address', close: false },
      { sent: padded(65537), length: 65537, error: 'request must contain one JSON object', close: true },
      // A declared length far over the limit: the first 65,536 bytes are still
      // read and decoded, and the server answers without waiting for the rest.
      { sent: padded(70000), length: 10_000_000, error: 'request must contain one JSON object', close: true },
    ];
    for (const c of cases) {
      const conn = await RawConnection.open(v.port);
      conn.send(`POST /api/probe HTTP/1.1\r\nHost: ${host}\r\nContent-Length: ${c.length}\r\n\r\n` + c.sent);
      const res = await conn.readResponse();
      assert.equal(res.status, 400, c.length);
      assert.equal(JSON.parse(res.body).error, c.error);
      assert.equal(res.headers.connection, c.close ? 'close' : undefined);
      assert.equal(await conn.closed(c.close ? 2000 : 300), c.close, `closed after ${c.length}`);
      conn.destroy();
    }
  });

  sub('keep-alive: two requests on one HTTP/1.1 connection, and HTTP/1.0 only on request', async () => {
    const c11 = await RawConnection.open(v.port);
    for (let i = 0; i < 2; i++) {
      c11.send(`GET /api/status HTTP/1.1\r\nHost: ${host}\r\n\r\n`);
      const res = await c11.readResponse();
      assert.equal(res.status, 200);
      assert.equal(res.headers.connection, undefined);
    }
    c11.destroy();

    // HTTP/1.0 may leave out the Host header.
    const plain = await RawConnection.open(v.port);
    plain.send('GET /api/status HTTP/1.0\r\n\r\n');
    assert.equal((await plain.readResponse()).status, 200);
    assert.ok(await plain.closed(1000), 'HTTP/1.0 without keep-alive stays open');

    const kept = await RawConnection.open(v.port);
    for (let i = 0; i < 2; i++) {
      kept.send('GET /api/status HTTP/1.0\r\nConnection: keep-alive\r\n\r\n');
      const res = await kept.readResponse();
      assert.equal(res.status, 200);
      assert.equal(res.headers.connection, 'keep-alive');
    }
    kept.destroy();
  });

  sub('chunked and 100-continue bodies reach the handler', async () => {
    const chunked = await RawConnection.open(v.port);
    chunked.send(`POST /api/probe HTTP/1.1\r\nHost: ${host}\r\nTransfer-Encoding: chunked\r\n\r\n` +
      '9\r\n{"host":"\r\n8;ext=1\r\nx://y","\r\nc\r\nport":65536}\r\n0\r\n\r\n');
    let res = await chunked.readResponse();
    assert.equal(JSON.parse(res.body).error, 'enter only the server hostname/IP, not a URL');
    chunked.destroy();

    const expecting = await RawConnection.open(v.port);
    expecting.send(`POST /api/probe HTTP/1.1\r\nHost: ${host}\r\nContent-Length: ${blankHost.length}\r\nExpect: 100-continue\r\n\r\n`);
    assert.ok(await expecting.waitUntil(() => expecting.buffer.length >= 25, 2000), 'no 100 Continue');
    assert.equal(expecting.take(25).toString('latin1'), 'HTTP/1.1 100 Continue\r\n\r\n');
    expecting.send(blankHost);
    res = await expecting.readResponse();
    assert.equal(res.status, 400);
    assert.equal(JSON.parse(res.body).error, 'enter a server address');
    expecting.destroy();
  });

  sub('HEAD gets the headers of GET, Content-Length included, and no body', async () => {
    const page = await (await fetch(v.url)).text();
    const c = await RawConnection.open(v.port);
    c.send(`HEAD / HTTP/1.1\r\nHost: ${host}\r\n\r\n`);
    const res = await c.readResponse({ head: true });
    assert.equal(res.status, 200);
    assert.equal(Number(res.headers['content-length']), Buffer.byteLength(page));
    // Had any body bytes followed, they would garble the next reply.
    c.send(`GET /favicon.ico HTTP/1.1\r\nHost: ${host}\r\n\r\n`);
    assert.equal((await c.readResponse()).status, 404);
    c.destroy();
  });

  sub('a malformed request gets 400 and the connection closed', async () => {
    const bad = [
      'NOT HTTP AT ALL\r\n\r\n',
      `GET / HTTP/1.1\r\nHost ${host}\r\n\r\n`,
      `POST /api/probe HTTP/1.1\r\nHost: ${host}\r\nContent-Length: abc\r\n\r\n`,
      `POST /api/probe HTTP/1.1\r\nHost: ${host}\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n`,
      `GET /%zz HTTP/1.1\r\nHost: ${host}\r\n\r\n`,
      `GET / HTTP/1.1\r\nHost: ${host}\r\nHost: evil.example\r\n\r\n`,
    ];
    for (const request of bad) {
      const c = await RawConnection.open(v.port);
      c.send(request);
      const res = await c.readResponse();
      assert.equal(res.status, 400, JSON.stringify(request));
      assert.equal(res.headers.connection, 'close');
      assert.ok(await c.closed(2000), `still open after ${JSON.stringify(request)}`);
      c.destroy();
    }
    // The server is still there.
    assert.equal((await fetch(v.url + 'api/status')).status, 200);
  });

  sub('requests from another site get 403', async () => {
    const cases = [
      ['a foreign Origin', { Origin: 'http://evil.example' }],
      ['a foreign Host (DNS rebinding)', { Host: `evil.example:${v.port}` }],
    ];
    for (const [what, headers] of cases) {
      const lines = Object.entries({ Host: host, ...headers }).map(([k, val]) => `${k}: ${val}\r\n`).join('');
      const c = await RawConnection.open(v.port);
      c.send(`POST /api/stop HTTP/1.1\r\n${lines}Content-Length: 0\r\n\r\n`);
      assert.equal((await c.readResponse()).status, 403, what);
      c.destroy();
    }
  });

  await Promise.all(cases);
});
