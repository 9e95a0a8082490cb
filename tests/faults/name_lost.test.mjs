// The remote server's name stops resolving during a run: the next refresh
// (a minute after the start) logs why it failed, and the consoles keep the
// last good advertisement and their sessions, which use the address the
// start resolved.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startVellicord, postJSON } from '../support/vellicord.mjs';
import { startFakeBedrock, buildPing } from '../support/fake_bedrock.mjs';
import { openConsole, getStatus } from '../support/console.mjs';

const NAME = 'bedrock.test';

test('a name that stops resolving before a refresh keeps the old advertisement', { timeout: 90_000 }, async () => {
  // The executable sees hosts and resolver files of the test's own, in a
  // mount namespace of its own; the files are rewritten in place, so the
  // bind mounts follow.
  const dir = mkdtempSync(join(tmpdir(), 'vellicord-names-'));
  const hosts = join(dir, 'hosts');
  const resolv = join(dir, 'resolv.conf');
  writeFileSync(hosts, `127.0.0.1 localhost\n127.0.0.1 ${NAME}\n`);
  writeFileSync(resolv, '');
  const v = await startVellicord({
    wrap: ['unshare', '--mount', 'sh', '-c',
      `mount --bind ${hosts} /etc/hosts && mount --bind ${resolv} /etc/resolv.conf && exec "$0"`],
  });
  const remote = await startFakeBedrock({ description: 'MCPE;Before;766;1.21.50;3;10;1;Sub;Survival;1;19132;19133' });
  const console_ = await openConsole();
  try {
    const started = await postJSON(v, '/api/start', { host: NAME, port: remote.port });
    assert.equal(started.status, 200, started.text);
    const before = (await getStatus(v)).server;
    assert.equal(before.motd, 'Before');

    writeFileSync(hosts, '127.0.0.1 localhost\n');
    remote.description = 'MCPE;After;766;1.21.50;3;10;1;Sub;Survival;1;19132;19133';
    await v.waitStderr('status refresh failed: ', 75_000);
    assert.match(v.stderrLines().at(-1),
      new RegExp(`^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6} status refresh failed: could not resolve server address: .*${NAME.replace('.', '\\.')}`));

    const after = await getStatus(v);
    assert.equal(after.running, true);
    assert.deepEqual(after.server, before);
    console_.send(buildPing());
    const pong = await console_.receive();
    assert.match(pong?.data.subarray(35).toString() ?? '', /^MCPE;Before;/);
    console_.send(Buffer.from([0x84, 7]));
    assert.deepEqual((await console_.receive())?.data, Buffer.from([0x84, 7]));

    assert.equal(await v.stop('SIGINT'), 0);
  } finally {
    console_.close();
    await remote.close();
    if (v.proc.exitCode === null) await v.stop('SIGKILL').catch(() => {});
    rmSync(dir, { recursive: true, force: true });
  }
});
