// skarnveld spoken to by an independent WebSocket client: bytes through the
// bridge to a TCP echo server and back, control frames, closing from either
// side. Every frame the program writes is parsed by that client, which fails
// the connection on anything it finds malformed.
//
//   SKARNVELD_BINARY=build/skarnveld node --test tests/interop/ws_interop.test.mjs

import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { after, before, describe, test } from 'node:test';
import WebSocket from 'ws';

import { delay, startBridge, startEchoServer, startTcpServer, unusedPort, withTimeout } from './harness.mjs';

let bridge;
let echo;

before(async () => {
  bridge = await startBridge(['-www', 'off']);
  echo = await startEchoServer();
}, { timeout: 30_000 });

after(async () => {
  await bridge?.stop();
  await echo?.close();
}, { timeout: 15_000 });

// One client connection through the bridge, with everything it saw kept for
// the assertions.
class Client {
  constructor(destinationPort, protocols = ['binary']) {
    const url = `ws://127.0.0.1:${bridge.port}/to/127.0.0.1:${destinationPort}`;
    this.ws = protocols === null ? new WebSocket(url) : new WebSocket(url, protocols);
    this.messages = [];
    this.errors = [];
    this.byteCount = 0;
    this.waiters = [];
    this.ws.on('upgrade', (response) => { this.upgradeHeaders = response.headers; });
    this.ws.on('message', (data, isBinary) => {
      this.messages.push({ data, isBinary });
      this.byteCount += data.length;
      this.wake();
    });
    this.ws.on('error', (err) => { this.errors.push(err); this.wake(); });
    this.closed = new Promise((resolve) =>
      this.ws.on('close', (code, reason) => { this.wake(); resolve({ code, reason: reason.toString() }); }));
    this.opened = new Promise((resolve, reject) => {
      this.ws.once('open', resolve);
      this.ws.once('close', () => reject(new Error(`closed before open: ${this.errors.join('; ')}`)));
    });
  }

  static async open(destinationPort, protocols) {
    const client = new Client(destinationPort, protocols);
    await withTimeout(client.opened, 5_000, 'the WebSocket to open');
    return client;
  }

  wake() {
    for (const waiter of this.waiters.splice(0)) waiter();
  }

  // Resolves once at least `count` bytes have come back.
  bytes(count, ms = 10_000) {
    const reached = new Promise((resolve, reject) => {
      const check = () => {
        if (this.byteCount >= count) resolve();
        else if (this.ws.readyState === WebSocket.CLOSED)
          reject(new Error(`closed after ${this.byteCount} of ${count} bytes; errors: ${this.errors.join('; ') || 'none'}`));
        else this.waiters.push(check);
      };
      check();
    });
    return withTimeout(reached, ms, `${count} bytes back (have ${this.byteCount})`);
  }

  received() {
    return Buffer.concat(this.messages.map((m) => m.data));
  }

  send(data, options = {}) {
    return new Promise((resolve, reject) => this.ws.send(data, options, (err) => (err ? reject(err) : resolve())));
  }

  async closeAndWait(code, reason) {
    if (code === undefined) this.ws.close();
    else this.ws.close(code, reason);
    return withTimeout(this.closed, 5_000, 'the close handshake');
  }

  // The client never saw a frame it could not parse or a failed connection.
  assertNoErrors() {
    assert.deepEqual(this.errors.map(String), []);
  }
}

// A text of exactly `size` UTF-8 bytes with characters of every encoded width.
function utf8Text(size) {
  const pieces = ['a', 'é', '€', '😀'];
  let text = '';
  let bytes = 0;
  for (let i = 0; bytes + 4 <= size; i++) {
    const piece = pieces[i % pieces.length];
    text += piece;
    bytes += Buffer.byteLength(piece);
  }
  return text + 'z'.repeat(size - bytes);
}

