// What the interop tests share: the built program as a child process, TCP
// servers on loopback for it to dial, and bounded waits; and the checks that
// the Windows and the emulated build's runs (windows_exe, emulated_program)
// both make: start-up text, exits on -h and a bad option, the 1 MiB bridge
// and the game page.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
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

// The usage text after its first line, "Usage of <program>:", as the C++
// tests read it too.
export const usageOptions = readFileSync(new URL('../support/usage_options.txt', import.meta.url), 'utf8');

// -h ends with 0 after the usage text, a bad -port with 2 after its reason
// and the usage text, both on standard error and nothing on standard
// output. `runToEnd(args)` runs the program to its end and gives
// `{ code, out, err }` (bytes); `usageLine` is the usage text's first line,
// a string or a RegExp anchored at its start where the program's name is
// not known exactly.
export async function expectHelpAndBadOptionExits(runToEnd, usageLine) {
  const cases = [
    { args: ['-h'], code: 0, before: '' },
    { args: ['-port', 'eleven'], code: 2, before: 'invalid value "eleven" for flag -port: parse error\n' },
  ];
  for (const { args, code, before } of cases) {
    const what = args.join(' ');
    const run = await runToEnd(args);
    assert.equal(run.code, code, what);
    assert.equal(run.out.length, 0, what);
    const text = run.err.toString('utf8');
    const rest = text.startsWith(before) ? text.slice(before.length) : text;
    const line = typeof usageLine === 'string' ? usageLine : (usageLine.exec(rest)?.[0] ?? '');
    assert.equal(text, before + line + usageOptions, what);
  }
}

// A WebSocket through the program at `programPort` to 127.0.0.1:`port`,
// open; every message it gets is kept, and `bytes(n)` waits until n bytes
// have come.
export async function openBridge(programPort, port) {
  const ws = new WebSocket(`ws://127.0.0.1:${programPort}/to/127.0.0.1:${port}`, ['binary']);
  const messages = [];
  let count = 0;
  const waiters = [];
  const wake = () => { for (const waiter of waiters.splice(0)) waiter(); };
  ws.on('message', (data, isBinary) => {
    messages.push({ data, isBinary });
    count += data.length;
    wake();
  });
  ws.on('close', wake);
  await withTimeout(new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  }), 10_000, 'the WebSocket to open');
  return {
    ws,
    messages,
    received: () => Buffer.concat(messages.map((m) => m.data)),
    bytes(n, ms = 30_000) {
      const reached = new Promise((resolve, reject) => {
        const check = () => {
          if (count >= n) resolve();
          else if (ws.readyState === WebSocket.CLOSED) reject(new Error(`closed after ${count} of ${n} bytes`));
          else waiters.push(check);
        };
        check();
      });
      return withTimeout(reached, ms, `${n} bytes (have ${count})`);
    },
  };
}

// 1 MiB of random bytes through the program at `programPort` to an echo
// server of this machine and back, unchanged, with the binary subprotocol;
// the echo server got every byte once.
export async function expectEchoedMebibyte(programPort) {
  const echo = await startEchoServer();
  try {
    const bridge = await openBridge(programPort, echo.port);
    assert.equal(bridge.ws.protocol, 'binary');
    const sent = randomBytes(1 << 20);
    // Messages of different sizes, the largest above one read's 64 KiB.
    for (let at = 0, size = 1; at < sent.length; at += size, size = Math.min(size * 3, 200_000))
      bridge.ws.send(sent.subarray(at, at + size));
    await bridge.bytes(sent.length);
    assert.ok(bridge.received().equals(sent), 'the bytes that came back differ from those sent');
    const destination = await echo.connection(0);
    assert.equal(destination.received, sent.length);
    bridge.ws.close(1000);
  } finally {
    await echo.close();
  }
}

// The game page folder of the platform runs: index.html and a.txt, and
// `files` (name: content) beside them, in a folder below `parent` whose name
// is not ASCII. Gives the folder's path.
export const gameIndexPage = '<!doctype html><title>game</title>\n';
export const gameText = 'abcdefghijklmnopqrstuvwxyz\n';
export function writeGameFolder(parent, files = {}) {
  const root = path.join(parent, 'Ünï páge');
  mkdirSync(root);
  for (const [name, content] of Object.entries({ 'index.html': gameIndexPage, 'a.txt': gameText, ...files }))
    writeFileSync(path.join(root, name), content);
  return root;
}

// A program started on 127.0.0.1 with -www naming that folder as
// `shownRoot` (the path as the program was given it) says it serves it,
// in standard error's `stderrText`, and serves its index page at /.
export async function expectGamePageServed(port, stderrText, shownRoot) {
  assert.deepEqual(logMessages(stderrText), [
    `relay on :${port} · listen 127.0.0.1 · any host · reachable at: 127.0.0.1`,
    `serving the game page from ${shownRoot} — open http://127.0.0.1:${port}/ to play`,
    lastStartLine,
  ]);
  const page = await get(port, '/');
  assert.equal(page.status, 200);
  assert.equal(page.body.toString(), gameIndexPage);
  assert.equal(page.headers['content-type'], 'text/html; charset=utf-8');
}

// Range requests to the game page: a.txt's bytes 2 to 5, then each of
// `moreCases` ({ target, range, whole: the file's bytes, first, last }),
// each answered 206 with its Content-Range and exactly those bytes.
export async function expectRangeParts(port, moreCases = []) {
  const cases = [
    { target: '/a.txt', range: 'bytes=2-5', whole: Buffer.from(gameText), first: 2, last: 5 },
    ...moreCases,
  ];
  for (const { target, range, whole, first, last } of cases) {
    const what = `${target} ${range}`;
    const part = await get(port, target, { Range: range });
    assert.equal(part.status, 206, what);
    assert.equal(part.headers['content-range'], `bytes ${first}-${last}/${whole.length}`, what);
    assert.ok(part.body.equals(whole.subarray(first, last + 1)), `${what}: the bytes differ`);
  }
}
