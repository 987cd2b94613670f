// skarnveld behind nginx as docs/deploy.md sets it up, with the site file
// docs/deploy/nginx-skarnveld.conf included as it is: TLS in front (https://
// page and /ping, wss:// bridges) and two instances behind one upstream.
// Each instance runs in a network namespace of its own, standing for a
// machine, joined to this one by a veth pair; where namespaces cannot be
// made (not root, no `ip`), both run on loopback ports instead, and the
// output says so. The echo servers the bridges dial run here, in the test's
// namespace, as a game server elsewhere on the network would.
//
//   SKARNVELD_BINARY=build/skarnveld node --test tests/interop/deploy_nginx.test.mjs
//
// SKARNVELD_NGINX and SKARNVELD_OPENSSL name other nginx and openssl
// programs than /usr/sbin/nginx and openssl.

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import WebSocket from 'ws';

import { repoRoot, startBridge, startTcpServer, unusedPort, withTimeout } from './harness.mjs';

const siteFile = path.join(repoRoot, 'docs', 'deploy', 'nginx-skarnveld.conf');
const pageDir = path.join(repoRoot, 'examples', 'bridge-check');
const nginxBinary = process.env.SKARNVELD_NGINX || '/usr/sbin/nginx';
const opensslBinary = process.env.SKARNVELD_OPENSSL || 'openssl';

// Runs a command to its end, at most 10 s; throws with its error output.
function run(command, args) {
  return execFileSync(command, args, { timeout: 10_000, stdio: ['ignore', 'pipe', 'pipe'], encoding: 'utf8' });
}

// ---------------------------------------------------------------------------
// Two machines: network namespaces with a veth pair each, or loopback.

const namespacePrefix = 'skvdeploy-';
const namespaceName = (pid, letter) => `${namespacePrefix}${pid}-${letter}`;
const madeNamespaces = [];

function deleteNamespace(name) {
  try { run('ip', ['netns', 'del', name]); } catch { /* already gone */ }
}

// Deleting a namespace also deletes its end of the veth pair, and with it
// the end in this namespace.
function deleteMadeNamespaces() {
  for (const name of madeNamespaces.splice(0)) deleteNamespace(name);
}
process.on('exit', deleteMadeNamespaces);
// Interrupted, the process still ends through 'exit', so that the handlers
// above and the harness's (which kill every child) run.
for (const signal of ['SIGINT', 'SIGTERM']) process.once(signal, () => process.exit(128 + os.constants.signals[signal]));

// Namespaces left behind by a run of this test that was killed outright.
function deleteStaleNamespaces() {
  let listed = '';
  try { listed = run('ip', ['netns', 'list']); } catch { return; }
  for (const line of listed.split('\n').slice(0, 1000)) {
    const found = new RegExp(`^(${namespacePrefix}(\\d+)-[ab])\\b`).exec(line);
    if (!found) continue;
    let alive = true;
    try { process.kill(Number(found[2]), 0); } catch (err) { alive = err.code !== 'ESRCH'; }
    if (!alive) deleteNamespace(found[1]);
  }
}

// A /30 in 10.213.x.0/24 for each machine, x chosen so that nothing on this
// machine uses the /24 yet: .1 here, .2 in machine a; .5 here, .6 in machine b.
function freeSubnet() {
  const inUse = run('ip', ['-4', '-o', 'addr', 'show']) + run('ip', ['-4', 'route', 'show', 'table', 'all']);
  for (let tries = 0; tries < 50; tries += 1) {
    const third = Math.floor(Math.random() * 256);
    if (!inUse.includes(`10.213.${third}.`)) return `10.213.${third}`;
  }
  throw new Error('no free 10.213.x.0/24 after 50 tries');
}

