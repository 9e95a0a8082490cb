// POST /api/probe against fake Bedrock servers on loopback, and a silent
// probe beside other requests: one blocking request must not hold up another.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startVellicord, postJSON } from '../support/vellicord.mjs';
import { startFakeBedrock } from '../support/fake_bedrock.mjs';

let v;
const remotes = {};
before(async () => {
  v = await startVellicord();
  for (const mode of ['pong', 'silent', 'garbage', 'wrongMagic', 'oversized']) {
    remotes[mode] = await startFakeBedrock({
      mode,
      description: 'MCPE;Fake <SMP>;766;1.21.50;3;10;123456;Fake Sub;Survival;1;19132;19133',
    });
  }
});
after(async () => {
  for (const r of Object.values(remotes)) await r.close();
  assert.equal(await v.stop('SIGTERM'), 0);
});

test('probe route', { concurrency: true }, async (t) => {
  const cases = [];
  const sub = (name, fn) => cases.push(t.test(name, fn));

  sub('a silent server fails after about 2.5 s without delaying other requests', async () => {
    const began = Date.now();
    const probe = postJSON(v, '/api/probe', { host: '127.0.0.1', port: remotes.silent.port });
    // Several quick requests while the probe blocks its own connection.
    for (let i = 0; i < 3; i++) {
      const t0 = Date.now();
      assert.equal((await fetch(v.url + 'api/status')).status, 200);
      assert.ok(Date.now() - t0 < 500, `status took ${Date.now() - t0} ms beside a probe`);
    }
    const res = await probe;
    const took = Date.now() - began;
    assert.equal(res.status, 502);
    assert.match(res.json.error, /^server did not answer Bedrock ping: \S/);
    assert.ok(took >= 2400 && took < 4000, `probe took ${took} ms`);
    assert.equal(remotes.silent.pings().length, 1, 'exactly one ping, no retry');
  });

  sub('a Bedrock server answers with its description', async () => {
    const res = await postJSON(v, '/api/probe', { host: '  127.0.0.1 ', port: remotes.pong.port });
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'application/json; charset=utf-8');
    assert.deepEqual(Object.keys(res.json), ['ok', 'server']);
    assert.equal(res.json.ok, true);
    // Nine keys in this order, the port a number, the rest strings as sent.
    assert.deepEqual(Object.entries(res.json.server), [
      ['host', '127.0.0.1'], ['port', remotes.pong.port], ['motd', 'Fake <SMP>'], ['subMotd', 'Fake Sub'],
      ['protocol', '766'], ['version', '1.21.50'], ['players', '3'], ['maxPlayers', '10'], ['gameMode', 'Survival'],
    ]);
    assert.match(res.text, /"motd":"Fake \\u003cSMP\\u003e"/, 'HTML-safe escaping on the wire');
  });

  sub('replies and targets that fail give 502 with the reason', async () => {
    const cases = [
      [remotes.garbage.port, '127.0.0.1', /^remote did not return a Bedrock\/RakNet pong$/],
      [remotes.wrongMagic.port, '127.0.0.1', /^remote returned an invalid RakNet pong$/],
      [remotes.oversized.port, '127.0.0.1', /^remote pong contains an invalid server description$/],
      [remotes.pong.port, '::1', /^could not resolve server address: \S/],
      [1, `127.0.0.1:${remotes.pong.port}`, /^could not resolve server address: \S/],
    ];
    await Promise.all(cases.map(async ([port, host, error]) => {
      const res = await postJSON(v, '/api/probe', { host, port });
      assert.equal(res.status, 502, host);
      assert.deepEqual(Object.keys(res.json), ['error', 'ok']);
      assert.match(res.json.error, error);
    }));
  });

  await Promise.all(cases);
});
