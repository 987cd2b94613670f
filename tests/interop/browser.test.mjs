// The example page in a real browser, loaded from skarnveld's own static
// serving: a person connects, sends text and hex and closes, and the test
// checks what the page shows.
//
//   SKARNVELD_BINARY=build/skarnveld node --test tests/interop/browser.test.mjs

import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import WebSocket from 'ws';

import { repoRoot, startBridge, startEchoServer, startTcpServer, unusedPort, withTimeout } from './harness.mjs';

const chromiumPath = process.env.SKARNVELD_CHROMIUM || '/usr/bin/chromium';
// Headless, and nothing that reaches beyond this machine.
const chromiumFlags = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
];

let bridge;
let echo;
let context;
let userDataDir;

before(async () => {
  if (!existsSync(chromiumPath)) throw new Error(`no browser at ${chromiumPath}; install Debian's chromium (make deps)`);
  bridge = await startBridge(['-www', path.join(repoRoot, 'examples', 'bridge-check')]);
  echo = await startEchoServer();
  userDataDir = await mkdtemp(path.join(os.tmpdir(), 'skarnveld-chromium-'));
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumPath,
    headless: true,
    args: chromiumFlags,
    timeout: 15_000,
  });
  context.setDefaultTimeout(5_000);
}, { timeout: 30_000 });

after(async () => {
  await context?.close().catch(() => {});
  await bridge?.stop();
  await echo?.close();
  if (userDataDir) await rm(userDataDir, { recursive: true, force: true });
}, { timeout: 15_000 });

const hexOf = (bytes) => Buffer.from(bytes).toString('hex').replace(/(..)(?!$)/g, '$1 ');
const squeeze = (text) => text.replace(/\s+/g, ' ').trim();

// Opens the page as served by skarnveld; page errors are collected for the
// end of each test.
async function openPage(port = bridge.port) {
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('console', (msg) => { if (msg.type() === 'error') problems.push(`console: ${msg.text()}`); });
  const response = await page.goto(`http://127.0.0.1:${port}/`, { timeout: 10_000 });
  assert.equal(response.status(), 200, 'the page is served by skarnveld');
  return { page, problems };
}

const textOf = (page, id) => page.locator(`#${id}`).textContent();

async function waitForText(page, id, expected, what) {
  await page.waitForFunction(
    ([element, text]) => document.getElementById(element)?.textContent === text,
    [id, String(expected)],
    { timeout: 5_000 },
  ).catch(async () => {
    throw new Error(`${what}: #${id} shows "${await textOf(page, id)}", expected "${expected}"`);
  });
}

// What the page shows of everything received, as text and as hex.
async function receivedShown(page) {
  const texts = await page.locator('#log li.in pre.text').allTextContents();
  const hexes = await page.locator('#log li.in pre.hex').allTextContents();
  return { text: texts.join(''), hex: squeeze(hexes.join(' ')) };
}

async function connect(page, destinationPort) {
  await page.getByLabel('Destination', { exact: true }).fill(`127.0.0.1:${destinationPort}`);
  await page.getByRole('button', { name: 'Connect', exact: true }).click();
}

test('text and hex go through the bridge and back, and the page shows them', { timeout: 30_000 }, async () => {
  const { page, problems } = await openPage();
  assert.equal(await page.getByLabel('Bridge address', { exact: true }).inputValue(), `127.0.0.1:${bridge.port}`,
    'the bridge address defaults to where the page came from');

  await connect(page, echo.port);
  await waitForText(page, 'state', 'open', 'after Connect');
  assert.match(await textOf(page, 'url-info'), /subprotocol: binary/);

  const text = 'héllo, bridge ✓';
  const textBytes = Buffer.from(text);
  await page.getByLabel('Message', { exact: true }).fill(text);
  await page.getByRole('button', { name: 'Send' }).click();
  await waitForText(page, 'received-bytes', textBytes.length, 'text echoed');
  assert.equal(await textOf(page, 'sent-bytes'), String(textBytes.length));
  assert.equal(await textOf(page, 'sent-messages'), '1');
  let shown = await receivedShown(page);
  assert.equal(shown.text, text);
  assert.equal(shown.hex, hexOf(textBytes));

  // Bytes that are no text: a zero byte, 0xff, a control character.
  await page.getByLabel('Hex (binary message)').check();
  await page.getByLabel('Message', { exact: true }).fill('00 ff 0x10, 41');
  await page.getByRole('button', { name: 'Send' }).click();
  const all = Buffer.concat([textBytes, Buffer.from([0x00, 0xff, 0x10, 0x41])]);
  await waitForText(page, 'received-bytes', all.length, 'hex echoed');
  assert.equal(await textOf(page, 'sent-bytes'), String(all.length));
  assert.equal(await textOf(page, 'sent-messages'), '2');
  shown = await receivedShown(page);
  assert.equal(shown.hex, hexOf(all));

  // Malformed hex is refused by the page and sends nothing.
  await page.getByLabel('Message', { exact: true }).fill('abc');
  await page.getByRole('button', { name: 'Send' }).click();
  assert.match(await textOf(page, 'send-error'), /even number of digits/);
  assert.equal(await textOf(page, 'sent-messages'), '2');

  await page.getByRole('button', { name: 'Disconnect' }).click();
  await waitForText(page, 'state', 'closed', 'after Disconnect');
  assert.match(await textOf(page, 'close-info'), /code 1000 \(normal closure\)/);
  assert.equal(await textOf(page, 'received-bytes'), String(all.length), 'nothing more arrived');
  assert.deepEqual(problems, []);
  await page.close();
});