function makeNamespaceMachines() {
  deleteStaleNamespaces();
  const subnet = freeSubnet();
  const machines = [];
  for (const [index, letter] of ['a', 'b'].entries()) {
    const name = namespaceName(process.pid, letter);
    const outside = `skv${process.pid}${letter}`;  // at most 15 bytes, as link names must be
    const inside = `${outside}i`.slice(-15);
    const here = `${subnet}.${index * 4 + 1}`;
    const there = `${subnet}.${index * 4 + 2}`;
    run('ip', ['netns', 'add', name]);
    madeNamespaces.push(name);
    run('ip', ['link', 'add', outside, 'type', 'veth', 'peer', 'name', inside, 'netns', name]);
    run('ip', ['addr', 'add', `${here}/30`, 'dev', outside]);
    run('ip', ['link', 'set', outside, 'up']);
    run('ip', ['-n', name, 'link', 'set', 'lo', 'up']);
    run('ip', ['-n', name, 'addr', 'add', `${there}/30`, 'dev', inside]);
    run('ip', ['-n', name, 'link', 'set', inside, 'up']);
    // Back to every address of this namespace (the echo servers') through the veth.
    run('ip', ['-n', name, 'route', 'add', 'default', 'via', here]);
    machines.push({ name: letter, listen: there, prefix: ['ip', 'netns', 'exec', name] });
  }
  // The echo servers listen on this side of machine a's pair; machine b
  // reaches that address over its own pair and this namespace.
  return { mode: 'namespaces', machines, echoHost: `${subnet}.1` };
}

function makeMachines() {
  try {
    return makeNamespaceMachines();
  } catch (err) {
    deleteMadeNamespaces();
    const reason = (err.stderr || err.message || String(err)).trim().split('\n')[0];
    console.log(`# network namespaces cannot be made here (${reason}):`
      + ' both instances run on loopback ports of this machine instead');
    return {
      mode: 'loopback',
      machines: [{ name: 'a', listen: '127.0.0.1', prefix: [] }, { name: 'b', listen: '127.0.0.1', prefix: [] }],
      echoHost: '127.0.0.1',
    };
  }
}

// ---------------------------------------------------------------------------
// nginx, run in a folder of its own with the site file included as it is.

function makeCertificate(folder) {
  const cert = path.join(folder, 'cert.pem');
  const key = path.join(folder, 'key.pem');
  run(opensslBinary, ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=skarnveld test',
    '-addext', 'subjectAltName=IP:127.0.0.1']);
  chmodSync(key, 0o600);
  return { cert, key, pem: readFileSync(cert) };
}

