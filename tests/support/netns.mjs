// Network namespaces and the processes inside them, for the network tests
// (root only).
//
//   const lan = addNamespace(`vc${process.pid}-lan`);  // loopback up
//   sh('ip', 'link', 'add', ...);           // throws with the command's stderr
//   const peer = startIn(lan, ['node', 'tests/support/lan_peer.mjs', 'console']);
//   await peer.line();                      // its next line of output
//   await peer.ask('stats');                // writes a line, returns the next one
//   await peer.askJSON({ cmd: 'stats' });   // the same in JSON
//   removeAll();                            // kills what startIn started, deletes the namespaces
//
// Namespaces are deleted and the processes killed at exit as well, so that a
// failing test leaves none behind.
import { execFileSync, spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';

export function sh(cmd, ...args) {
  try {
    return execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  } catch (e) {
    throw new Error(`${cmd} ${args.join(' ')}: ${e.stderr || e.message}`);
  }
}

const children = new Set();
const namespaces = new Set();

export function removeAll() {
  for (const child of children) {
    try { process.kill(child.pid, 'SIGKILL'); } catch { /* already gone */ }
  }
  children.clear();
  for (const ns of namespaces) {
    try { execFileSync('ip', ['netns', 'del', ns], { stdio: 'ignore' }); } catch { /* already gone */ }
  }
  namespaces.clear();
}
process.on('exit', removeAll);

// Creates the namespace `ns` with its loopback up and returns its name.
export function addNamespace(ns) {
  sh('ip', 'netns', 'add', ns);
  namespaces.add(ns);
  sh('ip', '-n', ns, 'link', 'set', 'lo', 'up');
  return ns;
}

// Runs argv inside namespace `ns` (`ip netns exec` execs it, so the child's
// pid is the program's own) with line-based standard input and output.
export function startIn(ns, argv) {
  const proc = spawn('ip', ['netns', 'exec', ns, ...argv], { stdio: ['pipe', 'pipe', 'pipe'] });
  children.add(proc);
  proc.on('exit', () => children.delete(proc));
  let stderr = '';
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (s) => { stderr += s; });
  const lines = [];
  const waiters = [];
  createInterface({ input: proc.stdout }).on('line', (l) => {
    lines.push(l);
    waiters.splice(0).forEach((w) => w());
  });
  proc.on('exit', () => waiters.splice(0).forEach((w) => w()));
  const name = argv.slice(0, 3).join(' ');

  const child = {
    proc,
    // The next line of output; throws after `ms` or when the process has ended.
    async line(ms = 5000) {
      const deadline = Date.now() + ms;
      while (lines.length === 0) {
        if (proc.exitCode !== null || proc.signalCode !== null) {
          throw new Error(`${name} in ${ns} ended (${proc.exitCode ?? proc.signalCode}); stderr: ${stderr}`);
        }
        const left = deadline - Date.now();
        if (left <= 0) throw new Error(`${name} in ${ns} gave no answer within ${ms} ms; stderr: ${stderr}`);
        await Promise.race([new Promise((r) => waiters.push(r)), sleep(Math.min(left, 100))]);
      }
      return lines.shift();
    },
    async ask(text, ms) {
      proc.stdin.write(text + '\n');
      return child.line(ms);
    },
    async askJSON(obj, ms) {
      return JSON.parse(await child.ask(JSON.stringify(obj), ms));
    },
    kill() {
      try { process.kill(proc.pid, 'SIGKILL'); } catch { /* already gone */ }
    },
  };
  return child;
}