describe('through the bridge to an echo server', () => {
  test('subprotocol "binary" is chosen whenever it is offered', { timeout: 15_000 }, async () => {
    const cases = [
      { offered: ['binary'], chosen: 'binary' },
      { offered: ['chat', 'binary'], chosen: 'binary' },
      { offered: ['binary', 'chat'], chosen: 'binary' },
      { offered: null, chosen: undefined },
    ];
    for (const { offered, chosen } of cases) {
      const client = await Client.open(echo.port, offered);
      assert.equal(client.upgradeHeaders['sec-websocket-protocol'], chosen, `offered ${offered}`);
      assert.equal(client.ws.protocol, chosen ?? '');
      // The connection is a working bridge either way.
      await client.send('ok');
      await client.bytes(2);
      assert.equal(client.received().toString(), 'ok');
      await client.closeAndWait(1000);
      client.assertNoErrors();
    }
  });

  test('messages of every size come back byte-exact', { timeout: 60_000 }, async () => {
    const sizes = [0, 1, 125, 126, 65535, 65536, 70000, 3 * 1024 * 1024];
    const kinds = [
      { kind: 'binary', make: (size) => randomBytes(size) },
      { kind: 'text', make: utf8Text },
    ];
    // A one-byte message after each payload: an empty payload writes nothing,
    // so the marker is all that may come back.
    const marker = Buffer.from([0x2a]);
    for (const { kind, make } of kinds) {
      for (const size of sizes) {
        const what = `${kind} message of ${size} bytes`;
        const payload = make(size);
        const payloadBytes = Buffer.from(payload);
        assert.equal(payloadBytes.length, size);
        const expected = Buffer.concat([payloadBytes, marker]);

        const before = echo.connections.length;
        const client = await Client.open(echo.port);
        await client.send(payload, { binary: kind === 'binary' });
        await client.send(marker);
        await client.bytes(expected.length);
        const destination = await echo.connection(before);
        await client.closeAndWait(1000);

        const back = client.received();
        assert.equal(back.length, expected.length, what);
        assert.ok(back.equals(expected), `${what}: bytes differ`);
        assert.ok(client.messages.every((m) => m.isBinary), `${what}: the bridge sends binary messages only`);
        assert.equal(destination.received, expected.length, `${what}: bytes at the destination`);
        client.assertNoErrors();
      }
    }
  });

  test('many messages in a burst arrive in order', { timeout: 20_000 }, async () => {
    const client = await Client.open(echo.port);
    const sent = [];
    for (let i = 0; i < 300; i++) {
      const size = (i * 397) % 3000;
      if (i % 2) {
        const text = utf8Text(size);
        sent.push(Buffer.from(text));
        client.ws.send(text);
      } else {
        const bytes = Buffer.alloc(size, i & 0xff);
        sent.push(bytes);
        client.ws.send(bytes);
      }
    }
    const expected = Buffer.concat(sent);
    await client.bytes(expected.length);
    await client.closeAndWait(1000);
    assert.ok(client.received().equals(expected), 'bytes differ or are out of order');
    client.assertNoErrors();
  });

  test('a fragmented message reaches the destination in 64 KiB pieces, its rest only when whole', { timeout: 20_000 }, async () => {
    const euro = Buffer.from('€');  // e2 82 ac, split between fragments below
    const cases = [
      { what: 'binary in three', binary: true, pieces: [randomBytes(1000), randomBytes(1000), randomBytes(1000)] },
      { what: 'binary with an empty middle piece', binary: true, pieces: [randomBytes(70000), Buffer.alloc(0), randomBytes(65536)] },
      { what: 'text with a character split across pieces', binary: false,
        pieces: [Buffer.concat([Buffer.from('price: '), euro.subarray(0, 2)]), Buffer.concat([euro.subarray(2), Buffer.from('5')])] },
    ];
    for (const { what, binary, pieces } of cases) {
      const before = echo.connections.length;
      const client = await Client.open(echo.port);
      const destination = await echo.connection(before);
      for (const piece of pieces.slice(0, -1)) await client.send(piece, { binary, fin: false });

      await delay(200);
      // Whole 64 KiB pieces of a longer message go on as they come; what is
      // short of a piece waits for the message's end.
      const sent = pieces.slice(0, -1).reduce((sum, piece) => sum + piece.length, 0);
      assert.equal(destination.received, Math.floor(sent / 65536) * 65536,
                   `${what}: not the whole pieces of an unfinished message`);
      // A ping between fragments is answered while the message is still open.
      const pong = new Promise((resolve) => client.ws.once('pong', resolve));
      client.ws.ping(Buffer.from('mid'));
      assert.equal((await withTimeout(pong, 3_000, 'pong between fragments')).toString(), 'mid', what);

      await client.send(pieces.at(-1), { binary, fin: true });
      const whole = Buffer.concat(pieces);
      await client.bytes(whole.length);
      await client.closeAndWait(1000);
      assert.ok(client.received().equals(whole), `${what}: bytes differ`);
      assert.equal(destination.received, whole.length, what);
      client.assertNoErrors();
    }
  });

  test('a ping is answered with a pong carrying the same payload', { timeout: 15_000 }, async () => {
    const client = await Client.open(echo.port);
    for (const payload of [Buffer.alloc(0), Buffer.from('hello'), randomBytes(125)]) {
      const pong = new Promise((resolve) => client.ws.once('pong', resolve));
      client.ws.ping(payload);
      const answer = await withTimeout(pong, 3_000, `pong for ${payload.length} bytes`);
      assert.ok(answer.equals(payload), `pong payload for a ${payload.length}-byte ping`);
    }
    // Control frames do not reach the destination.
    await client.send('after');
    await client.bytes(5);
    assert.equal(client.received().toString(), 'after');
    await client.closeAndWait(1000);
    client.assertNoErrors();
  });

  test('the close code the client sends comes back, and the destination is let go', { timeout: 20_000 }, async () => {
    const cases = [
      { code: 1000, reason: 'done', expected: 1000 },
      { code: 1001, reason: '', expected: 1001 },
      { code: 3000, reason: 'r'.repeat(123), expected: 3000 },
      { code: 4999, reason: 'ünïcode', expected: 4999 },
      // A close frame without a body is answered without one.
      { code: undefined, reason: undefined, expected: 1005 },
    ];
    for (const { code, reason, expected } of cases) {
      const before = echo.connections.length;
      const client = await Client.open(echo.port);
      const destination = await echo.connection(before);
      const { code: seen } = await client.closeAndWait(code, reason);
      assert.equal(seen, expected, `close ${code} "${reason}"`);
      await withTimeout(destination.closed, 3_000, 'the destination connection to close');
      client.assertNoErrors();
    }
  });
});

