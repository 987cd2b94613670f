// The Windows build, skarnveld.exe, run under Wine and driven from Linux over
// loopback: what it prints (byte for byte, as UTF-8, since its output goes
// to pipes and files here, never to a console), how it ends on bad options,
// the bridge, and the game page with what is Windows's own about it:
// device names, names Windows shortens, the registry's file types, and a
// page folder whose name is not ASCII.
//
//   SKARNVELD_BINARY=build-windows/skarnveld.exe SKARNVELD_LAUNCHER=/usr/lib/wine/wine64 \
//   WINEPREFIX=... node --test tests/interop/windows_exe.test.mjs
//
// CTest in the Windows build folder sets all of that.

import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { closeSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  banner, expectEchoedMebibyte, expectFoldedAllowListStart, expectGamePageServed, expectHelpAndBadOptionExits,
  expectRangeParts, get, lastStartLine, logMessages, programCommand, withTimeout, writeGameFolder,
} from './harness.mjs';


// A Linux path as the program sees it under Wine: on drive Z:, with
// backslashes, as a Windows user would type it.
const windowsPath = (linuxPath) => 'Z:' + linuxPath.replaceAll('/', '\\');


const children = new Set();
process.on('exit', () => {
  for (const child of children) child.kill('SIGKILL');
});

// Starts the program and waits until it names its port; standard output
// and standard error are kept as bytes.
async function startProgram(args) {
  const [command, words] = programCommand(args);
  const child = spawn(command, words, { stdio: ['ignore', 'pipe', 'pipe'] });
  children.add(child);
  const out = [];
  const err = [];
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  exited.then(() => children.delete(child));
  child.stdout.on('data', (chunk) => out.push(chunk));
  const port = await withTimeout(
    new Promise((resolve, reject) => {
      child.stderr.on('data', (chunk) => {
        err.push(chunk);
        const text = Buffer.concat(err).toString('utf8');
        const found = /relay on :(\d+) ·/.exec(text);
        if (found && text.includes(lastStartLine)) resolve(Number(found[1]));
      });
      child.once('error', reject);
      exited.then((code) => reject(new Error(`ended with ${code} before it listened:\n${Buffer.concat(err)}`)));
    }),
    30_000,
    'skarnveld.exe to start',
  ).catch((error) => {
    child.kill('SIGKILL');
    throw error;
  });
  return {
    port,
    stdout: () => Buffer.concat(out),
    stderr: () => Buffer.concat(err),
    async stop() {
      if (child.exitCode !== null) return;
      child.kill('SIGTERM');
      await withTimeout(exited, 10_000, 'skarnveld.exe to end').catch(() => child.kill('SIGKILL'));
    },
  };
}

// Runs the program to its end with standard output and standard error
// redirected to files; their bytes and the exit status.
async function runToEnd(args) {
  const folder = mkdtempSync(path.join(os.tmpdir(), 'skarnveld-win-run-'));
  const outFile = openSync(path.join(folder, 'out'), 'w');
  const errFile = openSync(path.join(folder, 'err'), 'w');
  try {
    const [command, words] = programCommand(args);
    const child = spawn(command, words, { stdio: ['ignore', outFile, errFile] });
    children.add(child);
    const code = await withTimeout(
      new Promise((resolve, reject) => {
        child.once('exit', resolve);
        child.once('error', reject);
      }),
      30_000,
      `skarnveld.exe ${args.join(' ')} to end`,
    ).finally(() => children.delete(child));
    return {
      code,
      out: readFileSync(path.join(folder, 'out')),
      err: readFileSync(path.join(folder, 'err')),
    };
  } finally {
    closeSync(outFile);
    closeSync(errFile);
    rmSync(folder, { recursive: true, force: true });
  }
}


// Wine's own command line tool, in the same prefix as the program.
function wine(args) {
  return withTimeout(
    new Promise((resolve, reject) =>
      execFile(process.env.SKARNVELD_LAUNCHER, args, (error, stdout, stderr) =>
        error ? reject(new Error(`${args.join(' ')}: ${error.message}\n${stderr}`)) : resolve(stdout))),
    60_000,
    `wine ${args.join(' ')}`,
  );
}