async function startNginx(folder, instances, certificate) {
  const port = await unusedPort();
  // The three small files the site file includes, relative to the folder
  // that holds nginx.conf.
  mkdirSync(path.join(folder, 'skarnveld'));
  writeFileSync(path.join(folder, 'skarnveld', 'instances.conf'),
    instances.map((address) => `server ${address} max_fails=1 fail_timeout=10s;\n`).join(''));
  writeFileSync(path.join(folder, 'skarnveld', 'listen.conf'), `listen 127.0.0.1:${port} ssl so_keepalive=15s:15s:3;\nserver_name localhost;\n`);
  writeFileSync(path.join(folder, 'skarnveld', 'certificate.conf'),
    `ssl_certificate ${certificate.cert};\nssl_certificate_key ${certificate.key};\n`);
  mkdirSync(path.join(folder, 'temp'));
  const temp = (name) => `${name}_temp_path ${path.join(folder, 'temp', name)};`;
  writeFileSync(path.join(folder, 'nginx.conf'), `
daemon off;
worker_processes 1;
pid ${path.join(folder, 'nginx.pid')};
lock_file ${path.join(folder, 'nginx.lock')};
error_log ${path.join(folder, 'error.log')} info;
events { worker_connections 256; }
http {
    access_log ${path.join(folder, 'access.log')};
    ${['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi'].map(temp).join('\n    ')}
    include "${siteFile}";
}
`);
  const args = ['-p', folder, '-c', path.join(folder, 'nginx.conf'), '-e', path.join(folder, 'error.log')];
  run(nginxBinary, ['-t', '-q', ...args]);

  const child = spawn(nginxBinary, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => { stderr += text; });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  // SIGTERM, not SIGKILL: the master then takes its worker down with it.
  process.on('exit', () => child.kill('SIGTERM'));
  const log = () => `${stderr}${readFileSync(path.join(folder, 'error.log'), 'utf8')}`;

  // Ready once it accepts connections; at most 100 tries, 100 ms apart.
  for (let tries = 0; ; tries += 1) {
    const accepted = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => { socket.destroy(); resolve(true); });
      socket.once('error', () => resolve(false));
    });
    if (accepted) break;
    if (child.exitCode !== null || tries >= 100) {
      child.kill('SIGKILL');
      throw new Error(`nginx did not start listening on ${port}:\n${log()}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return {
    port,
    log,
    accessLog: () => readFileSync(path.join(folder, 'access.log'), 'utf8'),
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill('SIGTERM');
      await withTimeout(exited, 5_000, 'nginx to exit').catch(() => { child.kill('SIGKILL'); return exited; });
    },
  };
}

// ---------------------------------------------------------------------------

let folder;
let setting;
let certificate;
let nginx;
const instances = [];
const echoServers = [];
const clients = [];

// An echo server of its own for every bridge: the destination names the
// bridge, so the instance that dialled it says so in its log ("-> host:port"
// is printed once per destination).
async function newEchoDestination() {
  const server = await startTcpServer((socket, record) => {
    record.chunks = [];
    socket.on('data', (chunk) => record.chunks.push(chunk));
    socket.pipe(socket);
  }, setting.echoHost);
  echoServers.push(server);
  return { server, destination: `${setting.echoHost}:${server.port}` };
}

function httpsGet(pathname) {
  return withTimeout(new Promise((resolve, reject) => {
    const request = https.get({ host: '127.0.0.1', port: nginx.port, path: pathname, ca: certificate.pem }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, body: Buffer.concat(chunks) }));
      response.on('error', reject);
    });
    request.on('error', reject);
  }), 10_000, `GET ${pathname} over https`);
}

// A wss:// client through nginx, keeping everything it receives; from
// `localAddress` (another loopback address: another client to nginx) when given.
class Client {
  constructor(destination, localAddress) {
    this.url = `wss://127.0.0.1:${nginx.port}/to/${destination}`;
    this.ws = new WebSocket(this.url, ['binary'], { ca: certificate.pem, handshakeTimeout: 10_000, localAddress });
    this.chunks = [];
    this.count = 0;
    this.waiters = [];
    this.errors = [];
    clients.push(this);
    this.ws.on('message', (data) => { this.chunks.push(data); this.count += data.length; this.wake(); });
    this.ws.on('error', (err) => { this.errors.push(err.message); this.wake(); });
    this.ws.on('unexpected-response', (request, response) => {
      this.refusedWith = response.statusCode;
      response.resume();
      this.ws.terminate();
    });
    this.closed = new Promise((resolve) => this.ws.on('close', (code) => { this.wake(); resolve(code); }));
    this.opened = new Promise((resolve, reject) => {
      this.ws.once('open', () => { this.didOpen = true; resolve(); });
      this.ws.once('close', () => reject(new Error(`${this.url} closed before it opened: ${this.errors.join('; ')}`)));
    });
    this.opened.catch(() => {});  // a refused upgrade is looked at through `closed`
  }

  static async open(destination, localAddress) {
    const client = new Client(destination, localAddress);
    await withTimeout(client.opened, 10_000, `${client.url} to open`);
    return client;
  }

  wake() {
    for (const waiter of this.waiters.splice(0)) waiter();
  }

  // Sends `bytes` and resolves with the next bytes.length bytes that come back.
  async echo(bytes, ms = 10_000) {
    const start = this.count;
    this.ws.send(bytes);
    await withTimeout(new Promise((resolve, reject) => {
      const check = () => {
        if (this.count - start >= bytes.length) resolve();
        else if (this.ws.readyState === WebSocket.CLOSED) reject(new Error(`${this.url} closed after ${this.count - start} of ${bytes.length} bytes`));
        else this.waiters.push(check);
      };
      check();
    }), ms, `${bytes.length} bytes back through ${this.url}`);
    return Buffer.concat(this.chunks).subarray(start, start + bytes.length);
  }
}

// Which instance dialled a destination: the one whose log names it. Waits at
// most 5 s for the line (the log is written by a thread of its own).
async function instanceThatDialled(destination) {
  const line = `-> ${destination}\n`;
  for (let tries = 0; tries < 50; tries += 1) {
    const found = instances.filter((instance) => instance.bridge.stderr().includes(line));
    if (found.length > 1) throw new Error(`both instances dialled ${destination}`);
    if (found.length === 1) return found[0];
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`no instance logged ${line.trim()}`);
}

