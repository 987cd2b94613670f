// What both interop tests share: the built program as a child process, TCP
// servers on loopback for it to dial, and bounded waits.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';

export const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');

// The binary comes from CTest through the environment; by hand it may be
// given as the first argument, else the usual build folder is tried.
export function binaryPath() {
  const given = process.env.SKARNVELD_BINARY || process.argv[2];
  const binary = path.resolve(given || path.join(repoRoot, 'build', 'skarnveld'));
  if (!existsSync(binary)) {
    throw new Error(`skarnveld binary not found at ${binary}; build it or set SKARNVELD_BINARY`);
  }
  return binary;
}

export function withTimeout(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

export const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// How the program is started: directly, or through the command named by
// SKARNVELD_LAUNCHER (Wine, for the Windows build), which is given the
// program's path as its first word.
export function programCommand(args) {
  const launcher = process.env.SKARNVELD_LAUNCHER;
  return launcher ? [launcher, [binaryPath(), ...args]] : [binaryPath(), args];
}

// Every child is killed when this process ends, whatever way it ends.
const children = new Set();
process.on('exit', () => {
  for (const child of children) child.kill('SIGKILL');
});

// Starts skarnveld on 127.0.0.1 with a free port and waits for the line that
// names the port (and, if `ready` is given, for standard error to hold that
// text too). `extraArgs` may name another -listen or -port (the last value
// counts); `prefix` runs it through another command, such as
// `ip netns exec <name>`, which must end by executing it.
export async function startBridge(extraArgs = [], { cwd = repoRoot, prefix = [], ready = '' } = {}) {
  const [command, args] = programCommand(['-listen', '127.0.0.1', '-port', '0', ...extraArgs]);
  const words = [...prefix, command, ...args];
  const child = spawn(words[0], words.slice(1), { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  children.add(child);
  let stderr = '';
  const stdout = [];
  child.stdout.on('data', (chunk) => stdout.push(chunk));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  exited.then(() => children.delete(child));

  const port = await withTimeout(
    new Promise((resolve, reject) => {
      child.stderr.setEncoding('utf8');
      child.stderr.on('data', (text) => {
        stderr += text;
        const found = /relay on :(\d+) ·/.exec(stderr);
        if (found && stderr.includes(ready)) resolve(Number(found[1]));
      });
      child.once('error', reject);
      exited.then(({ code, signal }) =>
        reject(new Error(`skarnveld ended before it listened (code ${code}, signal ${signal}):\n${stderr}`)));
    }),
    10_000,
    'skarnveld to print its port',
  ).catch((err) => {
    child.kill('SIGKILL');
    throw err;
  });

  return {
    port,
    stderr: () => stderr,
    stdout: () => Buffer.concat(stdout),
    // Whether the process is still there, for checks that nothing crashed it.
    running: () => child.exitCode === null && child.signalCode === null,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill('SIGTERM');
      await withTimeout(exited, 3_000, 'skarnveld to exit on SIGTERM').catch(() => {
        child.kill('SIGKILL');
        return exited;
      });
    },
  };
}

// A TCP server on 127.0.0.1 (or `host`); `onConnection(socket, record)`
// decides what it does. Each accepted connection is recorded with the bytes it
// received and a promise that settles when the connection is gone.
export async function startTcpServer(onConnection, host = '127.0.0.1') {
  const connections = [];
  const waiters = [];
  const server = net.createServer((socket) => {
    const record = { socket, received: 0 };
    record.closed = new Promise((resolve) => socket.once('close', resolve));
    socket.on('data', (chunk) => { record.received += chunk.length; });
    socket.on('error', () => {});  // resets are expected in some tests
    connections.push(record);
    onConnection(socket, record);
    while (waiters.length) waiters.shift()();
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, host, resolve);
  });
  return {
    port: server.address().port,
    connections,
    // The n-th connection (counting from 0), once it is accepted.
    connection(n, ms = 5_000) {
      const arrived = new Promise((resolve) => {
        const check = () => (connections.length > n ? resolve(connections[n]) : waiters.push(check));
        check();
      });
      return withTimeout(arrived, ms, `TCP connection #${n} to arrive`);
    },
    close() {
      for (const { socket } of connections) socket.destroy();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

// Writes back whatever arrives, with backpressure, and ends when the peer ends.
export function startEchoServer(host = '127.0.0.1') {
  return startTcpServer((socket) => socket.pipe(socket), host);
}

// A port on 127.0.0.1 where nothing listens (it was free a moment ago).
export async function unusedPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// What the program prints at start-up, for the tests that run it whole.
export const version = '1.4.0';
export const banner =
  '\n' +
  `  ┌${'─'.repeat(47)}┐\n` +
  `  │   skarnveld ${version}    WebSocket → TCP bridge     │\n` +
  "  │   the browser Varnok client's door to a server │\n" +
  `  └${'─'.repeat(47)}┘\n`;
export const lastStartLine = `skarnveld ${version} up — ctrl-c to stop; destinations print once, on first use`;

// Log lines without their time stamps; every line must carry one.
export function logMessages(text) {
  assert.ok(text === '' || text.endsWith('\n'), `unterminated last line in:\n${text}`);
  return text.split('\n').slice(0, -1).map((line) => {
    const found = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} (.*)$/.exec(line);
    assert.ok(found, `log line without a time stamp: ${JSON.stringify(line)}`);
    return found[1];
  });
}

// One HTTP request on a fresh connection: status, header fields, body bytes.
export function get(port, target, headers = {}) {
  return withTimeout(
    new Promise((resolve, reject) => {
      const request = http.get({ host: '127.0.0.1', port, path: target, headers, agent: false }, (response) => {
        const body = [];
        response.on('data', (chunk) => body.push(chunk));
        response.on('end', () =>
          resolve({ status: response.statusCode, headers: response.headers, body: Buffer.concat(body) }));
      });
      request.on('error', reject);
    }),
    10_000,
    `GET ${target}`,
  );
}

// The status the program answers a WebSocket upgrade to /to/<host>:9 with.
export async function upgradeStatus(port, host) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/to/${host}:9`);
  const status = await withTimeout(new Promise((resolve, reject) => {
    ws.once('upgrade', (response) => resolve(response.statusCode));
    ws.once('unexpected-response', (request, response) => resolve(response.statusCode));
    ws.once('error', reject);
  }), 10_000, `the answer for ${host}`);
  ws.terminate();
  return status;
}

// What a program started with `-listen 127.0.0.1 -www off -allow localhoſt`
// prints and answers: the banner and start-up lines (`stderrText` is its
// standard error so far), /ping naming the allow list, and the entry's LONG
// S folded to "s", which lets LocalHost through and nothing else.
export async function expectFoldedAllowListStart(program, stderrText) {
  const port = program.port;
  assert.deepEqual(program.stdout(), Buffer.from(banner, 'utf8'));
  assert.deepEqual(logMessages(stderrText), [
    `relay on :${port} · listen 127.0.0.1 · allow localhoſt · reachable at: 127.0.0.1`,
    lastStartLine,
  ]);
  const pong = await get(port, '/ping');
  assert.equal(pong.status, 200);
  assert.equal(pong.body.toString('utf8'), `skarnveld ${version} pong (relay :${port} — allow localhoſt)\n`);
  for (const [host, expected] of [['LocalHost', 101], ['localhot', 403], ['127.0.0.1', 403]]) {
    assert.equal(await upgradeStatus(port, host), expected, host);
  }
}
