// Start and shutdown of the executable: banner, browser launch, signals,
// exit status.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { startVellicord, expectedBanner } from '../support/vellicord.mjs';
import { RawConnection } from '../support/raw_http.mjs';

test('start and shutdown', { concurrency: true }, async (t) => {
  await t.test('prints the banner and hands the control URL to xdg-open', async () => {
    const v = await startVellicord({ xdgOpen: true });
    assert.deepEqual(v.stdoutLines(), expectedBanner(v.url));
    assert.deepEqual(await v.browserArgs(), [v.url]);
    // Nothing of ours reaches the browser, and our Ctrl+C does not reach it.
    assert.deepEqual(await v.browserStart(), ['/dev/null', '/dev/null', '/dev/null', 'sockets=0', 'session=own']);
    const res = await fetch(v.url);
    assert.equal(res.status, 200);
    assert.match(res.headers.get('content-type'), /^text\/html/);
    assert.equal(await v.stop('SIGINT'), 0);
    assert.equal(v.stdout(), expectedBanner(v.url).join('\n') + '\n\nShutting down...\n');
    assert.deepEqual(v.stderrLines(), []);
  });

  await t.test('starts normally without xdg-open on PATH', async () => {
    const v = await startVellicord({ xdgOpen: false });
    assert.deepEqual(v.stdoutLines(), expectedBanner(v.url));
    assert.equal((await fetch(v.url + 'api/status')).status, 200);
    assert.equal(await v.stop('SIGTERM'), 0);
    assert.deepEqual(v.stderrLines(), [], 'a missing browser launcher is not logged');
  });

  for (const signal of ['SIGINT', 'SIGTERM']) {
    await t.test(`${signal} prints the shutdown line and exits 0`, async () => {
      const v = await startVellicord();
      assert.equal(await v.stop(signal), 0);
      assert.ok(v.stdout().endsWith('\n\nShutting down...\n'), JSON.stringify(v.stdout()));
    });
  }

  await t.test('a second SIGINT does not cut the shutdown short', async () => {
    const v = await startVellicord();
    // A request that never completes its header keeps a connection busy:
    // shutdown waits its full grace period for it.
    const c = await RawConnection.open(v.port);
    c.send('POST /api/stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nab');
    await sleep(100);
    const began = Date.now();
    v.proc.kill('SIGINT');
    await v.waitStdout('Shutting down...');
    v.proc.kill('SIGINT');
    v.proc.kill('SIGTERM');
    assert.equal(await v.stop('SIGINT'), 0);
    const took = Date.now() - began;
    assert.ok(took >= 1800 && took < 4000, `shutdown took ${took} ms`);
    assert.equal(v.stdout().match(/Shutting down/g).length, 1);
    c.destroy();
  });

  await t.test('an idle kept-alive connection does not delay shutdown', async () => {
    const v = await startVellicord();
    const c = await RawConnection.open(v.port);
    c.send(`GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:${v.port}\r\n\r\n`);
    assert.equal((await c.readResponse()).status, 200);
    const began = Date.now();
    assert.equal(await v.stop('SIGTERM'), 0);
    assert.ok(Date.now() - began < 1500, `shutdown took ${Date.now() - began} ms`);
    assert.ok(await c.closed(100), 'the idle connection was closed');
  });

  const root = process.getuid?.() === 0;
  await t.test('exits 1 with a log line and no banner when the listener cannot open', { skip: !root && 'needs root for a network namespace' }, async () => {
    // A namespace whose only ephemeral port is taken: 127.0.0.1:0 cannot be bound.
    const held = join(mkdtempSync(join(tmpdir(), 'vellicord-held-')), 'held');
    const script = `sbin=/usr/sbin:/sbin:$PATH
      PATH=$sbin ip link set lo up && PATH=$sbin sysctl -qw net.ipv4.ip_local_port_range="60999 60999" || exit 99
      "${process.execPath}" -e "require('net').createServer().listen(60999, '127.0.0.1', () => console.log('held'))" > ${held} &
      holder=$!
      for i in $(seq 50); do [ -s ${held} ] && break; sleep 0.1; done
      "$0"; rc=$?; kill $holder; exit $rc`;
    const v = await startVellicord({ wrap: ['unshare', '--net', 'sh', '-c', script], waitBanner: false });
    const { code } = await v.exited;
    rmSync(dirname(held), { recursive: true, force: true });
    assert.equal(code, 1);
    assert.equal(v.stdout(), '');
    const lines = v.stderrLines();
    assert.equal(lines.length, 1);
    assert.match(lines[0], /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d\.\d{6} could not start local control page: \S.*$/);
  });
});
