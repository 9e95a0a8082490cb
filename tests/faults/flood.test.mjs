// Thirty seconds of random datagrams from many ports: discovery pings and the
// control page answer during and after the flood, and once the run is
// stopped the process is back to the threads, descriptors and memory it had
// before it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Worker } from 'node:worker_threads';
import { once } from 'node:events';
import { setTimeout as sleep } from 'node:timers/promises';
import { startVellicord, postJSON, SANITIZED } from '../support/vellicord.mjs';
import { buildPing } from '../support/fake_bedrock.mjs';
import { openConsole, getStatus, processUsage } from '../support/console.mjs';

const SECONDS = 30;

// A pong to one of three pings, a second apart.
async function pongArrives(console_) {
  for (let i = 0; i < 3; i++) {
    console_.drain();
    console_.send(buildPing({ time: BigInt(i) }));
    const reply = await console_.receive(1000);
    if (reply?.data[0] === 0x1c) return true;
  }
  return false;
}

// Usage once the ended tasks' threads have left the process (they count
// themselves off just before they exit).
async function settledUsage(pid, want) {
  let usage;
  for (let i = 0; i < 40; i++) {
    usage = processUsage(pid);
    if (usage.threads <= want.threads && usage.fds <= want.fds) break;
    await sleep(50);
  }
  return usage;
}

test('a flood of random datagrams from many ports', { timeout: SECONDS * 1000 + 60_000 }, async () => {
  const v = await startVellicord();
  const worker = new Worker(new URL('../support/flood_worker.mjs', import.meta.url),
    { workerData: { sources: 200, seconds: SECONDS, perTick: 20 } });
  const console_ = await openConsole();
  try {
    const [{ remotePort }] = await once(worker, 'message');
    // One request first, so that the client's kept-alive connection to the
    // control server is part of the starting figures.
    assert.equal((await postJSON(v, '/api/stop', '')).status, 200);
    const before = processUsage(v.proc.pid);
    assert.equal((await postJSON(v, '/api/start', { host: '127.0.0.1', port: remotePort })).status, 200);

    const finished = once(worker, 'message');
    worker.postMessage('go');
    let done = null;
    finished.then(([r]) => { done = r; });
    let rounds = 0;
    let maxSessions = 0;
    while (!done) {
      assert.ok(await pongArrives(console_), `no pong ${rounds * 0.5} s into the flood`);
      const status = await getStatus(v);
      assert.equal(status.running, true);
      maxSessions = Math.max(maxSessions, status.sessions);
      rounds++;
      await sleep(500);
    }
    assert.ok(rounds >= SECONDS, `only ${rounds} probe rounds during the flood`);
    assert.ok(maxSessions > 100, `the flood opened only ${maxSessions} sessions`);
    assert.ok(await pongArrives(console_), 'no pong after the flood');
    assert.equal((await getStatus(v)).running, true);

    const peak = processUsage(v.proc.pid);
    assert.equal((await postJSON(v, '/api/stop', '')).status, 200);
    const after = await settledUsage(v.proc.pid, before);
    console.log(JSON.stringify({ flood: done, before, peak, after }));  // for the test log
    assert.equal(after.threads, before.threads, 'threads left after the stop');
    assert.equal(after.fds, before.fds, 'descriptors left after the stop');
    if (!SANITIZED) {
      assert.ok(after.rssKiB <= before.rssKiB + 8 * 1024, `resident memory ${before.rssKiB} KiB before, ${after.rssKiB} KiB after`);
    }

    assert.equal(await v.stop('SIGINT'), 0);
  } finally {
    console_.close();
    await worker.terminate();
    if (v.proc.exitCode === null) await v.stop('SIGKILL').catch(() => {});
  }
});