describe('when the destination goes away', () => {
  const cases = [
    { what: 'it sends and then ends', hello: 'bye', act: (socket) => socket.end('bye') },
    { what: 'it resets the connection', hello: '', act: (socket) => socket.resetAndDestroy() },
    { what: 'it is not listening', hello: '', act: null },
  ];
  for (const { what, hello, act } of cases) {
    test(`${what}: the client sees 1006 after every byte sent before`, { timeout: 15_000 }, async () => {
      const server = act ? await startTcpServer(act) : null;
      try {
        const port = server ? server.port : await unusedPort();
        const client = new Client(port);
        const { code } = await withTimeout(client.closed, 10_000, 'the bridge to close the WebSocket');
        assert.equal(code, 1006);
        assert.equal(client.received().toString(), hello);
        // An abnormal closure has no close frame, which ws reports itself;
        // anything else it complains about is a malformed frame.
        assert.deepEqual(client.errors.map(String), []);
      } finally {
        await server?.close();
      }
    });
  }

  test('the bridge goes on serving', { timeout: 10_000 }, async () => {
    assert.ok(bridge.running(), bridge.stderr());
    const client = await Client.open(echo.port);
    await client.send('still here');
    await client.bytes(10);
    assert.equal(client.received().toString(), 'still here');
    await client.closeAndWait(1000);
  });
});
