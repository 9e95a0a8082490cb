// Another program takes UDP 19132 between a stop and the next start: the
// start is refused with a sentence that says so, the relay stays idle, and a
// start after that program has let go works.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import { once } from 'node:events';
import { startVellicord, postJSON } from '../support/vellicord.mjs';
import { startFakeBedrock, buildPing } from '../support/fake_bedrock.mjs';
import { LAN_PORT, openConsole, getStatus } from '../support/console.mjs';

test('UDP 19132 taken between a stop and the next start', async () => {
  const v = await startVellicord();
  const remote = await startFakeBedrock();
  const console_ = await openConsole();
  const holder = dgram.createSocket('udp4');
  try {
    const start = () => postJSON(v, '/api/start', { host: '127.0.0.1', port: remote.port });
    assert.equal((await start()).status, 200);
    assert.equal((await postJSON(v, '/api/stop', '')).status, 200);

    holder.bind(LAN_PORT, '0.0.0.0');
    await once(holder, 'listening');
    const refused = await start();
    assert.equal(refused.status, 400);
    assert.equal(refused.json.error, 'cannot use UDP 19132 on this PC: address already in use');
    assert.equal((await getStatus(v)).running, false);

    holder.close();
    await once(holder, 'close');
    assert.equal((await start()).status, 200);
    console_.send(buildPing());
    assert.equal((await console_.receive())?.data[0], 0x1c);
    assert.equal(await v.stop('SIGINT'), 0);
  } finally {
    console_.close();
    try { holder.close(); } catch { /* closed above */ }
    await remote.close();
    if (v.proc.exitCode === null) await v.stop('SIGKILL').catch(() => {});
  }
});
