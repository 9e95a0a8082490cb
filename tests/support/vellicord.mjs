// Starts the vellicord executable named by VELLICORD_BIN for a black-box test.
//
//   const v = await startVellicord({ xdgOpen: true });
//   fetch(v.url + 'api/status') ...
//   assert.equal(await v.stop('SIGINT'), 0);
//
// Each run gets a temporary directory first on PATH. With xdgOpen: true it
// holds a fake `xdg-open` that writes its arguments, one per line, to
// `browserArgsFile`; with xdgOpen: false PATH holds only that empty directory,
// so no xdg-open can be found at all.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, writeFileSync, readFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

export const BIN = process.env.VELLICORD_BIN;
if (!BIN) throw new Error('set VELLICORD_BIN to the vellicord executable');

export const BANNER_LINES = 5;

// True for a sanitizer build, whose allocator keeps freed memory back on
// purpose (memory figures mean little there; LeakSanitizer checks at exit).
export const SANITIZED = readFileSync(BIN).includes('__asan_init');

// Processes started here and not yet ended, so that a failing test leaves none behind.
const live = new Set();
process.on('exit', () => {
  for (const proc of live) {
    try { process.kill(proc.pid, 'SIGKILL'); } catch { /* already gone */ }
  }
});

// Collects a stream into an array of complete lines plus the raw text.
function collect(stream) {
  const out = { text: '', lines: [], waiters: [] };
  stream.setEncoding('utf8');
  stream.on('data', (chunk) => {
    out.text += chunk;
    out.lines = out.text.split('\n');
    out.lines.pop(); // the part after the last newline is not a line yet
    for (const w of out.waiters.splice(0)) w();
  });
  stream.on('end', () => { for (const w of out.waiters.splice(0)) w(); });
  return out;
}

// Waits until pred() holds, checking whenever `out` grows; the error shows
// both streams of the process.
async function waitFor(out, pred, ms, what, { stdout, stderr }) {
  const deadline = Date.now() + ms;
  while (!pred()) {
    const left = deadline - Date.now();
    if (left <= 0) throw new Error(`timed out waiting for ${what}; stdout: ${JSON.stringify(stdout.text)}; stderr: ${JSON.stringify(stderr.text)}`);
    await Promise.race([new Promise((r) => out.waiters.push(r)), sleep(Math.min(left, 100))]);
  }
}

// Spawns vellicord and resolves once its five banner lines have arrived.
//   xdgOpen   put a recording fake xdg-open on PATH (default true)
//   wrap      optional [cmd, ...args] to run the executable under, e.g. ['sh', '-c', 'ulimit -n 3; exec "$0"']
//   waitBanner  wait for the banner (default true)
export async function startVellicord({ xdgOpen = true, wrap = null, waitBanner = true } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'vellicord-'));
  const browserArgsFile = join(dir, 'xdg-open.args');
  let PATH = dir;
  if (xdgOpen) {
    // Besides its arguments it records how it was started (see browserStart).
    writeFileSync(join(dir, 'xdg-open'), `#!/bin/sh
streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)
sockets=$(ls -l /proc/$$/fd | grep -c socket:)
[ "$(cut -d' ' -f6 /proc/$$/stat)" = "$$" ] && session=own || session=shared
printf '%s\\nsockets=%s\\nsession=%s\\n' "$streams" "$sockets" "$session" > '${browserArgsFile}.start'
printf '%s\\n' "$@" > '${browserArgsFile}.tmp'
mv '${browserArgsFile}.tmp' '${browserArgsFile}'
`, { mode: 0o755 });
    PATH = `${dir}:/usr/bin:/bin`;
  }
  const [cmd, ...args] = wrap ? [...wrap, BIN] : [BIN];
  const proc = spawn(cmd, args, { env: { ...process.env, PATH }, stdio: ['ignore', 'pipe', 'pipe'] });
  live.add(proc);
  // 'close' comes after the exit and after both output streams have ended.
  const exited = once(proc, 'close').then(([code, signal]) => { live.delete(proc); return { code, signal }; });
  const stdout = collect(proc.stdout);
  const stderr = collect(proc.stderr);

  const v = {
    proc,
    dir,
    browserArgsFile,
    exited,
    stdout: () => stdout.text,
    stdoutLines: () => stdout.lines,
    stderrLines: () => stderr.lines,
    url: null,
    port: null,
    // The fake xdg-open's arguments, once it has run (waits up to `ms`).
    async browserArgs(ms = 3000) {
      const deadline = Date.now() + ms;
      while (!existsSync(browserArgsFile)) {
        if (Date.now() > deadline) return null;
        await sleep(20);
      }
      return readFileSync(browserArgsFile, 'utf8').split('\n').slice(0, -1);
    },
    // How the fake xdg-open found itself started, once it has run: its three
    // standard streams, the number of sockets it inherited and whether it
    // leads a session of its own.
    async browserStart(ms = 3000) {
      if (!(await this.browserArgs(ms))) return null;
      return readFileSync(browserArgsFile + '.start', 'utf8').split('\n').slice(0, -1);
    },
    // Waits until stdout holds `text`.
    async waitStdout(text, ms = 5000) {
      await waitFor(stdout, () => stdout.text.includes(text), ms, JSON.stringify(text), { stdout, stderr });
    },
    // Waits until the log (stderr) holds `text`.
    async waitStderr(text, ms = 5000) {
      await waitFor(stderr, () => stderr.text.includes(text), ms, JSON.stringify(text), { stdout, stderr });
    },
    // Sends `signal` and resolves with the exit code (null when a signal ended it).
    // Kills the process and throws when it does not end within `ms`.
    async stop(signal = 'SIGINT', ms = 8000) {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill(signal);
      const ac = new AbortController();
      const timer = sleep(ms, 'timeout', { signal: ac.signal }).catch(() => {});
      const r = await Promise.race([exited, timer]);
      ac.abort();
      if (r === 'timeout') {
        proc.kill('SIGKILL');
        throw new Error(`vellicord did not exit within ${ms} ms after ${signal}`);
      }
      rmSync(dir, { recursive: true, force: true });
      return r.code;
    },
  };

  if (waitBanner) {
    try {
      await waitFor(stdout, () => stdout.lines.length >= BANNER_LINES || proc.exitCode !== null, 5000, 'the banner', { stdout, stderr });
    } catch (e) {
      proc.kill('SIGKILL');
      throw e;
    }
    const m = /^Control page: (http:\/\/127\.0\.0\.1:(\d+)\/)$/.exec(stdout.lines[2] ?? '');
    if (!m) {
      proc.kill('SIGKILL');
      throw new Error(`unexpected banner: ${JSON.stringify(stdout.text)}; stderr: ${JSON.stringify(stderr.text)}`);
    }
    v.url = m[1];
    v.port = Number(m[2]);
    // The program subscribes to SIGINT and SIGTERM just after the banner and
    // the browser launch; a signal before that ends it the default way.
    await sleep(100);
  }
  return v;
}

// The five banner lines for a control URL.
export function expectedBanner(url) {
  return [
    'Vellicord 1.1.0',
    'Free. No ads. No accounts. No telemetry. Bedrock relay only.',
    `Control page: ${url}`,
    'Console discovery uses UDP 19132 on your local network.',
    'Keep this window open while a console is connected. Press Ctrl+C to exit.',
  ];
}

// POSTs a JSON body (an object, or a string sent as is) to an API route and
// returns { status, headers, json }.
export async function postJSON(v, path, body) {
  const res = await fetch(v.url + path.replace(/^\//, ''), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });
  const text = await res.text();
  return { status: res.status, headers: res.headers, text, json: JSON.parse(text) };
}
