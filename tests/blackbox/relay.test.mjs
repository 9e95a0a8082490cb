// The relay through the shipped executable: started from the API against a
// fake remote server, seen by a console on UDP 19132, and ended by a signal
// while it runs. This file has its own network namespace, so 19132 is ours.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import { once } from 'node:events';
import { startVellicord, postJSON } from '../support/vellicord.mjs';
import { startFakeBedrock, buildPing } from '../support/fake_bedrock.mjs';
import { LAN_PORT, openConsole, lanPortFree, getStatus } from '../support/console.mjs';

test('a run started from the API serves consoles until the program is told to end', async () => {
  const v = await startVellicord();
  const remote = await startFakeBedrock({ description: 'MCPE;Fake Server;766;1.21.50;3;10;123456;Fake Sub;Survival;1;19132;19133' });
  const console_ = await openConsole();
  try {
    const started = await postJSON(v, '/api/start', { host: ' 127.0.0.1 ', port: remote.port, motd: 'Den' });
    assert.equal(started.status, 200, started.text);
    assert.equal(started.json.ok, true);
    assert.equal(started.json.server.motd, 'Fake Server');
    assert.equal(started.json.status.running, true);
    assert.equal(started.json.status.remote, `127.0.0.1:${remote.port}`);
    assert.equal(started.json.status.motd, 'Den');

    // A discovery ping is answered from 19132 and goes no further.
    const ping = buildPing({ time: 0x0102030405060708n });
    console_.send(ping);
    const pong = await console_.receive();
    assert.ok(pong, 'no pong');
    assert.equal(pong.port, LAN_PORT);
    assert.equal(pong.data[0], 0x1c);
    assert.deepEqual(pong.data.subarray(1, 9), ping.subarray(1, 9));
    assert.equal(pong.data.subarray(35).toString(), 'MCPE;Den;766;1.21.50;3;10;123456;Fake Sub;Survival;1;19132;19133');
    assert.equal(remote.nonPings().length, 0);

    // Game traffic goes through unchanged, both ways.
    const game = Buffer.from([0x05, 0x00, 0xff, 0xff, 0x00, 0x11]);
    console_.send(game);
    const echo = await console_.receive();
    assert.ok(echo, 'no relayed reply');
    assert.equal(echo.port, LAN_PORT);
    assert.deepEqual(echo.data, game);
    assert.notEqual(remote.nonPings()[0].port, console_.port);
    assert.equal((await getStatus(v)).sessions, 1);

    assert.equal(await v.stop('SIGTERM'), 0);
    assert.match(v.stderrLines().at(-1), /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d\.\d{6} proxy stopped$/);
    assert.match(v.stderrLines()[0], / proxy started: 0\.0\.0\.0:19132 -> 127\.0\.0\.1:\d+ \(LAN name "Den"\)$/);
    assert.ok(await lanPortFree(), 'UDP 19132 still bound after exit');
  } finally {
    console_.close();
    await remote.close();
    if (v.proc.exitCode === null) await v.stop('SIGKILL').catch(() => {});
  }
});

test('start failures are explained and leave the relay idle', async () => {
  const v = await startVellicord();
  const silent = await startFakeBedrock({ mode: 'silent' });
  const remote = await startFakeBedrock();
  try {
    const noAnswer = await postJSON(v, '/api/start', { host: '127.0.0.1', port: silent.port });
    assert.equal(noAnswer.status, 400);
    assert.match(noAnswer.json.error, /^server did not answer Bedrock ping: /);
    assert.ok(await lanPortFree());

    const holder = dgram.createSocket('udp4');
    holder.bind(LAN_PORT, '0.0.0.0');
    await once(holder, 'listening');
    const held = await postJSON(v, '/api/start', { host: '127.0.0.1', port: remote.port });
    holder.close();
    assert.equal(held.status, 400);
    assert.match(held.json.error, /^cannot use UDP 19132 on this PC: /);

    const stopped = await postJSON(v, '/api/stop', 'not json at all');
    assert.equal(stopped.status, 200);
    assert.deepEqual(stopped.json, { ok: true, status: { lanPort: 19132, running: false, sessions: 0, version: '1.1.0' } });
    assert.equal(await v.stop('SIGINT'), 0);
    assert.deepEqual(v.stderrLines(), [], 'failed starts and an idle stop log nothing');
  } finally {
    await silent.close();
    await remote.close();
    if (v.proc.exitCode === null) await v.stop('SIGKILL').catch(() => {});
  }
});
