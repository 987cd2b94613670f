// skarnveld built for another processor (the 64-bit ARM cross build), run
// under an emulator and driven from the build machine over loopback: what it
// prints, how it ends on -h and a bad option, bridges to servers of the
// build machine, and the game page. The emulator passes the program's system
// calls to the build machine's kernel, so this shows the program's own code
// on that processor, not the other machine's kernel or its timing.
//
//   SKARNVELD_BINARY=build-arm64/skarnveld SKARNVELD_LAUNCHER=qemu-aarch64 \
//   QEMU_LD_PREFIX=/usr/aarch64-linux-gnu QEMU_SET_ENV=LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib \
//   node --test tests/interop/emulated_program.test.mjs
//
// CTest in the ARM build folder sets all of that. The Windows build's
// counterpart is windows_exe.test.mjs; what is common to both runs goes
// through harness.mjs, the rest of that file is about Windows.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import WebSocket from 'ws';

import {
  binaryPath, expectFoldedAllowListStart, get, lastStartLine, logMessages, programCommand, startBridge,
  startEchoServer, startTcpServer, withTimeout,
} from './harness.mjs';



// The program run to its end: exit status and both outputs.
function runToEnd(args) {
  const [command, words] = programCommand(args);
  return withTimeout(
    new Promise((resolve) => {
      execFile(command, words, { encoding: 'buffer' }, (error, out, err) =>
        resolve({ code: error ? error.code : 0, out, err }));
    }),
    30_000,
    `skarnveld ${args.join(' ')} to end`,
  );
}


// A WebSocket through the program to 127.0.0.1:`port`, open; every message
// it gets is kept, and `bytes(n)` waits until n bytes have come.
async function openBridge(programPort, port) {
  const ws = new WebSocket(`ws://127.0.0.1:${programPort}/to/127.0.0.1:${port}`, ['binary']);
  const messages = [];
  let count = 0;
  let waiters = [];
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

describe('skarnveld under emulation', { concurrency: false }, () => {
  let temp;
  before(() => {
    temp = mkdtempSync(path.join(os.tmpdir(), 'skarnveld-emulated-'));
  });
  after(() => rmSync(temp, { recursive: true, force: true }));

  test('prints the banner and the start-up lines, answers /ping and applies the allow list', async () => {
    // The allow-list entry's LONG S folds to "s": it lets LocalHost
    // through and nothing else, which takes the UTF-8 text as bytes above
    // 0x7f (char is unsigned on ARM, signed on x86-64).
    const program = await startBridge(['-www', 'off', '-allow', 'localhoſt'], { ready: lastStartLine });
    try {
      await expectFoldedAllowListStart(program, program.stderr());
    } finally {
      await program.stop();
    }
  });

  test('ends with 0 after the help text and 2 after a bad option', async () => {
    const usage =
      `Usage of ${binaryPath()}:\n` +
      '  -allow string\n' +
      '    \tcomma-separated allowlist of destination hosts a client may reach (empty = any)\n' +
      '  -listen string\n' +
      '    \taddress the proxy binds (default "0.0.0.0")\n' +
      '  -port int\n' +
      '    \tpreferred port; if busy the proxy takes a free one and prints it (default 11496)\n' +
      '  -www string\n' +
      "    \tfolder to serve as the game page (empty = autodetect the wasm dist this binary ships inside; 'off' disables static serving)\n";
    const cases = [
      { args: ['-h'], code: 0, err: usage },
      { args: ['-port', 'eleven'], code: 2, err: 'invalid value "eleven" for flag -port: parse error\n' + usage },
    ];
    for (const { args, code, err } of cases) {
      const run = await runToEnd(args);
      assert.equal(run.code, code, args.join(' '));
      assert.equal(run.out.length, 0, args.join(' '));
      assert.equal(run.err.toString('utf8'), err, args.join(' '));
    }
  });

  test('bridges 1 MiB to an echo server, byte for byte both ways', async () => {
    const echo = await startEchoServer();
    const program = await startBridge(['-www', 'off']);
    try {
      const bridge = await openBridge(program.port, echo.port);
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
      await program.stop();
      await echo.close();
    }
  });

  test('delivers 65,536 and 65,537 bytes from the destination whole, in order, as binary messages', async () => {
    // Reads that fill the connection's room switch the bridge to long
    // reads, spliced through a pipe; one message per read of at most 64 KiB.
    const server = await startTcpServer(() => {});
    const program = await startBridge(['-www', 'off']);
    try {
      const bridge = await openBridge(program.port, server.port);
      const destination = await server.connection(0);
      const chunks = [];
      for (const size of [65_536, 65_537]) {
        const chunk = randomBytes(size);
        chunks.push(chunk);
        destination.socket.write(chunk);
        await bridge.bytes(Buffer.concat(chunks).length);
      }
      const all = Buffer.concat(chunks);
      const received = bridge.received();
      assert.equal(received.length, all.length, 'more arrived than was sent');
      assert.ok(received.equals(all), 'the bytes arrived changed or out of order');
      for (const [i, { data, isBinary }] of bridge.messages.entries()) {
        assert.ok(isBinary, `message ${i} is not binary`);
        assert.ok(data.length >= 1 && data.length <= 65_536, `message ${i} has ${data.length} bytes`);
      }
      bridge.ws.close(1000);
    } finally {
      await program.stop();
      await server.close();
    }
  });

  describe('the game page', { concurrency: false }, () => {
    let program;
    let root;
    const text = 'abcdefghijklmnopqrstuvwxyz\n';
    // Large enough that its parts go out by sendfile rather than being read.
    const large = randomBytes(300_000);
    before(async () => {
      root = path.join(temp, 'Ünï páge');
      mkdirSync(root);
      writeFileSync(path.join(root, 'index.html'), '<!doctype html><title>game</title>\n');
      writeFileSync(path.join(root, 'a.txt'), text);
      writeFileSync(path.join(root, 'large.bin'), large);
      program = await startBridge(['-www', root], { ready: lastStartLine });
    }, { timeout: 60_000 });
    after(async () => program?.stop());

    test('is found in the folder given on the command line', async () => {
      const port = program.port;
      assert.deepEqual(logMessages(program.stderr()), [
        `relay on :${port} · listen 127.0.0.1 · any host · reachable at: 127.0.0.1`,
        `serving the game page from ${root} — open http://127.0.0.1:${port}/ to play`,
        lastStartLine,
      ]);
      const page = await get(port, '/');
      assert.equal(page.status, 200);
      assert.equal(page.body.toString(), '<!doctype html><title>game</title>\n');
      assert.equal(page.headers['content-type'], 'text/html; charset=utf-8');
    });

    test('answers range requests with the part asked for', async () => {
      const cases = [
        { target: '/a.txt', range: 'bytes=2-5', whole: Buffer.from(text), first: 2, last: 5 },
        { target: '/large.bin', range: 'bytes=1000-250999', whole: large, first: 1000, last: 250_999 },
        { target: '/large.bin', range: 'bytes=-7', whole: large, first: large.length - 7, last: large.length - 1 },
      ];
      for (const { target, range, whole, first, last } of cases) {
        const part = await get(program.port, target, { Range: range });
        assert.equal(part.status, 206, `${target} ${range}`);
        assert.equal(part.headers['content-range'], `bytes ${first}-${last}/${whole.length}`, `${target} ${range}`);
        assert.ok(part.body.equals(whole.subarray(first, last + 1)), `${target} ${range}: the bytes differ`);
      }
      const all = await get(program.port, '/large.bin');
      assert.equal(all.status, 200);
      assert.ok(all.body.equals(large), 'the whole file differs');
    });
  });
});