describe('skarnveld.exe', { concurrency: false }, () => {
  let temp;
  before(() => {
    temp = mkdtempSync(path.join(os.tmpdir(), 'skarnveld-win-'));
  });
  after(() => rmSync(temp, { recursive: true, force: true }));

  test('prints the banner and the start-up lines as UTF-8 and answers /ping', async () => {
    // The allow-list entry's LONG S is not in any ANSI code page's
    // ASCII part: it must arrive as UTF-8 to be shown and matched.
    const program = await startProgram(['-listen', '127.0.0.1', '-port', '0', '-www', 'off', '-allow', 'localhoſt']);
    try {
      await expectFoldedAllowListStart(program, program.stderr().toString('utf8'));
    } finally {
      await program.stop();
    }
  });

  test('hands its text to a console as characters', async () => {
    // On a terminal Wine gives the program a console, which turns what the
    // program writes into the terminal's UTF-8: characters written as such
    // arrive intact, UTF-8 bytes written as bytes would arrive as the
    // console code page's letters. (A real Windows console draws the
    // characters itself; that much is Windows's own.)
    const [command, words] = programCommand(['-listen', '127.0.0.1', '-port', '0', '-www', 'off']);
    const quote = (word) => `'${word.replaceAll("'", "'\\''")}'`;
    // Wide enough that the console wraps no line.
    const shell = `stty cols 400; ${[command, ...words].map(quote).join(' ')}`;
    const child = spawn('script', ['-qec', shell, '/dev/null'], {
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, LANG: 'C.UTF-8' },
    });
    children.add(child);
    const seen = [];
    const exited = new Promise((resolve) => child.once('exit', resolve));
    try {
      await withTimeout(new Promise((resolve, reject) => {
        child.stdout.on('data', (chunk) => {
          seen.push(chunk);
          if (Buffer.concat(seen).toString('utf8').includes(lastStartLine)) resolve();
        });
        exited.then(() => reject(new Error(`ended early:\n${Buffer.concat(seen)}`)));
      }), 30_000, 'the start-up lines on the terminal');
      // Without the terminal's control sequences and carriage returns.
      const shown = Buffer.concat(seen).toString('utf8').replace(/\x1b\[[0-9;?]*[A-Za-z]/g, '').replaceAll('\r', '');
      assert.ok(shown.startsWith(banner), `banner as shown:\n${shown}`);
      assert.match(shown, /\d{2}:\d{2}:\d{2} relay on :\d+ · listen 127\.0\.0\.1 · any host · reachable at: 127\.0\.0\.1\n/);
    } finally {
      child.kill('SIGTERM');
      await withTimeout(exited, 10_000, 'the terminal to end').catch(() => child.kill('SIGKILL'));
      children.delete(child);
    }
  });

  test('falls back to a free port when the preferred one is busy', async () => {
    const held = net.createServer();
    await new Promise((resolve) => held.listen(0, '127.0.0.1', resolve));
    const busy = held.address().port;
    try {
      const program = await startProgram(['-listen', '127.0.0.1', '-port', String(busy), '-www', 'off']);
      try {
        const port = program.port;
        assert.notEqual(port, busy);
        assert.deepEqual(logMessages(program.stderr().toString('utf8')), [
          `relay on :${port} · listen 127.0.0.1 · any host · reachable at: 127.0.0.1`,
          `>>> PORT :${busy} WAS BUSY — using :${port} instead. Enter <host>:${port} in the page. <<<`,
          lastStartLine,
        ]);
        assert.equal((await get(port, '/ping')).status, 200);
      } finally {
        await program.stop();
      }
    } finally {
      await new Promise((resolve) => held.close(resolve));
    }
  });

  test('ends with 0 after the help text, 2 after a bad option, 1 after a fatal start-up error', async () => {
    // The program's name is as Wine hands it over.
    await expectHelpAndBadOptionExits(runToEnd, /^Usage of [^\n]*skarnveld\.exe:\n/);

    // A folder without index.html, named in Cyrillic: the fatal line shows
    // it quoted, each backslash doubled, the letters as UTF-8 bytes.
    const noPage = path.join(temp, 'Игра');
    mkdirSync(noPage);
    const fatal = await runToEnd(['-listen', '127.0.0.1', '-port', '0', '-www', windowsPath(noPage)]);
    assert.equal(fatal.code, 1);
    assert.equal(fatal.out.length, 0, 'no banner before a fatal start-up error');
    const quoted = windowsPath(noPage).replaceAll('\\', '\\\\');
    assert.deepEqual(logMessages(fatal.err.toString('utf8')), [`skarnveld: -www "${quoted}" has no index.html`]);
    assert.ok(fatal.err.includes(Buffer.from('Игра', 'utf8')));
  });

  test('bridges 1 MiB to a Linux echo server, byte for byte both ways', async () => {
    const program = await startProgram(['-listen', '127.0.0.1', '-port', '0', '-www', 'off']);
    try {
      await expectEchoedMebibyte(program.port);
    } finally {
      await program.stop();
    }
  });

  describe('the game page', { concurrency: false }, () => {
    let program;
    let root;
    before(async () => {
      // File types as the registry gives them; the program reads them when
      // it starts.
      await wine(['reg', 'add', 'HKCR\\.zzq', '/v', 'Content Type', '/d', 'application/x-skarnveld-test', '/f']);
      await wine(['reg', 'add', 'HKCR\\.zzt', '/v', 'Content Type', '/d', 'text/x-skarnveld-test', '/f']);
      root = writeGameFolder(temp, { 'data.zzq': 'q', 'notes.zzt': 't' });
      program = await startProgram(['-listen', '127.0.0.1', '-port', '0', '-www', windowsPath(root)]);
    }, { timeout: 120_000 });
    after(async () => program?.stop());

    test('is found in a folder with a non-ASCII name given on the command line', async () => {
      await expectGamePageServed(program.port, program.stderr().toString('utf8'), windowsPath(root));
    });

    test('answers a range request with the part asked for', async () => {
      await expectRangeParts(program.port);
    });

    test('serves the registry\'s file types', async () => {
      for (const [target, type] of [
        ['/data.zzq', 'application/x-skarnveld-test'],
        ['/notes.zzt', 'text/x-skarnveld-test; charset=utf-8'],
      ]) {
        const reply = await get(program.port, target);
        assert.equal(reply.status, 200, target);
        assert.equal(reply.headers['content-type'], type, target);
      }
    });

    test('refuses names Windows would read as a device or as another file, and says what is missing', async () => {
      for (const [target, status] of [
        ['/CON', 500],
        ['/nul.txt', 500],
        ['/COM1', 500],
        ['/lpt3.html', 500],
        ['/a.txt.', 500],
        ['/a.txt%20', 500],
        ['/missing.txt', 404],
        ['/a.txt/more', 404],
      ]) {
        const reply = await get(program.port, target);
        assert.equal(reply.status, status, target);
      }
    });
  });
});
