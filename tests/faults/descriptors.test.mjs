// The relay when the process runs out of file descriptors while consoles
// connect: new sessions fail with a log line, the consoles already connected,
// discovery pings and the control page go on, and sessions open again once
// descriptors are free.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import { startVellicord, postJSON, SANITIZED } from '../support/vellicord.mjs';
import { startFakeBedrock, buildPing } from '../support/fake_bedrock.mjs';
import { openConsole, getStatus } from '../support/console.mjs';
import { rawRequest } from '../support/raw_http.mjs';

// Sets the soft open-file limit of a running process.
function setOpenFileLimit(pid, soft) {
  execFileSync('prlimit', ['--pid', String(pid), `--nofile=${soft}:`]);
}

// The open-file limit at which process `pid` can open exactly `free` more
// descriptors: the system gives out numbers below the limit only, so that is
// the limit less the open descriptors numbered under it.
function limitLeaving(pid, free) {
  const open = readdirSync(`/proc/${pid}/fd`).map(Number);
  for (let limit = 0; ; limit++) {
    if (limit - open.filter((fd) => fd < limit).length === free) return limit;
  }
}

function openFileLimit(pid) {
  return Number(execFileSync('prlimit', ['--pid', String(pid), '--nofile', '--raw', '--noheadings', '--output=SOFT'], { encoding: 'utf8' }).trim());
}

test('out of descriptors, the relay explains, keeps serving and recovers', async () => {
  const v = await startVellicord();
  const remote = await startFakeBedrock();
  const consoles = [];
  try {
    const started = await postJSON(v, '/api/start', { host: '127.0.0.1', port: remote.port });
    assert.equal(started.status, 200, started.text);

    // The first console connects while descriptors are plenty.
    const first = await openConsole();
    consoles.push(first);
    first.send(Buffer.from([0x84, 0]));
    assert.ok(await first.receive(), 'no reply before the limit');

    // Then the limit drops to a few descriptors above what is open.
    const pid = v.proc.pid;
    const limit = openFileLimit(pid);
    setOpenFileLimit(pid, limitLeaving(pid, 16));
    for (let i = 1; i < 20; i++) {
      const c = await openConsole();
      consoles.push(c);
      c.send(Buffer.from([0x84, i]));
      await sleep(10);
    }
    await v.waitStderr('session error for 127.0.0.1:', 5000);
    assert.match(v.stderrLines().find((l) => l.includes('session error')),
      /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d\.\d{6} session error for 127\.0\.0\.1:\d+: .+$/);
    const during = await getStatus(v);
    assert.ok(during.running);
    assert.ok(during.sessions < 20, `all ${during.sessions} sessions opened under the limit`);

    // The connected console, discovery and the control page still answer.
    first.drain();
    first.send(Buffer.from([0x84, 0, 1]));
    assert.deepEqual((await first.receive())?.data, Buffer.from([0x84, 0, 1]));
    const pinger = consoles[1];
    pinger.drain();
    pinger.send(buildPing());
    assert.equal((await pinger.receive())?.data[0], 0x1c, 'no pong while out of descriptors');
    for (let i = 0; i < 5; i++) assert.ok((await getStatus(v)).running);

    // Lower still, below what a connection to the control server needs: a
    // request cannot be served, but the program lives on, and answers once
    // descriptors are back. Not for a sanitizer build: its runtime needs
    // descriptors of its own (it tests memory through a pipe) and reports
    // errors that are not there when it has none.
    for (const extra of SANITIZED ? [] : [0, 1, 2, 3]) {
      setOpenFileLimit(pid, limitLeaving(pid, extra));
      await rawRequest(v.port, `GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:${v.port}\r\n\r\n`, 300);
      pinger.drain();
      pinger.send(buildPing());
      assert.equal((await pinger.receive())?.data[0], 0x1c, `no pong with ${extra} descriptors free`);
    }

    // Descriptors free again: every console's next datagram gets through.
    setOpenFileLimit(pid, limit);
    assert.ok((await getStatus(v)).running);
    for (const [i, c] of consoles.entries()) {
      c.drain();
      c.send(Buffer.from([0x84, i, 2]));
      assert.deepEqual((await c.receive())?.data, Buffer.from([0x84, i, 2]), `console ${i} got no reply after the limit was lifted`);
    }
    assert.equal((await getStatus(v)).sessions, 20);
    assert.equal(await v.stop('SIGINT'), 0);
  } finally {
    for (const c of consoles) c.close();
    await remote.close();
    if (v.proc.exitCode === null) await v.stop('SIGKILL').catch(() => {});
  }
});