// In namespaces the echo server sees each instance's own address, a second
// witness besides the logs.
function assertDialledFrom(server, instance) {
  if (setting.mode !== 'namespaces') return;
  for (const record of server.connections) {
    assert.equal(record.socket.remoteAddress.replace(/^::ffff:/, ''), instance.listen);
  }
}

describe('skarnveld behind nginx (docs/deploy/nginx-skarnveld.conf)', () => {
  before(async () => {
    folder = mkdtempSync(path.join(os.tmpdir(), 'skarnveld-nginx-'));
    process.on('exit', () => rmSync(folder, { recursive: true, force: true }));
    // nginx's worker runs as nobody when started as root, and reads its
    // temp folders below this one.
    chmodSync(folder, 0o755);
    setting = makeMachines();
    console.log(`# instances: ${setting.mode === 'namespaces'
      ? setting.machines.map((m) => `${m.listen} in namespace ${m.prefix[3]}`).join(', ')
      : 'two loopback ports'}; echo servers on ${setting.echoHost}`);
    certificate = makeCertificate(folder);
    for (const machine of setting.machines) {
      const args = ['-listen', machine.listen, '-www', pageDir, '-allow', setting.echoHost];
      if (setting.mode === 'namespaces') args.push('-port', '11496');
      const bridge = await startBridge(args, { prefix: machine.prefix });
      instances.push({ name: machine.name, listen: machine.listen, bridge });
    }
    nginx = await startNginx(folder, instances.map((i) => `${i.listen}:${i.bridge.port}`), certificate);
  }, { timeout: 60_000 });

  after(async () => {
    for (const client of clients) client.ws.terminate();
    await nginx?.stop();
    for (const instance of instances) await instance.bridge.stop();
    for (const server of echoServers) await withTimeout(server.close(), 5_000, 'an echo server to close').catch(() => {});
    deleteMadeNamespaces();
    if (folder) rmSync(folder, { recursive: true, force: true });
  }, { timeout: 30_000 });

  test('docs/deploy.md shows the site file as it is', () => {
    const doc = readFileSync(path.join(repoRoot, 'docs', 'deploy.md'), 'utf8');
    const shown = /### The site file\n[\s\S]*?```nginx\n([\s\S]*?)```\n/.exec(doc);
    assert.ok(shown, 'docs/deploy.md has an nginx block under "The site file"');
    assert.equal(shown[1], readFileSync(siteFile, 'utf8'));
  });

  test('/ping and the game page over https://', async () => {
    const ping = await httpsGet('/ping');
    assert.equal(ping.status, 200);
    const ports = instances.map((i) => i.bridge.port).join('|');
    assert.match(ping.body.toString('utf8'),
      new RegExp(`^skarnveld \\d+\\.\\d+\\.\\d+ pong \\(relay :(${ports}) — allow ${setting.echoHost.replaceAll('.', '\\.')}\\)\\n$`));

    const page = await httpsGet('/');
    assert.equal(page.status, 200);
    assert.match(page.headers['content-type'], /^text\/html/);
    assert.ok(page.body.equals(readFileSync(path.join(pageDir, 'index.html'))), 'the page arrives byte for byte');
  });

  test('1 MiB through a wss:// bridge, exact both ways', async () => {
    const { server, destination } = await newEchoDestination();
    const client = await Client.open(destination);
    const sent = randomBytes(1 << 20);
    const back = await client.echo(sent, 30_000);
    assert.ok(back.equals(sent), 'the bytes that came back are the bytes sent');
    assert.equal(server.connections.length, 1);
    assert.ok(Buffer.concat(server.connections[0].chunks).equals(sent), 'the destination got exactly the bytes sent');
    client.ws.close(1000);
    assert.equal(await withTimeout(client.closed, 10_000, 'the bridge to close'), 1000);
  });

  test('a destination outside -allow is refused with 403 through nginx', async () => {
    const client = new Client('127.0.0.2:9');
    await withTimeout(client.closed, 10_000, 'the refused upgrade to end');
    assert.equal(client.refusedWith, 403);
    await withTimeout((async () => {
      for (let tries = 0; tries < 50; tries += 1) {
        if (instances.some((i) => i.bridge.stderr().includes('refused disallowed host "127.0.0.2" (see -allow)'))) return;
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      throw new Error('no instance logged the refusal');
    })(), 10_000, 'the refusal line');
  });

  test('bridges spread over both instances; one stopped, the other carries on', async () => {
    // Six bridges held open: each instance must carry some of them.
    const open = [];
    for (let i = 0; i < 6; i += 1) {
      const { server, destination } = await newEchoDestination();
      const client = await Client.open(destination);
      const tag = randomBytes(64);
      assert.ok((await client.echo(tag)).equals(tag));
      const instance = await instanceThatDialled(destination);
      assertDialledFrom(server, instance);
      open.push({ client, instance });
    }
    for (const instance of instances) {
      assert.ok(open.some((b) => b.instance === instance), `instance ${instance.name} carries none of the six bridges`);
    }

    // Stop the instance that carries the first bridge.
    const stopped = open[0].instance;
    const survivor = instances.find((i) => i !== stopped);
    await stopped.bridge.stop();

    // Its bridges end without a close frame: 1006 at the client.
    for (const { client, instance } of open) {
      if (instance !== stopped) continue;
      assert.equal(await withTimeout(client.closed, 10_000, 'a bridge of the stopped instance to end'), 1006);
    }
    // The other's are still open and still carry bytes both ways.
    for (const { client, instance } of open) {
      if (instance !== survivor) continue;
      assert.equal(client.ws.readyState, WebSocket.OPEN);
      const bytes = randomBytes(100_000);
      assert.ok((await client.echo(bytes)).equals(bytes));
    }

    // New bridges all open, through the instance that is left.
    for (let i = 0; i < 4; i += 1) {
      const { server, destination } = await newEchoDestination();
      const client = await Client.open(destination);
      const bytes = randomBytes(10_000);
      assert.ok((await client.echo(bytes)).equals(bytes));
      assert.equal(await instanceThatDialled(destination), survivor);
      assertDialledFrom(server, survivor);
    }
    assert.ok(survivor.bridge.running(), 'the other instance still runs');
  });

  test('the site file limits the bridges open at once per client address', async () => {
    const limit = Number(/^\s*limit_conn skarnveld_clients (\d+);$/m.exec(readFileSync(siteFile, 'utf8'))?.[1]);
    assert.ok(limit > 0 && limit < 100, 'the site file sets limit_conn skarnveld_clients to a small number');

    // Every earlier bridge ends first. nginx frees a bridge's place in the
    // count as it writes the bridge's access log line, so once there is a
    // 101 line for each bridge that opened, the count is 0.
    for (const client of clients) client.ws.terminate();
    await withTimeout(Promise.all(clients.map((client) => client.closed)), 10_000, 'the earlier bridges to close');
    const upgradesLogged = async (count) => {
      for (let tries = 0; tries < 100; tries += 1) {
        const logged = nginx.accessLog().split('\n').filter((line) => / 101 /.test(line)).length;
        if (logged >= count) return;
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      throw new Error(`nginx logged fewer than ${count} ended bridges in 10 s`);
    };
    const ended = clients.filter((client) => client.didOpen).length;
    await upgradesLogged(ended);

    const { destination } = await newEchoDestination();
    const open = [];
    for (let i = 0; i < limit; i += 1) {
      const client = await Client.open(destination);
      const bytes = randomBytes(100);
      assert.ok((await client.echo(bytes)).equals(bytes), `bridge ${i + 1} of ${limit} carries bytes`);
      open.push(client);
    }

    // One more from the same address is refused by nginx itself.
    const refused = new Client(destination);
    await withTimeout(refused.closed, 10_000, 'the bridge over the limit to end');
    assert.equal(refused.refusedWith, 429);
    assert.match(nginx.log(), /limiting connections by zone "skarnveld_clients", client: 127\.0\.0\.1/);

    // Another client address has a count of its own.
    const other = await Client.open(destination, '127.0.0.2');
    const bytes = randomBytes(100);
    assert.ok((await other.echo(bytes)).equals(bytes), 'a bridge from 127.0.0.2 carries bytes');

    // Once one of the first address's bridges has ended, it may open another.
    open[0].ws.close(1000);
    assert.equal(await withTimeout(open[0].closed, 10_000, 'a bridge to close'), 1000);
    await upgradesLogged(ended + 1);
    const again = await Client.open(destination);
    assert.ok((await again.echo(bytes)).equals(bytes), 'a new bridge carries bytes after one ended');
    for (const client of [...open, other, again]) client.ws.terminate();
  });
});