test('the page shows what came before the destination hung up, and code 1006', { timeout: 20_000 }, async () => {
  const farewell = await startTcpServer((socket) => socket.end('bye\n'));
  try {
    const { page, problems } = await openPage();
    await connect(page, farewell.port);
    await page.waitForFunction(() => document.getElementById('close-info').textContent !== '', null, { timeout: 5_000 });
    assert.equal(await textOf(page, 'state'), 'closed');
    assert.equal(await textOf(page, 'received-bytes'), '4');
    assert.equal((await receivedShown(page)).hex, '62 79 65 0a');
    assert.match(await textOf(page, 'close-info'), /code 1006 \(abnormal closure/);
    // The browser reports the abnormal closure on its console; the page
    // itself raised nothing.
    assert.deepEqual(problems.filter((p) => p.startsWith('page error')), []);
    await page.close();
  } finally {
    await farewell.close();
  }
});

// The status the bridge answers an upgrade for /to/<text> with, the text
// escaped twice: the bridge decodes the path twice, so it sees the text
// exactly as typed.
async function bridgeStatusFor(port, text) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/to/${encodeURIComponent(encodeURIComponent(text))}`);
  const status = await withTimeout(new Promise((resolve, reject) => {
    ws.once('upgrade', (response) => resolve(response.statusCode));
    ws.once('unexpected-response', (request, response) => resolve(response.statusCode));
    ws.once('error', reject);
  }), 10_000, `the bridge's answer for ${text}`);
  ws.terminate();
  return status;
}

test('the page refuses a destination exactly when the bridge would, and says why a bridge ended', { timeout: 60_000 }, async () => {
  // Allowing 127.0.0.1 alone, the bridge answers every other valid host
  // with 403 and looks no name up.
  const guarded = await startBridge(['-www', path.join(repoRoot, 'examples', 'bridge-check'), '-allow', '127.0.0.1']);
  try {
    const { page, problems } = await openPage(guarded.port);
    const destination = page.getByLabel('Destination', { exact: true });
    const connectButton = page.getByRole('button', { name: 'Connect', exact: true });
    // [typed, whether the bridge takes it as a destination]
    const cases = [
      ['GameHost:03000', true], ['gamehost:+3000', true], ['10.0.0.5:65535', true], ['a.-b..c:1', true],
      [`${'a'.repeat(253)}:80`, true],
      ['game_host:3000', false], ['[::1]:80', false], ['::1:80', false], ['a:b:80', false], ['game host:80', false],
      ['héllo:80', false], [`${'a'.repeat(254)}:80`, false], ['gamehost', false], [':80', false], ['gamehost:', false],
      ['gamehost:0', false], ['gamehost:65536', false], ['gamehost:-1', false], ['gamehost:99999999999', false],
      ['gamehost:3000/x', false],
    ];
    for (const [typed, valid] of cases) {
      const status = await bridgeStatusFor(guarded.port, typed);
      assert.equal(status !== 400, valid, `the bridge answers ${typed} with ${status}`);

      await destination.fill(typed);
      await connectButton.click();
      const error = await textOf(page, 'connect-error');
      if (!valid) {
        assert.match(error, /the bridge would refuse it \(400\)/, `the page's answer for ${typed}`);
        assert.equal(await textOf(page, 'state'), 'closed', `the page did not connect for ${typed}`);
        continue;
      }
      assert.equal(error, '', `the page accepts ${typed}`);
      // The bridge refuses it with 403: the WebSocket never opens.
      await waitForText(page, 'state', 'closed', `after the bridge refused ${typed}`);
      assert.match(await textOf(page, 'close-info'), /code 1006 .*never opened.*403.*refused disallowed host/,
        `the page's explanation of the refusal of ${typed}`);
    }
    assert.equal(await textOf(page, 'url-info'), `ws://127.0.0.1:${guarded.port}/to/${'a'.repeat(253)}:80`);
    await destination.fill('GameHost:03000');
    await connectButton.click();
    await waitForText(page, 'state', 'closed', 'after the bridge refused GameHost:03000 again');
    assert.equal(await textOf(page, 'url-info'), `ws://127.0.0.1:${guarded.port}/to/GameHost:3000`,
      'the page sends the port as a plain number');
    assert.match(guarded.stderr(), /refused disallowed host "GameHost" \(see -allow\)\n/);
    assert.ok(!/-> /.test(guarded.stderr()), 'the bridge dialled nothing');

    // An allowed destination where nothing listens: the WebSocket opens,
    // then the dial fails.
    const closedPort = await unusedPort();
    await destination.fill(`127.0.0.1:${closedPort}`);
    await connectButton.click();
    await waitForText(page, 'state', 'closed', 'after the dial failed');
    assert.match(await textOf(page, 'close-info'), /code 1006 .*could not connect to the destination.*FAILED/);
    assert.ok((await page.locator('#log li.event').allTextContents()).some((text) => text.startsWith('open')),
      'the page saw the WebSocket open before it ended');
    assert.match(guarded.stderr(), new RegExp(`-> 127\\.0\\.0\\.1:${closedPort} FAILED: `));
    assert.deepEqual(problems.filter((p) => p.startsWith('page error')), []);
    await page.close();
  } finally {
    await guarded.stop();
  }
});
