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
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  binaryPath, expectEchoedMebibyte, expectFoldedAllowListStart, expectGamePageServed, expectHelpAndBadOptionExits,
  expectRangeParts, get, lastStartLine, openBridge, programCommand, startBridge, startTcpServer, withTimeout,
  writeGameFolder,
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
    await expectHelpAndBadOptionExits(runToEnd, `Usage of ${binaryPath()}:\n`);
  });

  test('bridges 1 MiB to an echo server, byte for byte both ways', async () => {
    const program = await startBridge(['-www', 'off']);
    try {
      await expectEchoedMebibyte(program.port);
    } finally {
      await program.stop();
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
    // Large enough that its parts go out by sendfile rather than being read.
    const large = randomBytes(300_000);
    before(async () => {
      root = writeGameFolder(temp, { 'large.bin': large });
      program = await startBridge(['-www', root], { ready: lastStartLine });
    }, { timeout: 60_000 });
    after(async () => program?.stop());

    test('is found in the folder given on the command line', async () => {
      await expectGamePageServed(program.port, program.stderr(), root);
    });

    test('answers range requests with the part asked for', async () => {
      await expectRangeParts(program.port, [
        { target: '/large.bin', range: 'bytes=1000-250999', whole: large, first: 1000, last: 250_999 },
        { target: '/large.bin', range: 'bytes=-7', whole: large, first: large.length - 7, last: large.length - 1 },
      ]);
      const all = await get(program.port, '/large.bin');
      assert.equal(all.status, 200);
      assert.ok(all.body.equals(large), 'the whole file differs');
    });
  });
});
