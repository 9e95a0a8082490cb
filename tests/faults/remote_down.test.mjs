// A remote server that goes away in the middle of a session: the relay learns
// of it from the system's "port unreachable", ends the session, and the
// console's next datagram opens a new one once the server is back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { startVellicord, postJSON } from '../support/vellicord.mjs';
import { startFakeBedrock, buildPing } from '../support/fake_bedrock.mjs';
import { openConsole, getStatus } from '../support/console.mjs';

async function waitForSessions(v, want, ms) {
  const deadline = Date.now() + ms;
  let sessions;
  while ((sessions = (await getStatus(v)).sessions) !== want) {
    if (Date.now() > deadline) throw new Error(`sessions stayed ${sessions}, expected ${want}`);
    await sleep(50);
  }
}

test('a remote server that dies ends the session; the next datagram after its return opens a new one', async () => {
  const v = await startVellicord();
  let remote = await startFakeBedrock();
  const port = remote.port;
  const console_ = await openConsole();
  try {
    assert.equal((await postJSON(v, '/api/start', { host: '127.0.0.1', port })).status, 200);
    console_.send(Buffer.from([0x84, 1]));
    assert.deepEqual((await console_.receive())?.data, Buffer.from([0x84, 1]));
    const firstPort = remote.nonPings()[0].port;

    await remote.close();
    // What the console sends now meets a closed port; the session ends.
    console_.send(Buffer.from([0x84, 2]));
    await waitForSessions(v, 0, 3000);
    console_.send(buildPing());
    assert.equal((await console_.receive())?.data[0], 0x1c, 'discovery stopped with the remote server');

    remote = await startFakeBedrock({ port });
    console_.drain();
    console_.send(Buffer.from([0x84, 3]));
    assert.deepEqual((await console_.receive())?.data, Buffer.from([0x84, 3]), 'no reply through a new session');
    assert.notEqual(remote.nonPings()[0].port, firstPort, 'the new session has a socket of its own');
    assert.equal((await getStatus(v)).sessions, 1);

    assert.equal(await v.stop('SIGINT'), 0);
  } finally {
    console_.close();
    await remote.close().catch(() => {});
    if (v.proc.exitCode === null) await v.stop('SIGKILL').catch(() => {});
  }
});
