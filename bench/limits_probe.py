#!/usr/bin/env python3
"""Measures what skarnveld's deliberate lack of limits costs: memory and
descriptors held by half-sent requests, by unfinished headers near the
1 MiB header limit, by one large WebSocket message, by idle bridges and by
distinct refused destination names (each logged once), by bridges to
names that a name server never answers (as root; the program then gets a
resolv.conf of its own naming a socket of this script's), by listings of
a folder of many entries (and what they do to the echo of bridges on the
program's workers), the kernel's socket memory held by bridges whose
destination never reads while their browsers send 64 KiB messages (the
machine's TCP memory from /proc/net/sockstat, and the bridges' own socket
queues from `ss -m`), what running out of descriptors does to the accept
loop, whether newcomers get in while connections that send nothing fill
the descriptor limit and reconnect as soon as they are closed (--flood
runs only this), and the CPU time hostile request heads and WebSocket
frame shapes cost per MiB sent. After bursts (3 rounds of 100 bridges each sending one
16 MiB message at once; 2,000 bridges, then 20 unfinished 1 MB heads, all
closed) it reads the RSS 3 s after everything has closed: what a burst
leaves behind (--bursts runs only these). Browsers that end their side
while a flooding destination's message to them is half written, then read
again, count the frames they got cut short (--mid-frame-only runs only
these).

    bench/limits_probe.py BINARY [--half N] [--long M] [--message-mib S]
                                 [--bridges K] [--names R] [--hold SECONDS]
                                 [--lookups L] [--heads] [--head-runs N]
                                 [--listing-entries E] [--listings P]
                                 [--only-listings] [--stalled N ...] [--stalled-only]
                                 [--hosts H] [--gone G] [--unread U] [--hostile-state]
                                 [--bursts]
                                 [--stream-mib T] [--leaving B] [--leaving-mib L]
                                 [--messages] [--range-readers U] [--only-ranges]
                                 [--flood] [--flood-nofile F] [--flood-tries T]

Each scenario starts BINARY afresh on 127.0.0.1 (a free port, -www off),
reads its memory (VmRSS, VmHWM) from /proc/PID/status and its descriptors
from /proc/PID/fd, prints one line per figure and stops the program. All
traffic stays on loopback; the TCP destination is a sink run by this script
that reads and discards. The soft descriptor limit is raised (up to the hard
limit) to what the counts need, and the program inherits it, except in the
last two scenarios: one starts it with a limit of 64 and 12 per processor
to run it out of descriptors; the flood starts it with a limit of F (20,000, or what this
script's own limit leaves room for), on 3 cores, and a process of this
script's keeps F + 100 connections that send nothing, opening a new one
whenever the program closes one, while T new /ping requests and T new
bridges (each carrying one message to an echo and back) are timed one
after the other, and the 10 bridges opened before the flood echo after
every tenth. Unfinished heads are also sent on many connections at
once, against the program's budget for them (--many-long; how many are
answered 431, and whether /ping and a new bridge still answer), and
connections kept open after one large head are weighed (--kept); --budget
runs only these. Python 3 standard library only; Linux only (/proc). Takes
about half a minute, and then about 30 s per run of the head and frame
shapes.

Head and frame shapes (--heads runs only these, --head-runs times each, 3 by
default): for each shape the program is started afresh (with a page folder
holding a 1 MiB file where the shape needs one) and the shape is sent again
and again, on a new connection or bridge each time, until the program has
used 1 s of CPU, 32 MiB have gone in (256 MiB of large frames), or 4 s have
passed. Every request is answered or closed, and every frame's payload has
reached the sink, before the next goes out. The figure is the program's
utime+stime (all threads, /proc/PID/stat) over that time, per MiB sent; the
first line, a stream of small /ping requests on keep-alive connections, is
the yardstick for the others. Min-max over the runs; the reply column
counts the statuses seen.

Large listings (--only-listings runs only these): a page folder holding a
folder of E empty files (200,000 by default) is listed once, then P times
at once (30), each reply read whole by a reader in a process of its own.
Meanwhile 4 bridges per core to an echo run by this script each send an
8-byte message every 5 ms; the figure is the longest and the 99th
percentile wait for the echo, against the same 2 s before any listing.
Peak RSS is VmHWM; kept RSS is read 3 s after the last reply.

What hostile clients leave in shared state (--hostile-state runs only
these): H upgrade requests on one connection (200,000), each for a
different 200-byte host that -allow refuses, each logged once: RSS at the
end and 3 s after the connection has closed, and what the log said of its
keys. G connections (1,500) each ask for the listing of the folder of E
entries and all close at once, before reading; one more then asks for it
and reads it whole: how long it waited, and the program's CPU until it
stops rising. U connections (500) each ask for that listing and never read
(64 KiB receive buffers): RSS every 5 s until it stops rising (at most
40 s, or past 8 GiB), the most descriptors held, and RSS after they close.

Unread range replies (--only-ranges runs only these): U connections (1,000)
each ask a 16 KiB file for 16,382 one-byte ranges, as many as the longest
field holds, and never read the multipart reply. RSS once settled, the
connections still held, CPU per request, and the same echo figures as for
the listings, against the same 2 s before the requests.
"""
import argparse
import base64
from collections import Counter
import datetime
import errno
import hashlib
import multiprocessing
import os
import platform
import re
import resource
import select
import selectors
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
MIB = 1 << 20


# --- the program under test ---------------------------------------------------

class Program:
    """BINARY on 127.0.0.1, a free port, no page folder unless `www` names
    one; stderr kept. `launcher`: words that run the program (it must exec
    it, so that the process is the program's)."""

    def __init__(self, binary, nofile=None, extra=(), www="off", launcher=()):
        def limit():
            if nofile is not None:
                _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, hard))

        self.proc = subprocess.Popen(
            [*launcher, binary, "-listen", "127.0.0.1", "-port", "0", "-www", www, *extra],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            preexec_fn=limit)
        self.pid = self.proc.pid
        self.lines = []
        self.port = None
        ready = threading.Event()

        def drain():  # ends when the program closes stderr, i.e. exits
            for raw in self.proc.stderr:
                line = raw.decode("utf-8", "replace").rstrip("\n")
                self.lines.append(line)
                m = re.search(r"relay on :(\d+) ", line)
                if m and self.port is None:
                    self.port = int(m.group(1))
                    ready.set()
            ready.set()

        self.reader = threading.Thread(target=drain, daemon=True)
        self.reader.start()
        if not ready.wait(10) or self.port is None:
            self.stop()
            sys.exit("limits_probe: the program printed no 'relay on :PORT' line:\n" + "\n".join(self.lines))
        # The line comes before serving starts; wait for /ping to answer.
        if not wait_until(lambda: ping(self.port, 1.0), 10):
            self.stop()
            sys.exit("limits_probe: the program does not answer /ping")
        time.sleep(0.3)

    def status(self, key):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])  # kB
        raise RuntimeError("no %s in /proc/%d/status" % (key, self.pid))

    def rss(self):
        return self.status("VmRSS")

    def peak(self):
        return self.status("VmHWM")

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def settled_rss(self, timeout=8.0):
        """RSS once two samples 0.3 s apart agree within 1% (or at the time-out)."""
        last = self.rss()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            time.sleep(0.3)
            now = self.rss()
            if abs(now - last) <= max(64, last // 100):
                return now
            last = now
        return last

    def quiet_rss(self, quiet=3.0):
        """RSS `quiet` seconds after everything was closed, settled."""
        time.sleep(quiet)
        return self.settled_rss()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.reader.join(5)


def wait_until(condition, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        if condition():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)


def ping(port, timeout):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(b"GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            reply = recv_until_closed(s, 4096)
        return reply.startswith(b"HTTP/1.1 200") and b"pong" in reply
    except OSError:
        return False


def recv_until_closed(s, limit):
    data = b""
    while len(data) < limit:
        chunk = s.recv(limit - len(data))
        if not chunk:
            break
        data += chunk
    return data


def still_open(s):
    """True when the peer has neither closed the connection nor answered."""
    s.setblocking(False)
    try:
        s.recv(1)  # a reply or the end of the connection
        return False
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        s.setblocking(True)


def connect(port, timeout=30):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def close_all(socks):
    for s in socks:
        try:
            s.close()
        except OSError:
            pass
    socks.clear()


def established(port):
    """Connections to `port` on this machine that are established, from
    the program's side (/proc/net/tcp and tcp6)."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "01" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        count += 1
        except OSError:
            pass
    return count


def kb(value):
    return "%.1f KiB" % value


def mb(value_kb):
    return "%.1f MiB" % (value_kb / 1024)


# --- TCP destinations run by this script ---------------------------------------

class Destination:
    """Accepts on 127.0.0.1 and serves what its connections send, in one
    thread, which stops by itself after `lifetime` (by default the kind's);
    holds every connection until stopped. What a connection gets is the
    kind's: take() a new one (False: never read it), serve() one with bytes
    or its end to read (False once it has ended)."""

    lifetime = 300.0

    def __init__(self, lifetime=None):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4096)
        self.listener.setblocking(False)
        self.port = self.listener.getsockname()[1]
        self.conns = []
        self.stopping = threading.Event()
        if lifetime is not None:
            self.lifetime = lifetime
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        sel = selectors.DefaultSelector()
        sel.register(self.listener, selectors.EVENT_READ)
        deadline = time.monotonic() + self.lifetime
        while not self.stopping.is_set() and time.monotonic() < deadline:
            for key, _ in sel.select(0.1):
                if key.fileobj is not self.listener:
                    if not self.serve(key.fileobj):
                        sel.unregister(key.fileobj)
                    continue
                try:
                    conn, _ = self.listener.accept()
                except BlockingIOError:
                    continue
                self.conns.append(conn)
                if self.take(conn):
                    sel.register(conn, selectors.EVENT_READ)
        sel.close()

    def take(self, conn):
        return True

    def serve(self, conn):
        raise NotImplementedError

    def stop(self):
        self.stopping.set()
        self.thread.join(5)
        close_all(self.conns)
        self.listener.close()


class Sink(Destination):
    """Reads and discards, and counts the connections and the bytes (and
    those that are not zero)."""

    def __init__(self, lifetime=None):
        self.received = 0
        self.nonzero = 0
        self.accepted = 0
        super().__init__(lifetime)

    def take(self, conn):
        conn.setblocking(False)
        self.accepted += 1
        return True

    def serve(self, conn):
        try:
            data = conn.recv(MIB)
        except BlockingIOError:
            return True
        except OSError:
            data = b""
        if not data:
            return False
        self.received += len(data)
        self.nonzero += len(data) - data.count(0)
        return True


class Echo(Destination):
    """Sends back what it reads."""

    def take(self, conn):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return True

    def serve(self, conn):
        try:
            data = conn.recv(65536)
            if data:
                conn.sendall(data)  # small echoes: never blocks for long
                return True
        except OSError:
            pass
        return False


class Hold(Destination):
    """Never reads: a destination that takes nothing."""

    lifetime = 120.0

    def take(self, conn):
        return False



class Flood(Destination):
    """Sends to every connection as fast as it takes bytes, never reads."""

    lifetime = 120.0

    def run(self):
        chunk = bytes(range(256)) * 256
        deadline = time.monotonic() + self.lifetime
        while not self.stopping.is_set() and time.monotonic() < deadline:
            try:
                conn, _ = self.listener.accept()
                conn.setblocking(False)
                self.conns.append(conn)
            except BlockingIOError:
                pass
            sent = 0
            for conn in self.conns:
                try:
                    sent += conn.send(chunk)
                except (BlockingIOError, OSError):
                    pass
            if not sent:
                time.sleep(0.002)

# --- a WebSocket client -------------------------------------------------------

def ws_open(port, path, timeout=30):
    """A real WebSocket handshake; returns the socket after a checked 101."""
    s = connect(port, timeout)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
               "Origin: http://example.invalid\r\n\r\n" % (path, port, key)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            raise RuntimeError("handshake: connection closed after %r" % head)
        head += chunk
        if len(head) > 65536:
            raise RuntimeError("handshake: reply head too long")
    status, _, rest = head.partition(b"\r\n")
    if not status.startswith(b"HTTP/1.1 101"):
        raise RuntimeError("handshake refused: %r" % head[:200])
    want = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest())
    fields = {}
    for line in rest.split(b"\r\n\r\n", 1)[0].split(b"\r\n"):
        name, _, value = line.partition(b":")
        fields[name.strip().lower()] = value.strip()
    if fields.get(b"sec-websocket-accept") != want:
        raise RuntimeError("handshake: wrong Sec-WebSocket-Accept %r" % fields.get(b"sec-websocket-accept"))
    return s


def frame_head(length, mask, opcode=0x2, final=True):
    first = (0x80 if final else 0) | opcode
    if length < 126:
        return struct.pack("!BB", first, 0x80 | length) + mask
    if length < 65536:
        return struct.pack("!BBH", first, 0x80 | 126, length) + mask
    return struct.pack("!BBQ", first, 0x80 | 127, length) + mask


def masked(payload, mask):
    n = len(payload)
    key = (mask * (n // 4 + 1))[:n]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(key, "big")).to_bytes(n, "big")


# --- scenarios ----------------------------------------------------------------

class Stage:
    """What a scenario starts from: BINARY afresh (`prog`; Program's words
    go to it), its idle RSS and descriptors read and printed (`rss0`,
    `fds0`; not with idle=False), and a destination of this script's beside
    it when `destination` makes one (`dest`). Leaving the `with` block closes
    the scenario's sockets (`socks`), then stops the destination and the
    program, however the scenario ended."""

    def __init__(self, binary, destination=None, idle=True, **program):
        self.prog = Program(binary, **program)
        try:
            self.dest = destination() if destination else None
        except BaseException:
            self.prog.stop()
            raise
        self.socks = []
        self.rss0 = self.fds0 = None
        if idle:
            self.rss0 = self.prog.rss()
            self.fds0 = self.prog.fds()
            print("idle program: RSS %s (%d kB), %d descriptors" % (mb(self.rss0), self.rss0, self.fds0))

    def __enter__(self):
        return self

    def __exit__(self, *_):
        close_all(self.socks)
        if self.dest is not None:
            self.dest.stop()
        self.prog.stop()


def half_sent_headers(binary, count, hold):
    with Stage(binary) as stage:
        prog, socks, rss0, fds0 = stage.prog, stage.socks, stage.rss0, stage.fds0
        for _ in range(count):
            s = connect(prog.port)
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
            socks.append(s)
        if not wait_until(lambda: prog.fds() >= fds0 + count, 20):
            print("half-sent headers: only %d of %d connections accepted" % (prog.fds() - fds0, count))
        rss1 = prog.settled_rss()
        held = prog.fds() - fds0
        print("half-sent headers: %d connections: RSS +%s (%s per connection), %d descriptors held"
              % (count, mb(rss1 - rss0), kb((rss1 - rss0) / count), held))
        time.sleep(hold)
        open_now = sum(1 for s in socks if still_open(s))
        print("half-sent headers: after %.0f s, %d of %d connections still open, program holds %d descriptors"
              % (hold, open_now, count, prog.fds() - fds0))


def long_headers(binary, count, size):
    line_value = "a" * 990
    lines = []
    total = len("GET / HTTP/1.1\r\nHost: x\r\n")
    i = 0
    while total < size:
        line = "X-Fill-%05d: %s\r\n" % (i, line_value)
        lines.append(line)
        total += len(line)
        i += 1
    request = ("GET / HTTP/1.1\r\nHost: x\r\n" + "".join(lines)).encode()  # no blank line
    with Stage(binary) as stage:
        prog, socks, rss0, fds0 = stage.prog, stage.socks, stage.rss0, stage.fds0
        for _ in range(count):
            s = connect(prog.port)
            s.sendall(request)
            socks.append(s)
        wait_until(lambda: prog.fds() >= fds0 + count, 20)
        rss1 = prog.settled_rss()
        open_now = sum(1 for s in socks if still_open(s))
        print("unfinished %d-byte header (limit %d): %d connections: RSS +%s (%s per connection), "
              "%d still open" % (len(request), MIB, count, mb(rss1 - rss0), mb((rss1 - rss0) / count), open_now))


def filler_lines(size, start=b"GET / HTTP/1.1\r\nHost: x\r\n"):
    """`start` and 1,000-byte field lines up to `size` bytes, no blank line."""
    line = b"X-Fill-%05d: " + b"a" * 986 + b"\r\n"
    lines = [start]
    total = len(start)
    i = 0
    while total < size:
        lines.append(line % i)
        total += len(lines[-1])
        i += 1
    return b"".join(lines)


def reply_or_end(s):
    """What a connection that was sent an unfinished head shows without
    waiting: "open", the status of a reply, "closed" or "reset"."""
    s.setblocking(False)
    try:
        data = s.recv(4096)
    except BlockingIOError:
        return "open"
    except ConnectionResetError:
        return "reset"
    except OSError:
        return "closed"
    finally:
        s.setblocking(True)
    if not data:
        return "closed"
    m = re.match(rb"HTTP/1\.1 (\d{3}) ", data)
    return m.group(1).decode() if m else "other"


def bridge_answers(prog, sink):
    """Whether a new bridge opens and carries one 5-byte message to the sink."""
    try:
        got0 = sink.received
        ws = ws_open(prog.port, "/to/127.0.0.1:%d" % sink.port)
        mask = os.urandom(4)
        ws.sendall(frame_head(5, mask) + masked(b"\0" * 5, mask))
        ok = wait_until(lambda: sink.received >= got0 + 5, 10)
        ws.close()
        return ok
    except (OSError, RuntimeError):
        return False


def many_long_headers(binary, count, size):
    """`count` connections each send an unfinished head of `size` bytes, one
    after the other; then RSS, how each connection stands, and whether /ping
    and a new bridge still answer."""
    request = filler_lines(size)
    cut_short = 0
    with Stage(binary, Sink) as stage:
        prog, sink, socks, rss0 = stage.prog, stage.dest, stage.socks, stage.rss0
        for _ in range(count):
            s = connect(prog.port)
            socks.append(s)
            try:
                s.sendall(request)
            except OSError:
                cut_short += 1  # the program answered and closed while it came
        time.sleep(1.0)
        rss1 = prog.settled_rss()
        hwm = prog.peak()
        states = Counter(reply_or_end(s) for s in socks)
        pinged = ping(prog.port, 5.0)
        bridged = bridge_answers(prog, sink)
        print("unfinished %d-byte heads on %d connections: RSS +%s (peak +%s); connections: %s%s; "
              "/ping %s, a new bridge %s"
              % (len(request), count, mb(rss1 - rss0), mb(hwm - rss0),
                 ", ".join("%s %d" % kv for kv in sorted(states.items())),
                 " (%d cut short while sending)" % cut_short if cut_short else "",
                 "answered" if pinged else "UNANSWERED", "relayed" if bridged else "FAILED"))


def idle_after_large_head(binary, count, size):
    """`count` keep-alive connections each send one whole request with a head
    of `size` bytes (all sent before any reply is read) and then stay idle:
    what each holds afterwards."""
    request = filler_lines(size, b"GET /ping HTTP/1.1\r\nHost: x\r\n") + b"\r\n"
    with Stage(binary) as stage:
        prog, socks, rss0 = stage.prog, stage.socks, stage.rss0
        for _ in range(count):
            s = connect(prog.port)
            s.sendall(request)
            socks.append(s)
        answered = 0
        for s in socks:
            reply = Replies(s).next()
            answered += reply is not None and reply[0] == 200
        time.sleep(0.5)
        rss1 = prog.settled_rss()
        open_now = sum(1 for s in socks if still_open(s))
        print("idle keep-alive after one %d-byte head: %d connections: RSS +%s (%s per connection), "
              "%d answered 200, %d still open"
              % (len(request), count, mb(rss1 - rss0), kb((rss1 - rss0) / count), answered, open_now))


def large_message(binary, mib, fragment_kib=None, chunk_mib=1, pause=0.01):
    """One message of `mib` MiB: one frame, or fragments of `fragment_kib` KiB."""
    with Stage(binary, Sink) as stage:
        prog, sink = stage.prog, stage.dest
        ws = ws_open(prog.port, "/to/127.0.0.1:%d" % sink.port)
        stage.socks.append(ws)
        if not wait_until(lambda: sink.accepted == 1, 10):
            raise RuntimeError("the bridge did not reach the sink")
        time.sleep(0.2)
        rss_bridge = prog.settled_rss()
        hwm0 = prog.peak()
        length = mib * MIB
        # The payload is zeros, so each masked byte is simply the mask's byte.
        mask = os.urandom(4)
        if fragment_kib is None:
            how = "one masked frame"
            ws.sendall(frame_head(length, mask))
            chunk = mask * (chunk_mib * MIB // 4)
        else:
            how = "%d KiB masked fragments" % fragment_kib
            size = fragment_kib * 1024
            count = chunk_mib * MIB // size
            first = frame_head(size, mask, opcode=0x2, final=False) + mask * (size // 4)
            middle = frame_head(size, mask, opcode=0x0, final=False) + mask * (size // 4)
            last = frame_head(size, mask, opcode=0x0, final=True) + mask * (size // 4)
        sampled = 0
        sent = 0
        while sent < length:
            if fragment_kib is not None:
                pieces = [middle] * count
                if sent == 0:
                    pieces[0] = first
                if sent + chunk_mib * MIB >= length:
                    pieces[-1] = last
                chunk_bytes = b"".join(pieces)
                ws.sendall(chunk_bytes)
            else:
                ws.sendall(chunk)
            sent += chunk_mib * MIB
            sampled = max(sampled, prog.rss())
            time.sleep(pause)
        wait_until(lambda: sink.received >= length, 60)
        hwm1 = prog.peak()
        time.sleep(0.5)
        rss_after = prog.rss()
        ok = sink.received == length and sink.nonzero == 0
        print("%d MiB message, %s, sent 1 MiB at a time: peak RSS +%s (VmHWM %s; largest sample +%s), "
              "RSS after forwarding +%s; sink got %d bytes%s"
              % (mib, how, mb(hwm1 - rss_bridge), mb(hwm1), mb(sampled - rss_bridge),
                 mb(rss_after - rss_bridge), sink.received, "" if ok else " (WRONG)"))
        if hwm0 > rss_bridge + 1024:
            print("  note: VmHWM was already %s before the message" % mb(hwm0))


def leaving_browsers(binary, count, mib, how):
    """`count` browsers each send one `mib` MiB message (16 KiB fragments) to a
    destination that never reads, as much as the way takes within 2 s, then
    leave as `how` says: a close frame then close, a close (FIN), or a
    reset. Counts the program's descriptors until they are back near idle.
    A browser's end reaches the program only behind all it sent: where the
    systems' buffers between them cannot hold the rest of its message, the
    program cannot tell that it has gone."""
    with Stage(binary, Hold) as stage:
        prog, hold, socks, rss0, fds0 = stage.prog, stage.dest, stage.socks, stage.rss0, stage.fds0
        for _ in range(count):
            socks.append(ws_open(prog.port, "/to/127.0.0.1:%d" % hold.port))
        if not wait_until(lambda: len(hold.conns) >= count, 20):
            print("leaving browsers: only %d of %d reached the destination" % (len(hold.conns), count))
        mask = os.urandom(4)
        size = 16 * 1024
        frames = [frame_head(size, mask, opcode=0x2 if i == 0 else 0x0, final=(i == mib * 64 - 1))
                  + mask * (size // 4) for i in range(mib * 64)]
        message = b"".join(frames)
        for s in socks:
            s.setblocking(False)
        sent = [0] * count
        until = time.monotonic() + 2.0
        while time.monotonic() < until and min(sent) < len(message):
            moved = False
            for i, s in enumerate(socks):
                if sent[i] < len(message):
                    try:
                        sent[i] += s.send(message[sent[i]:sent[i] + MIB])
                        moved = True
                    except BlockingIOError:
                        pass
            if not moved:
                time.sleep(0.01)
        rss1 = prog.rss()
        fds1 = prog.fds()
        close_frame = frame_head(2, mask, opcode=0x8) + masked(b"\x03\xe9", mask)
        for s in socks:
            if how == "close frame":
                try:
                    s.send(close_frame)
                except OSError:
                    pass
            if how == "reset":
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        left = time.monotonic()
        back = wait_until(lambda: prog.fds() <= fds0 + 8, 10)
        took = time.monotonic() - left
        fds10 = prog.fds()
        print("%d browsers leave (%s) after %.0f-%.0f MiB of a %d MiB message each, destination never reads: "
              "descriptors %d idle, %d before leaving, %d %s; RSS +%s before leaving, +%s after"
              % (count, how, min(sent) / MIB, max(sent) / MIB, mib, fds0, fds1, fds10,
                 ("back within 8 of idle in %.1f s" % took) if back else "10 s after (NOT back)",
                 mb(rss1 - rss0), mb(prog.rss() - rss0)))


def idle_bridges(binary, count):
    with Stage(binary, Sink) as stage:
        prog, sink, socks, rss0, fds0 = stage.prog, stage.dest, stage.socks, stage.rss0, stage.fds0
        for _ in range(count):
            socks.append(ws_open(prog.port, "/to/127.0.0.1:%d" % sink.port))
        if not wait_until(lambda: sink.accepted >= count and prog.fds() >= fds0 + 2 * count, 30):
            print("idle bridges: only %d of %d reached the sink" % (sink.accepted, count))
        rss1 = prog.settled_rss()
        held = prog.fds() - fds0
        print("idle bridges: %d: RSS +%s (%s per bridge), %d descriptors held (2 per bridge)"
              % (count, mb(rss1 - rss0), kb((rss1 - rss0) / count), held))
        # Every bridge still carries data: one 5-byte message on each.
        mask = os.urandom(4)
        frame = frame_head(5, mask) + masked(b"\0" * 5, mask)
        for s in socks:
            s.sendall(frame)
        wait_until(lambda: sink.received >= 5 * count, 20)
        print("idle bridges: afterwards one 5-byte message on each: sink got %d of %d bytes"
              % (sink.received, 5 * count))


def tcp_memory_pages():
    """The machine's TCP memory in use, in pages (/proc/net/sockstat)."""
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                words = line.split()
                return int(words[words.index("mem") + 1])
    raise RuntimeError("no TCP line in /proc/net/sockstat")


def queued_bytes(port, sink_port):
    """The bytes queued in the kernel on the program's own bridge sockets:
    its accepted ones (local port `port`) and its dialled ones (to
    `sink_port`), receive plus send queue as `ss -m` reports them."""
    out = subprocess.run(["ss", "-tmnH", "state", "established",
                          "( sport = :%d or dport = :%d )" % (port, sink_port)],
                         capture_output=True, text=True, check=True).stdout
    total = 0
    sockets = 0
    for m in re.finditer(r"skmem:\(r(\d+),rb\d+,t\d+,tb\d+,f\d+,w(\d+)", out):
        total += int(m.group(1)) + int(m.group(2))
        sockets += 1
    return total, sockets


def stalled_bridges(binary, count, limit=60.0):
    """`count` bridges to a destination that accepts and never reads, each
    browser sending 64 KiB messages until nothing more goes in."""
    with Stage(binary, Hold, idle=False) as stage:
        prog, hold, socks = stage.prog, stage.dest, stage.socks
        pages0 = tcp_memory_pages()
        mask = os.urandom(4)
        frame = frame_head(65536, mask) + mask * (65536 // 4)  # zeros, masked
        for _ in range(count):
            s = ws_open(prog.port, "/to/127.0.0.1:%d" % hold.port)
            # The browsers' own queues stay small, so that the machine's
            # figure is mostly the bridges'.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
            s.setblocking(False)
            socks.append(s)
        if not wait_until(lambda: len(hold.conns) >= count, 10):
            print("stalled bridges: only %d of %d reached the destination" % (len(hold.conns), count))
        offsets = [0] * count
        pushed = 0
        quiet = 0
        deadline = time.monotonic() + limit
        while quiet < 5 and time.monotonic() < deadline:
            moved = 0
            for i, s in enumerate(socks):
                while True:
                    try:
                        n = s.send(frame[offsets[i]:])
                    except (BlockingIOError, InterruptedError):
                        break
                    offsets[i] = (offsets[i] + n) % len(frame)
                    moved += n
            pushed += moved
            quiet = quiet + 1 if moved == 0 else 0
            time.sleep(0.1)
        pages1 = tcp_memory_pages()
        queued, seen = queued_bytes(prog.port, hold.port)
        print("stalled bridges: %d whose destination never reads, 64 KiB messages: %s pushed (%s per bridge)%s; "
              "machine's TCP memory +%s (%s per bridge; limit %s); the bridges' %d sockets queue %s per bridge"
              % (count, mb(pushed / 1024), mb(pushed / 1024 / count),
                 "" if quiet >= 5 else " (still moving at the time-out)",
                 mb((pages1 - pages0) * 4), mb((pages1 - pages0) * 4 / count),
                 mb(int(open("/proc/sys/net/ipv4/tcp_mem").read().split()[2]) * 4),
                 seen, mb(queued / 1024 / count)))


def burst_rounds(binary, rounds, count, mib):
    """Rounds of `count` bridges, each sending one `mib` MiB message at the
    same time; every message reaches the sink and every bridge is closed
    before the next round. RSS 3 s after each round."""
    length = mib * MIB
    mask = b"\x5a\xa5\x3c\xc3"
    body = frame_head(length, mask) + mask * (length // 4)  # zeros, masked

    def send_one(ws, failures):
        try:
            ws.sendall(body)
        except OSError as e:
            failures.append(e)

    with Stage(binary, lambda: Sink(lifetime=600.0)) as stage:
        prog, sink, rss0, fds0 = stage.prog, stage.dest, stage.rss0, stage.fds0
        afters = []
        for round_no in range(1, rounds + 1):
            socks = [ws_open(prog.port, "/to/127.0.0.1:%d" % sink.port) for _ in range(count)]
            want = sink.received + count * length
            failures = []
            senders = [threading.Thread(target=send_one, args=(ws, failures)) for ws in socks]
            for t in senders:
                t.start()
            for t in senders:
                t.join(120)
            arrived = wait_until(lambda: sink.received >= want, 120)
            peak = prog.peak()
            close_all(socks)
            wait_until(lambda: prog.fds() <= fds0, 20)
            rss = prog.quiet_rss()
            afters.append(rss)
            print("%d bridges x one %d MiB message, round %d: VmHWM %s, RSS with nothing open %s (+%s)%s"
                  % (count, mib, round_no, mb(peak), mb(rss), mb(rss - rss0),
                     "" if arrived and not failures else " (NOT ALL ARRIVED)"))
        print("%d rounds of %d x %d MiB: RSS with nothing open after each: %s"
              % (rounds, count, mib, " -> ".join(mb(r) for r in [rss0] + afters)))


def many_then_closed(binary, count, heads, head_size=1_000_000):
    """`count` bridges, one small message on each, then `heads` unfinished
    request heads of about `head_size` bytes; all closed. RSS with nothing
    open after each."""
    with Stage(binary, Sink) as stage:
        prog, sink, socks, rss0, fds0 = stage.prog, stage.dest, stage.socks, stage.rss0, stage.fds0
        mask = os.urandom(4)
        frame = frame_head(5, mask) + masked(b"\0" * 5, mask)
        for _ in range(count):
            s = ws_open(prog.port, "/to/127.0.0.1:%d" % sink.port)
            s.sendall(frame)
            socks.append(s)
        wait_until(lambda: sink.received >= 5 * count, 30)
        rss1 = prog.rss()
        close_all(socks)
        wait_until(lambda: prog.fds() <= fds0, 20)
        rss2 = prog.quiet_rss()
        print("%d bridges open, then all closed: RSS %s open, %s with nothing open (+%s over idle)"
              % (count, mb(rss1), mb(rss2), mb(rss2 - rss0)))
        request = b"GET / HTTP/1.1\r\nHost: x\r\n" + b"X-Fill: " + b"a" * 990 + b"\r\n"
        request = request + (b"X-Fill: " + b"a" * 990 + b"\r\n") * (head_size // 1000)
        for _ in range(heads):
            s = connect(prog.port)
            s.sendall(request)
            socks.append(s)
        time.sleep(0.5)
        rss3 = prog.settled_rss()
        close_all(socks)
        wait_until(lambda: prog.fds() <= fds0, 20)
        rss4 = prog.quiet_rss()
        print("%d unfinished %d-byte heads, then all closed: RSS %s open, %s with nothing open (+%s over idle)"
              % (heads, len(request), mb(rss3), mb(rss4), mb(rss4 - rss0)))


def refused_names(binary, count, batch=500):
    """Distinct refused destination names, each logged once: the set of names
    already logged is kept for the life of the program."""
    with Stage(binary, extra=["-allow", "gamehost"]) as stage:
        prog, rss0 = stage.prog, stage.rss0
        lines0 = len(prog.lines)
        s = connect(prog.port)
        stage.socks.append(s)
        answered = 0
        pending = b""
        for start in range(0, count, batch):
            requests = []
            for i in range(start, min(count, start + batch)):
                host = "h%06d-" % i + "x" * 192  # 200 bytes
                requests.append("GET /to/%s:1 HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
                                "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n\r\n" % host)
            s.sendall("".join(requests).encode())
            want = answered + len(requests)
            while answered < want:
                chunk = s.recv(MIB)
                if not chunk:
                    raise RuntimeError("connection closed after %d replies" % answered)
                pending += chunk
                answered += pending.count(b"HTTP/1.1 403 ")
                pending = pending[pending.rfind(b"HTTP/1.1 403 ") + 1:] if b"HTTP/1.1 403 " in pending else pending[-16:]
        wait_until(lambda: len(prog.lines) - lines0 >= count, 10)
        rss1 = prog.settled_rss()
        print("refused destinations (-allow gamehost): %d distinct 200-byte names: %d answered 403, "
              "%d log lines, RSS +%s (%s per name)"
              % (count, answered, len(prog.lines) - lines0, mb(rss1 - rss0), kb((rss1 - rss0) / count)))


def descriptor_exhaustion(binary, nofile=None, extra=40, hold=4.0):
    # Every worker holds about five descriptors for good: 64 and a dozen
    # per processor leave room for some idle connections besides.
    nofile = nofile or 64 + 12 * os.cpu_count()
    with Stage(binary, idle=False, nofile=nofile) as stage:
        prog, socks = stage.prog, stage.socks
        fds0 = prog.fds()
        for _ in range(nofile - fds0 + extra):
            socks.append(connect(prog.port))  # the kernel's backlog takes the rest
        time.sleep(hold)
        errors = [l for l in prog.lines if "Accept error" in l]
        delays = [d for l in errors for d in re.findall(r"retrying in (\S+)", l)]
        shed = sum(1 for s in socks if not still_open(s))
        blocked = not ping(prog.port, 1.0)
        closed_at = time.monotonic()
        close_all(socks)
        recovered = wait_until(lambda: ping(prog.port, 1.0), 10, step=0.1)
        took = time.monotonic() - closed_at
        print("descriptor limit %d: %d idle connections: %d closed by the program, %d 'Accept error' lines in "
              "%.0f s (delays %s .. %s), /ping %s while held; %s %.1f s after they closed"
              % (nofile, nofile - fds0 + extra, shed, len(errors), hold,
                 delays[0] if delays else "-", delays[-1] if delays else "-",
                 "unanswered" if blocked else "answered",
                 "/ping answered" if recovered else "/ping still unanswered", took))


def flood_process(port, count, stop, ready, results, lifetime=600.0):
    """Keeps `count` connections to the program that send nothing, opening a
    new one as soon as the program closes one (in a process of its own, so
    that the measuring side never waits for it). Puts how many it reopened."""
    poller = select.epoll()  # a bounded batch per wait, however many are open
    conns = {}
    reopened = 0

    def open_one():
        s = socket.socket()
        s.setblocking(False)
        if s.connect_ex(("127.0.0.1", port)) not in (0, errno.EINPROGRESS):
            s.close()
            return False
        conns[s.fileno()] = s
        poller.register(s.fileno(), select.EPOLLIN)  # readable once closed (or refused)
        return True

    for _ in range(count):
        open_one()
    ready.set()
    deadline = time.monotonic() + lifetime
    while not stop.is_set() and time.monotonic() < deadline:
        for fd, _ in poller.poll(0.05, 1024):
            s = conns[fd]
            try:
                if s.recv(1):
                    continue  # the program never sends these anything
            except BlockingIOError:
                continue
            except OSError:
                pass
            poller.unregister(fd)
            del conns[fd]
            s.close()
            reopened += open_one()
    results.put(reopened)
    for s in conns.values():
        s.close()
    poller.close()


def timed(attempt):
    """(succeeded, milliseconds) of one attempt."""
    started = time.monotonic()
    try:
        ok = attempt()
    except (OSError, RuntimeError):
        ok = False
    return ok, (time.monotonic() - started) * 1000


def bridge_echoes(ws, payload=b"hello"):
    """Whether one message through an open bridge comes back from the echo."""
    mask = os.urandom(4)
    ws.sendall(frame_head(len(payload), mask) + masked(payload, mask))
    want = 2 + len(payload)  # the program's frame: no mask, short length
    got = b""
    while len(got) < want:
        chunk = ws.recv(want - len(got))
        if not chunk:
            return False
        got += chunk
    return got[2:] == payload


def descriptor_flood(binary, nofile, tries=100, bridges=10, extra=100, cores="0-2", within_ms=100):
    """The descriptor limit filled by connections that send nothing, and the
    attacker reconnecting as soon as one is closed: whether a new /ping and a
    new bridge (to an echo) each get in, and how fast, and whether the
    bridges opened before keep working. The program runs on `cores`, this
    script and the attacker on the others."""
    before = os.sched_getaffinity(0)
    others = before - set(range(int(cores.split("-")[0]), int(cores.split("-")[-1]) + 1))
    if others:
        os.sched_setaffinity(0, others)
    try:
        descriptor_flood_on(binary, nofile, tries, bridges, extra, cores, within_ms)
    finally:
        os.sched_setaffinity(0, before)


def descriptor_flood_on(binary, nofile, tries, bridges, extra, cores, within_ms):
    with Stage(binary, Echo, idle=False, nofile=nofile, launcher=["taskset", "-c", cores]) as stage:
        prog, echo, socks = stage.prog, stage.dest, stage.socks
        path = "/to/127.0.0.1:%d" % echo.port
        for _ in range(bridges):
            ws = ws_open(prog.port, path)
            ws.settimeout(5)
            socks.append(ws)
        if not all(bridge_echoes(ws) for ws in socks):
            raise RuntimeError("the bridges did not echo before the flood")
        lines0 = len(prog.lines)
        mp = multiprocessing.get_context("fork")
        stop, ready, results = mp.Event(), mp.Event(), mp.Queue()
        attacker = mp.Process(target=flood_process, args=(prog.port, nofile + extra, stop, ready, results))
        attacker.start()
        try:
            ready.wait(60)
            filled = wait_until(lambda: prog.fds() >= nofile - 200, 60, step=0.2)
            time.sleep(1.0)  # the churn under way
            held = prog.fds()

            def ping_once():
                return ping(prog.port, 1.0)

            def bridge_once():
                ws = ws_open(prog.port, path, 1.0)
                try:
                    return bridge_echoes(ws)
                finally:
                    ws.close()

            pings, news = [], []
            kept = 0
            for i in range(tries):
                pings.append(timed(ping_once))
                news.append(timed(bridge_once))
                if i % 10 == 9:
                    kept += sum(1 for ws in socks if timed(lambda: bridge_echoes(ws))[0])
            stop.set()
            reopened = results.get(timeout=30)
        finally:
            stop.set()
            attacker.join(30)
            if attacker.is_alive():
                attacker.kill()
        errors = [l for l in prog.lines[lines0:] if "Accept error" in l]
        shed_lines = [l for l in prog.lines[lines0:] if "idle connections shed" in l]

        def summary(results):
            ok = [ms for good, ms in results if good]
            fast = sum(1 for ms in ok if ms <= within_ms)
            ordered = sorted(ms for _, ms in results)
            return "%d of %d within %d ms (%d answered; median %.1f ms, slowest %.1f ms)" % (
                fast, len(results), within_ms, len(ok), ordered[len(ordered) // 2], ordered[-1])

        print("descriptor limit %d (program on cores %s), %d connections sending nothing, reopened as soon as "
              "closed (%d reopened; the program held %d descriptors%s): new /ping %s; new bridge %s; "
              "the %d bridges opened before echoed %d of %d times; %d 'Accept error' lines, %d shedding lines"
              % (nofile, cores, nofile + extra, reopened, held, "" if filled else ", never near the limit",
                 summary(pings), summary(news), bridges, kept, bridges * (tries // 10), len(errors),
                 len(shed_lines)))


# --- CPU cost of hostile request heads and frame shapes ------------------------

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")



def server_frames(data):
    """Counts of the whole frames in `data` and whether the last is cut:
    (frames, cut)."""
    at, frames = 0, 0
    while at < len(data):
        if len(data) - at < 2:
            return frames, True
        length = data[at + 1] & 0x7F
        head = 2
        if length == 126:
            head = 4
            if len(data) - at < head:
                return frames, True
            length = struct.unpack("!H", data[at + 2:at + 4])[0]
        elif length == 127:
            head = 10
            if len(data) - at < head:
                return frames, True
            length = struct.unpack("!Q", data[at + 2:at + 10])[0]
        if len(data) - at < head + length:
            return frames, True
        at += head + length
        frames += 1
    return frames, False


def browsers_ending_mid_frame(binary, count):
    """Browsers that stop reading while their destination floods them, so
    that a message to them is half written, then end their side (FIN) and
    read again: how many got a frame cut short before the end."""
    with Stage(binary, Flood, idle=False) as stage:
        prog, dest, socks = stage.prog, stage.dest, stage.socks
        for _ in range(count):
            s = ws_open(prog.port, "/to/127.0.0.1:%d" % dest.port)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            socks.append(s)
        time.sleep(0.5)  # the way to each browser fills up
        for s in socks:
            s.shutdown(socket.SHUT_WR)
        time.sleep(0.5)  # the program sees the ends before the browsers read again
        cut = whole = unended = 0
        for s in socks:
            s.settimeout(15)
            data = bytearray()
            try:
                while True:
                    chunk = s.recv(MIB)
                    if not chunk:
                        break
                    data += chunk
            except socket.timeout:
                unended += 1
                continue
            except OSError:
                pass  # reset after the end limit: what came before still counts
            frames, was_cut = server_frames(bytes(data))
            cut += was_cut
            whole += not was_cut
        print("browsers ending mid-frame: %d bridges, %d got a frame cut short, %d only whole frames, %d not ended in 15 s"
              % (count, cut, whole, unended))

def cpu_seconds(pid):
    """utime + stime of the whole process (all its threads), from /proc/PID/stat."""
    with open("/proc/%d/stat" % pid) as f:
        after_name = f.read().rpartition(")")[2].split()  # the name may hold spaces
    return (int(after_name[11]) + int(after_name[12])) / CLOCK_TICKS  # fields 14 and 15


class Replies:
    """The program's replies on one connection, in order. The program frames
    every body with Content-Length; a 101 has none."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()
        self.ended = None  # how the connection stopped giving bytes, once it has

    def _more(self):
        if self.ended:
            return False
        try:
            chunk = self.sock.recv(MIB)
        except socket.timeout:
            self.ended = "no reply in %.0f s" % self.sock.gettimeout()
            return False
        except OSError:
            chunk = b""
        if not chunk:
            self.ended = "closed"
            return False
        self.buf += chunk
        return True

    def next(self):
        """(status, fields, body) of the next reply, body None when it was cut
        short; None when the connection ended before a reply head."""
        while True:
            end = self.buf.find(b"\r\n\r\n")
            if end >= 0:
                break
            if len(self.buf) > MIB:
                raise RuntimeError("reply head over 1 MiB: %r" % bytes(self.buf[:80]))
            if not self._more():
                return None
        lines = bytes(self.buf[:end]).split(b"\r\n")
        del self.buf[:end + 4]
        m = re.match(rb"HTTP/1\.[01] (\d{3})(?: |$)", lines[0])
        if not m:
            raise RuntimeError("not an HTTP reply: %r" % lines[0][:80])
        status = int(m.group(1))
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            fields[name.strip().lower()] = value.strip()
        length = 0 if status == 101 else int(fields.get(b"content-length", b"0"))
        while len(self.buf) < length:
            if not self._more():
                return status, fields, None
        body = bytes(self.buf[:length])
        del self.buf[:length]
        return status, fields, body

    def label(self, reply):
        if reply is None:
            return self.ended
        status, _, body = reply
        return str(status) if body is not None else "%d cut short" % status


def send_quietly(s, data):
    """sendall; False when the program has closed or stopped reading (it
    answers 431 and closes while an over-long head is still arriving)."""
    try:
        s.sendall(data)
        return True
    except OSError:
        return False


def head_connection(port, timeout=30.0):
    s = connect(port)
    s.settimeout(timeout)
    return s


def one_request(port, request, piece=None, pause=0.0):
    """One connection, one request, sent whole or `piece` bytes per send()
    with `pause` seconds between sends; the label of the reply (or of how the
    connection ended)."""
    with head_connection(port) as s:
        if piece is None:
            send_quietly(s, request)
        else:
            for at in range(0, len(request), piece):
                if not send_quietly(s, request[at:at + piece]):
                    break
                if pause:
                    time.sleep(pause)
        replies = Replies(s)
        return replies.label(replies.next())


def bridge_frames(ctx, data, payload, per_send=None, wait=30.0):
    """Opens a bridge to the sink and sends `data` (masked frames carrying
    `payload` zero bytes in all) whole, or `per_send` bytes per send(); waits
    until the sink has the payload. The label says whether it arrived intact."""
    sink = ctx.sink
    got0, nonzero0 = sink.received, sink.nonzero
    ws = ws_open(ctx.port, "/to/127.0.0.1:%d" % sink.port)
    ws.settimeout(wait)
    try:
        if per_send is None:
            sent = send_quietly(ws, data)
        else:
            sent = True
            for at in range(0, len(data), per_send):
                if not send_quietly(ws, data[at:at + per_send]):
                    sent = False
                    break
        wait_until(lambda: sink.received - got0 >= payload, wait, step=0.005)
    finally:
        ws.close()
    got, nonzero = sink.received - got0, sink.nonzero - nonzero0
    if got == payload and nonzero == 0:
        return "relayed"
    return "sink got %d of %d bytes%s%s" % (got, payload, ", %d not zero" % nonzero if nonzero else "",
                                           "" if sent else ", send failed")


def zero_frames(count, size):
    """`count` masked binary frames of `size` zero bytes: the masked payload is
    the mask itself, repeated."""
    mask = os.urandom(4)
    frame = frame_head(size, mask) + (mask * (size // 4 + 1))[:size]
    return frame * count


class Shape:
    """One hostile input: `send(ctx)` puts it to the program once and returns
    (bytes sent, labels of the replies)."""

    def __init__(self, name, send, www=False, sink=False, max_bytes=32 * MIB):
        self.name = name
        self.send = send
        self.www = www
        self.sink = sink
        self.max_bytes = max_bytes


class ShapeContext:
    def __init__(self, port, sink, file_name, file_size):
        self.port = port
        self.sink = sink
        self.file_name = file_name
        self.file_size = file_size


def range_field(parts, limit=60000):
    """ "bytes=" and the parts (first, last) in order, as many as fit in
    `limit` bytes; the field and the number of parts."""
    out = ["bytes="]
    size = len(out[0])
    count = 0
    for first, last in parts:
        element = "%s%d-%d" % ("," if count else "", first, last)
        if size + len(element) > limit:
            break
        out.append(element)
        size += len(element)
        count += 1
    return "".join(out), count


def head_shapes(file_name, file_size):
    start = b"GET /ping HTTP/1.1\r\nHost: x\r\n"
    shapes = []

    ping = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: limits-probe\r\n\r\n"

    def ping_stream(ctx, per_connection=1000, batch=100):
        labels = []
        sent = 0
        with head_connection(ctx.port) as s:
            replies = Replies(s)
            for _ in range(per_connection // batch):
                if not send_quietly(s, ping * batch):
                    break
                sent += len(ping) * batch
                for _ in range(batch):
                    reply = replies.next()
                    labels.append(replies.label(reply))
                    if reply is None:
                        return sent, labels
        return sent, labels

    shapes.append(Shape("plain GET /ping stream (%d B, 1,000 per connection)" % len(ping), ping_stream))

    def whole(name, request, piece=None, pause=0.0, **kw):
        shapes.append(Shape(name, lambda ctx: (len(request), [one_request(ctx.port, request, piece, pause)]),
                            **kw))

    whole("34,500 'Connection: a' lines", start + b"Connection: a\r\n" * 34500 + b"\r\n")
    whole("69,000 'Connection: a' lines", start + b"Connection: a\r\n" * 69000 + b"\r\n")
    whole("70,000 'Connection: a' lines, past the limit", start + b"Connection: a\r\n" * 70000 + b"\r\n")
    whole("200,000 'a:b' fields", start + b"a:b\r\n" * 200000 + b"\r\n")
    long_lines = start + b"".join(b"X-Long-%02d: " % i + b"a" * 60000 + b"\r\n" for i in range(16)) + b"\r\n"
    whole("16 lines of 60 KB, sent whole", long_lines)
    # Sent back to back, the pieces pile up and the program reads several
    # at a time; 0.1 ms apart, it reads each one as it comes.
    whole("16 lines of 60 KB, 300 B per send, 0.1 ms apart", long_lines, piece=300, pause=0.0001)
    tokens = b", ".join(bytes([97 + i % 26]) for i in range(20000))
    whole("16 Connection lines of 20,000 tokens (60 KB)",
          b"GET / HTTP/1.1\r\nHost: x\r\n" + (b"Connection: " + tokens + b"\r\n") * 16 + b"\r\n")

    def ranges(name, parts):
        field, count = range_field(parts)
        request = ("GET /%s HTTP/1.1\r\nHost: x\r\nRange: %s\r\n\r\n" % (file_name, field)).encode()

        def send(ctx):
            with head_connection(ctx.port) as s:
                send_quietly(s, request)
                replies = Replies(s)
                reply = replies.next()
                label = replies.label(reply)
                if reply is not None and reply[0] == 206 and reply[2] is not None:
                    got = reply[2].count(b"\r\nContent-Range: bytes ")
                    label += " (%d parts)" % got if got == count else " (%d of %d parts)" % (got, count)
            return len(request), [label]

        shapes.append(Shape(name % count, send, www=True))

    ranges("Range of %d one-byte parts, sorted", ((2 * i, 2 * i) for i in range(file_size // 2)))
    # 128-byte parts inside the first 4 KiB, out of order and overlapping;
    # their sum stays under the file's size, so they are all served.
    ranges("Range of %d overlapping parts, unsorted",
           (((i * 7919) % 4096, (i * 7919) % 4096 + 127) for i in range(file_size // 128)))

    key = base64.b64encode(os.urandom(16))
    whole("/ + 340,000 x '%61', -www DIR",
          b"GET /" + b"%61" * 340000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", www=True)
    whole("/to/ + 340,000 x '%61' upgrade",
          b"GET /to/" + b"%61" * 340000 + b":1 HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
          b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + key + b"\r\n\r\n")

    def frames(name, count, size, per_send=None, **kw):
        data = zero_frames(count, size)
        shapes.append(Shape(name, lambda ctx: (len(data), [bridge_frames(ctx, data, count * size, per_send)]),
                            sink=True, **kw))

    frames("frames of 64 KiB, 4 MiB per bridge, sent whole", 64, 65536, max_bytes=256 * MIB)
    frames("frames of 1 byte, 150,000 per bridge, sent whole", 150000, 1)
    frames("frames of 1 KiB, 64 KiB per bridge, 1 byte per send", 63, 1024, per_send=1)
    return shapes


def measure_shape(binary, shape, www, file_name, file_size, min_cpu, budget):
    """Starts the program afresh and puts `shape` to it until it has used
    `min_cpu` seconds of CPU, `shape.max_bytes` have gone in, or `budget`
    seconds have passed (at least once). Returns (bytes, repetitions, labels,
    CPU seconds, wall seconds)."""
    with Stage(binary, Sink if shape.sink else None, idle=False, www=www if shape.www else "off") as stage:
        prog = stage.prog
        ctx = ShapeContext(prog.port, stage.dest, file_name, file_size)
        cpu0 = cpu_seconds(prog.pid)
        started = time.monotonic()
        sent = 0
        reps = 0
        labels = []
        while True:
            n, got = shape.send(ctx)
            sent += n
            reps += 1
            labels += got
            wall = time.monotonic() - started
            if (cpu_seconds(prog.pid) - cpu0 >= min_cpu or sent >= shape.max_bytes or wall >= budget
                    or prog.proc.poll() is not None):
                break
        # Closing the last connections is part of the cost.
        time.sleep(0.1)
        cpu = cpu_seconds(prog.pid) - cpu0
        if prog.proc.poll() is not None:
            labels.append("program exited (%d)" % prog.proc.returncode)
        return sent, reps, labels, cpu, wall


def spread(values, fmt):
    lo, hi = min(values), max(values)
    return fmt % lo if fmt % lo == fmt % hi else (fmt + "-" + fmt) % (lo, hi)


def head_costs(binary, runs, min_cpu=1.0, budget=4.0):
    """CPU the program spends per MiB of hostile request heads and WebSocket
    frame shapes, beside a plain stream of small requests."""
    file_size = MIB
    with tempfile.TemporaryDirectory(prefix="limits_probe-") as www:
        with open(os.path.join(www, "index.html"), "w") as f:
            f.write("<!doctype html><title>limits probe</title>\n")
        file_name = "one-mib.bin"
        with open(os.path.join(www, file_name), "wb") as f:
            f.write(bytes(range(256)) * (file_size // 256))
        shapes = head_shapes(file_name, file_size)
        results = [[] for _ in shapes]
        for run in range(runs):
            print("head shapes: run %d of %d" % (run + 1, runs), file=sys.stderr, flush=True)
            for i, shape in enumerate(shapes):
                results[i].append(measure_shape(binary, shape, www, file_name, file_size, min_cpu, budget))

    def per_mib(result):
        sent, _, _, cpu, _ = result
        return cpu / (sent / MIB)

    base = sorted(per_mib(r) for r in results[0])[len(results[0]) // 2]
    print("head and frame shapes: program CPU (utime+stime, %d ticks/s) per MiB sent, min-max of %d run(s); "
          "each run sends a shape until %.1f s CPU, its byte cap or %.0f s; x = median / median of the first line"
          % (CLOCK_TICKS, runs, min_cpu, budget))
    for shape, rs in zip(shapes, results):
        counts = Counter(label for r in rs for label in r[2])
        reply = ", ".join(label if len(counts) == 1 else "%s x%d" % (label, n) for label, n in counts.items())
        sent_each = rs[0][0] // rs[0][1]
        median = sorted(per_mib(r) for r in rs)[len(rs) // 2]
        print("  %-52s %9s B x %-7s reply %s: CPU %s s/MiB (x%.3g), wall %s s for %s MiB"
              % (shape.name, "{:,}".format(sent_each), spread([r[1] for r in rs], "%d"), reply,
                 spread([per_mib(r) for r in rs], "%.3g"), median / base if base > 0 else float("nan"),
                 spread([r[4] for r in rs], "%.2f"), spread([r[0] / MIB for r in rs], "%.1f")))


# --- unanswered name lookups ---------------------------------------------------

def unanswered_lookups(binary, count, name_server="127.0.0.153"):
    """`count` bridges to distinct names that a name server never answers:
    the program's threads and memory while they are pending. The program
    runs in a mount namespace of its own (unshare -m, so root) whose
    resolv.conf names a UDP socket of this script's on a loopback address,
    which reads the queries and answers none; nothing leaves the machine."""
    if os.geteuid() != 0:
        print("unanswered lookups: skipped (a private resolv.conf needs root)")
        return
    dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        dns.bind((name_server, 53))
    except OSError as e:
        print("unanswered lookups: skipped (cannot listen on %s:53: %s)" % (name_server, e))
        return
    dns.settimeout(0.2)
    queries = [0]
    stop = threading.Event()

    def swallow():  # ends with the scenario
        while not stop.is_set():
            try:
                dns.recvfrom(1500)
                queries[0] += 1
            except socket.timeout:
                pass

    reader = threading.Thread(target=swallow, daemon=True)
    reader.start()
    try:
        with tempfile.TemporaryDirectory(prefix="limits-probe-") as folder:
            with open(os.path.join(folder, "resolv.conf"), "w") as f:
                f.write("nameserver %s\noptions timeout:30 attempts:1\n" % name_server)
            with open(os.path.join(folder, "nsswitch.conf"), "w") as f:
                f.write("hosts: files dns\n")
            mounts = ("mount --bind %s/resolv.conf /etc/resolv.conf && "
                      "mount --bind %s/nsswitch.conf /etc/nsswitch.conf" % (folder, folder))
            launcher = ["unshare", "-m", "--propagation", "private", "sh", "-c", mounts + ' && exec "$0" "$@"']
            with Stage(binary, idle=False, launcher=launcher) as stage:
                prog, socks = stage.prog, stage.socks
                if not ping(prog.port, 2.0):
                    print("unanswered lookups: the program does not answer /ping")
                    return
                threads_before = prog.status("Threads")
                for i in range(count):
                    socks.append(ws_open(prog.port, "/to/quiet-%d.probe.invalid:80" % i))
                most = 0
                for _ in range(30):
                    most = max(most, prog.status("Threads"))
                    time.sleep(0.1)
                print("unanswered lookups: %d pending: %d threads (%d before), RSS %s, "
                      "%d queries reached the name server"
                      % (count, most, threads_before, mb(prog.rss()), queries[0]))
    finally:
        stop.set()
        reader.join()
        dns.close()

class EchoProbe:
    """Bridges to an Echo, spread over the program's workers by their
    number; every `period` s one 8-byte message goes out on each at once and
    the time until each comes back is kept. One thread, stopped by stop()."""

    def __init__(self, port, echo_port, bridges, period=0.005):
        self.socks = [ws_open(port, "/to/127.0.0.1:%d" % echo_port) for _ in range(bridges)]
        self.period = period
        self.waits = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        mask = b"\x01\x02\x03\x04"
        frame = frame_head(8, mask) + masked(b"echo-me!", mask)
        sel = selectors.DefaultSelector()
        for s in self.socks:
            sel.register(s, selectors.EVENT_READ)
        deadline = time.monotonic() + 300
        while not self.stopping.is_set() and time.monotonic() < deadline:
            sent = time.monotonic()
            for s in self.socks:
                s.sendall(frame)
            pending = {s: 10 for s in self.socks}  # an unmasked reply: 2-byte head, 8 bytes
            while pending and time.monotonic() < sent + 30:
                for key, _ in sel.select(1.0):
                    got = key.fileobj.recv(pending[key.fileobj])
                    if not got:
                        raise RuntimeError("echo probe: a bridge closed")
                    pending[key.fileobj] -= len(got)
                    if pending[key.fileobj] == 0:
                        del pending[key.fileobj]
                        with self.lock:
                            self.waits.append(time.monotonic() - sent)
            time.sleep(max(0.0, sent + self.period - time.monotonic()))
        sel.close()

    def take(self):
        """The waits since the last take, in ms, sorted."""
        with self.lock:
            waits, self.waits = self.waits, []
        return sorted(w * 1000 for w in waits)

    def stop(self):
        self.stopping.set()
        self.thread.join(35)
        close_all(self.socks)


def many_entries_folder(www, entries):
    """`www`/big with `entries` empty files (no index.html) beside an
    index.html; the size of its listing page, in bytes."""
    big = os.path.join(www, "big")
    os.mkdir(big)
    with open(os.path.join(www, "index.html"), "w") as f:
        f.write("<p>page</p>\n")
    for i in range(entries):
        os.close(os.open(os.path.join(big, "entry-%07d.txt" % i), os.O_CREAT | os.O_WRONLY, 0o644))
    line = len('<a href="entry-0000000.txt">entry-0000000.txt</a>\n')
    return len("<pre>\n") + entries * line + len("</pre>\n")


LISTING_REQUEST = b"GET /big/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"


def large_listings(binary, entries, parallel):
    """A page folder with a folder of `entries` empty files (no index.html)
    beside its index.html:
    one listing of it, then `parallel` at once, each read whole by a client
    of its own. Peak (VmHWM) and kept RSS after each, and what the listings
    do to bridges on the program's workers: the longest and 99th percentile
    wait for an echo through a bridge while the listings run, against the
    same without them."""
    with tempfile.TemporaryDirectory(prefix="limits-probe-www-") as www:
        many_entries_folder(www, entries)
        with Stage(binary, Echo, www=www) as stage:
            prog, echo, rss0 = stage.prog, stage.dest, stage.rss0
            probe = EchoProbe(prog.port, echo.port, 4 * (os.cpu_count() or 1))
            try:
                time.sleep(1.0)
                probe.take()
                time.sleep(2.0)
                quiet = probe.take()

                def listing(sizes, i):
                    buf = bytearray(1 << 20)
                    with socket.create_connection(("127.0.0.1", prog.port), timeout=120) as s:
                        s.sendall(LISTING_REQUEST)
                        while True:
                            got = s.recv_into(buf)
                            if not got:
                                break
                            sizes[i] += got

                def listings(count, go, results):
                    go.wait(60)
                    sizes = [0] * count
                    clients = [threading.Thread(target=listing, args=(sizes, i)) for i in range(count)]
                    for c in clients:
                        c.start()
                    for c in clients:
                        c.join(300)
                    results.put(sizes)

                def figures(waits):
                    if not waits:
                        return "no echoes"
                    return "longest %.1f ms, p99 %.1f ms, %d echoes" % (waits[-1], waits[len(waits) * 99 // 100],
                                                                        len(waits))

                print("large listings: %d entries, %d bridges; echo without listings: %s"
                      % (entries, len(probe.socks), figures(quiet)))
                for count in (1, parallel):
                    # The readers run in a process of their own, so that they
                    # do not hold up the probe's thread in this one.
                    mp = multiprocessing.get_context("fork")
                    results = mp.Queue()
                    go = mp.Event()
                    readers = mp.Process(target=listings, args=(count, go, results))
                    readers.start()
                    time.sleep(0.5)  # the fork is over before the echoes are counted
                    probe.take()
                    started = time.monotonic()
                    go.set()
                    sizes = results.get(timeout=300)
                    readers.join(10)
                    took = time.monotonic() - started
                    during = probe.take()
                    time.sleep(3.0)  # what is given back once a burst is over can take a moment
                    kept = prog.settled_rss()
                    print("large listings: %d at once: %.2f s, replies of %s bytes; peak RSS %s, kept %s (+%s); "
                          "echo during: %s (longest +%.1f ms)"
                          % (count, took, sorted(set(sizes)), mb(prog.peak()), mb(kept), mb(kept - rss0),
                             figures(during), (during[-1] if during else 0) - (quiet[-1] if quiet else 0)))
            finally:
                probe.stop()


# --- what hostile clients leave in shared state ------------------------------

def distinct_disallowed_hosts(binary, count, batch=500):
    """`count` upgrade requests on one connection, each for a different
    200-byte host that -allow refuses, each logged once: RSS at the end and
    once the connection has closed (what the once-only log keeps of them),
    and what the log said about its keys."""
    with Stage(binary, extra=["-allow", "gamehost"]) as stage:
        prog, rss0 = stage.prog, stage.rss0
        lines0 = len(prog.lines)
        s = connect(prog.port)
        stage.socks.append(s)
        answered = 0
        replies = Replies(s)
        for start in range(0, count, batch):
            requests = ["GET /to/h%07d-%s:1 HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
                        "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n\r\n" % (i, "x" * 191)
                        for i in range(start, min(count, start + batch))]
            s.sendall("".join(requests).encode())
            for _ in requests:
                reply = replies.next()
                if reply is None or reply[0] != 403:
                    raise RuntimeError("distinct hosts: %s after %d replies" % (replies.label(reply), answered))
                answered += 1
        wait_until(lambda: len(prog.lines) - lines0 >= count, 20)
        rss1 = prog.settled_rss()
        close_all(stage.socks)
        kept = prog.quiet_rss()
        logged = prog.lines[lines0:]
        refused = sum(1 for l in logged if "refused disallowed host" in l)
        about_log = [l.split(" ", 2)[2] for l in logged if "once-only" in l]
        print("distinct refused hosts (-allow gamehost): %d of 200 bytes: %d answered 403, %d logged; "
              "RSS +%s at the end (%s per host), +%s after the close; the log said: %s"
              % (count, answered, refused, mb(rss1 - rss0), kb((rss1 - rss0) / count), mb(kept - rss0),
                 " / ".join(about_log) if about_log else "nothing"))


def read_listing(port, timeout):
    """One listing of /big/ read whole on a new connection: (seconds, body
    bytes)."""
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(LISTING_REQUEST)
        reply = recv_until_closed(s, 1 << 30)
    return time.monotonic() - started, len(reply) - reply.find(b"\r\n\r\n") - 4


def cpu_settled(pid, timeout, step=1.0):
    """The process's CPU seconds once a `step` goes by with under 2% of it
    used (or at the time-out)."""
    last = cpu_seconds(pid)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        time.sleep(step)
        now = cpu_seconds(pid)
        if now - last < 0.02 * step:
            return now
        last = now
    return last


def gone_listing_clients(binary, entries, count):
    """`count` connections each ask for the listing of a folder of `entries`
    and all close at once, before reading anything; just after, one client
    asks for the same listing and reads it whole: how long it waited, and
    the program's CPU from the first request until its CPU stops rising."""
    with tempfile.TemporaryDirectory(prefix="limits-probe-www-") as www:
        page = many_entries_folder(www, entries)
        with Stage(binary, www=www) as stage:
            prog, socks = stage.prog, stage.socks
            cpu0 = cpu_seconds(prog.pid)
            for _ in range(count):
                s = connect(prog.port)
                s.sendall(LISTING_REQUEST)
                socks.append(s)
            close_all(socks)
            waited, got = read_listing(prog.port, 300)
            cpu = cpu_settled(prog.pid, 300) - cpu0
            print("listings for clients that have gone: %d requests for a %d-entry listing, closed at once: "
                  "a real request after them answered in %.2f s (%d of %d bytes); program CPU %.1f s"
                  % (count, entries, waited, got, page, cpu))


def unread_listings(binary, entries, count, hold=40.0, step=5.0, cap_mib=8192):
    """`count` connections each ask for the listing of a folder of `entries`
    and never read (a 64 KiB receive buffer each): RSS and descriptors every
    `step` s until RSS stops rising, `hold` s pass or RSS passes `cap_mib`;
    then RSS once they have all closed."""
    with tempfile.TemporaryDirectory(prefix="limits-probe-www-") as www:
        page = many_entries_folder(www, entries)
        with Stage(binary, www=www) as stage:
            prog, socks, rss0, fds0 = stage.prog, stage.socks, stage.rss0, stage.fds0
            for _ in range(count):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
                s.settimeout(30)
                s.connect(("127.0.0.1", prog.port))
                s.sendall(LISTING_REQUEST)
                socks.append(s)
            samples = []
            most_fds = 0
            started = time.monotonic()
            while time.monotonic() - started < hold:
                time.sleep(step)
                samples.append(prog.rss())
                most_fds = max(most_fds, prog.fds() - fds0)
                if samples[-1] - rss0 > cap_mib * 1024:
                    break
                if len(samples) >= 2 and abs(samples[-1] - samples[-2]) <= max(1024, samples[-2] // 100):
                    break
            peak = prog.peak()
            close_all(socks)
            kept = prog.quiet_rss()
            print("unread listings: %d readers of a %d-entry listing (%s page) that never read: RSS %s "
                  "(every %.0f s), peak +%s, at most %d descriptors beside the idle ones; +%s after they closed"
                  % (count, entries, mb(page / 1024), ", ".join("+" + mb(r - rss0) for r in samples), step,
                     mb(peak - rss0), most_fds, mb(kept - rss0)))


def unread_range_replies(binary, count, parts=16382, file_size=16384):
    """`count` connections each ask a page folder's file of `file_size` bytes
    for `parts` one-byte ranges ("0-0", as many as the 65,533-byte field
    limit holds: a multipart reply of about 1.8 MiB) and never read. RSS
    once it has settled (and its peak), the connections the program still
    holds, its CPU time per request, and what the replies do to bridges on
    the program's workers: the longest and 99th percentile wait for an echo
    while the requests are answered, against the same 2 s before them. The
    connections are made in a process of their own, so that its sends do not
    hold up the probe's thread in this one."""
    with tempfile.TemporaryDirectory(prefix="limits-probe-www-") as www:
        with open(os.path.join(www, "index.html"), "w") as f:
            f.write("<p>page</p>\n")
        with open(os.path.join(www, "ranges.bin"), "wb") as f:
            f.write(bytes(range(256)) * (file_size // 256))
        field = "bytes=" + ",".join(["0-0"] * parts)
        request = ("GET /ranges.bin HTTP/1.1\r\nHost: x\r\nRange: %s\r\n\r\n" % field).encode()
        with Stage(binary, Echo, www=www) as stage:
            prog, echo, rss0 = stage.prog, stage.dest, stage.rss0
            probe = EchoProbe(prog.port, echo.port, 4 * (os.cpu_count() or 1))
            try:
                time.sleep(1.0)
                probe.take()
                time.sleep(2.0)
                quiet = probe.take()
                open0 = established(prog.port)

                def readers(go, sent, done):
                    go.wait(60)
                    socks = []
                    for _ in range(count):
                        s = connect(prog.port)
                        s.sendall(request)
                        socks.append(s)
                    sent.set()
                    done.wait(300)
                    close_all(socks)

                def figures(waits):
                    if not waits:
                        return "no echoes"
                    return "longest %.1f ms, p99 %.1f ms, %d echoes" % (waits[-1], waits[len(waits) * 99 // 100],
                                                                        len(waits))

                mp = multiprocessing.get_context("fork")
                go, sent, done = mp.Event(), mp.Event(), mp.Event()
                child = mp.Process(target=readers, args=(go, sent, done))
                child.start()
                time.sleep(0.5)  # the fork is over before the echoes are counted
                probe.take()
                cpu0 = cpu_seconds(prog.pid)
                go.set()
                sent.wait(120)
                time.sleep(2.0)  # the replies are made as far as the sockets take them
                held = prog.settled_rss()
                cpu = cpu_seconds(prog.pid) - cpu0
                during = probe.take()
                still = established(prog.port) - open0
                done.set()
                child.join(30)
                kept = prog.quiet_rss()
                print("unread range replies: %d connections, %d one-byte ranges each: RSS %s (+%s), peak %s, "
                      "%d still open; %.1f ms CPU per request; after closing %s (+%s)"
                      % (count, parts, mb(held), mb(held - rss0), mb(prog.peak()), still, 1000 * cpu / count,
                         mb(kept), mb(kept - rss0)))
                print("unread range replies: echo without them: %s; while answered: %s (longest +%.1f ms)"
                      % (figures(quiet), figures(during), (during[-1] if during else 0) - (quiet[-1] if quiet else 0)))
            finally:
                probe.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary")
    parser.add_argument("--half", type=int, default=2000, help="connections with half-sent headers")
    parser.add_argument("--long", type=int, default=20, help="connections with ~1 MB unfinished headers")
    parser.add_argument("--many-long", type=int, default=2000,
                        help="connections with 1,040,000-byte unfinished headers, against the heads' budget")
    parser.add_argument("--kept", type=int, default=200, help="idle keep-alive connections after a 1 MB head")
    parser.add_argument("--budget", action="store_true",
                        help="only the unfinished and finished large heads")
    parser.add_argument("--message-mib", type=int, default=200, help="size of the large message")
    parser.add_argument("--stream-mib", type=int, default=512,
                        help="size of the message sent in 16 KiB fragments to show it is not held whole")
    parser.add_argument("--messages", action="store_true",
                        help="only the large-message rows and the browsers that leave them")
    parser.add_argument("--leaving", type=int, default=50,
                        help="browsers that leave a message to a destination that never reads")
    parser.add_argument("--leaving-mib", type=int, default=4, help="size of the message they leave")
    parser.add_argument("--bridges", type=int, default=1000, help="idle bridges")
    parser.add_argument("--stalled", type=int, nargs="*", default=[500, 2000],
                        help="bridges whose destination never reads (one run per count)")
    parser.add_argument("--stalled-only", action="store_true",
                        help="only the bridges whose destination never reads")
    parser.add_argument("--names", type=int, default=20000, help="distinct refused destination names")
    parser.add_argument("--hold", type=float, default=10.0, help="seconds the half-sent headers are held")
    parser.add_argument("--heads", action="store_true",
                        help="only the CPU cost of hostile request heads and frame shapes")
    parser.add_argument("--head-runs", type=int, default=3, help="runs of each head or frame shape")
    parser.add_argument("--bursts", action="store_true",
                        help="only the resident size after bursts (rounds of large messages, many connections)")
    parser.add_argument("--lookups", type=int, default=1000,
                        help="bridges to distinct names a name server never answers (needs root)")
    parser.add_argument("--listing-entries", type=int, default=200_000,
                        help="entries of the folder whose listing is asked for")
    parser.add_argument("--listings", type=int, default=30, help="listings of that folder asked for at once")
    parser.add_argument("--only-listings", action="store_true", help="only the large listings")
    parser.add_argument("--mid-frame", type=int, default=200,
                        help="browsers that end while a message to them is half written")
    parser.add_argument("--mid-frame-only", action="store_true", help="only those browsers")
    parser.add_argument("--hosts", type=int, default=200_000,
                        help="distinct refused hosts, for what the once-only log keeps of them")
    parser.add_argument("--gone", type=int, default=1500,
                        help="listing requests whose clients all close at once")
    parser.add_argument("--unread", type=int, default=500, help="listing requests whose clients never read")
    parser.add_argument("--hostile-state", action="store_true",
                        help="only what hostile clients leave in shared state: the distinct refused hosts, "
                             "the listings for clients that have gone and those never read")
    parser.add_argument("--range-readers", type=int, default=1000,
                        help="connections that ask for a 16,382-range reply and never read it")
    parser.add_argument("--only-ranges", action="store_true", help="only the unread range replies")
    parser.add_argument("--flood-nofile", type=int, default=20000,
                        help="the program's descriptor limit for the flood of connections that send nothing")
    parser.add_argument("--flood-tries", type=int, default=100, help="new /ping requests and bridges during it")
    parser.add_argument("--flood", action="store_true", help="only that flood")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)

    # This script and the program (which inherits the limit) each hold about
    # two descriptors per connection or bridge; the flood's attacker, a
    # process of its own, holds all of its connections.
    need = max(args.half, args.many_long, 2 * args.bridges, args.range_readers, 2 * args.lookups,
               2 * max(args.stalled, default=0), 2 * args.gone, 2 * args.unread) + 200
    flood_need = args.flood_nofile + 400
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < max(need, flood_need):
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, max(need, flood_need)))  # as root
            hard = max(need, flood_need)
        except (ValueError, OSError):
            pass
    want = max(need, flood_need)
    if soft != resource.RLIM_INFINITY and soft < want:
        new = want if hard == resource.RLIM_INFINITY else min(want, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (new, hard))
        soft = new
    if soft != resource.RLIM_INFINITY and soft < flood_need:
        args.flood_nofile = soft - 400
        print("descriptor limit %d: the flood's limit scaled down to %d" % (soft, args.flood_nofile))
    if soft != resource.RLIM_INFINITY and soft < need:
        scale = (soft - 200) / (need - 200)
        args.half = int(args.half * scale)
        args.many_long = int(args.many_long * scale)
        args.bridges = int(args.bridges * scale)
        print("descriptor limit %d: counts scaled down to %d and %d" % (soft, args.half, args.bridges))

    print("limits_probe %s  %s  %d cores  Linux %s  Python %s"
          % (datetime.date.today().isoformat(), binary, os.cpu_count(), platform.release(),
             platform.python_version()))
    started = time.monotonic()
    if args.flood:
        descriptor_flood(binary, args.flood_nofile, args.flood_tries)
        print("done in %.0f s" % (time.monotonic() - started))
        return
    if args.stalled_only:
        for count in args.stalled:
            stalled_bridges(binary, count)
        print("done in %.0f s" % (time.monotonic() - started))
        return
    if args.mid_frame_only:
        browsers_ending_mid_frame(binary, args.mid_frame)
        print("done in %.0f s" % (time.monotonic() - started))
        return
    if args.budget:
        long_headers(binary, args.long, 1_000_000)
        many_long_headers(binary, args.many_long, 1_040_000)
        idle_after_large_head(binary, args.kept, 1_000_000)
        print("done in %.0f s" % (time.monotonic() - started))
        return
    if args.heads:
        head_costs(binary, args.head_runs)
        print("done in %.0f s" % (time.monotonic() - started))
        return
    if args.only_listings:
        large_listings(binary, args.listing_entries, args.listings)
        print("done in %.0f s" % (time.monotonic() - started))
        return
    if args.hostile_state:
        distinct_disallowed_hosts(binary, args.hosts)
        gone_listing_clients(binary, args.listing_entries, args.gone)
        unread_listings(binary, args.listing_entries, args.unread)
        print("done in %.0f s" % (time.monotonic() - started))
        return
    if args.only_ranges:
        unread_range_replies(binary, args.range_readers)
        print("done in %.0f s" % (time.monotonic() - started))
        return
    if args.bursts:
        burst_rounds(binary, 3, 100, 16)
        many_then_closed(binary, 2000, 20)
        print("done in %.0f s" % (time.monotonic() - started))
        return
    if args.messages:
        large_message(binary, args.message_mib)
        large_message(binary, args.message_mib, fragment_kib=16)
        large_message(binary, args.stream_mib, fragment_kib=16)
        for how in ("close frame", "FIN", "reset"):
            leaving_browsers(binary, args.leaving, args.leaving_mib, how)
        print("done in %.0f s" % (time.monotonic() - started))
        return
    half_sent_headers(binary, args.half, args.hold)
    long_headers(binary, args.long, 1_000_000)
    many_long_headers(binary, args.many_long, 1_040_000)
    idle_after_large_head(binary, args.kept, 1_000_000)
    large_message(binary, args.message_mib)
    large_message(binary, args.message_mib, fragment_kib=16)
    large_message(binary, args.stream_mib, fragment_kib=16)
    for how in ("close frame", "FIN", "reset"):
        leaving_browsers(binary, args.leaving, args.leaving_mib, how)
    browsers_ending_mid_frame(binary, args.mid_frame)
    idle_bridges(binary, args.bridges)
    for count in args.stalled:
        stalled_bridges(binary, count)
    burst_rounds(binary, 3, 100, 16)
    many_then_closed(binary, 2000, 20)
    refused_names(binary, args.names)
    unanswered_lookups(binary, args.lookups)
    large_listings(binary, args.listing_entries, args.listings)
    distinct_disallowed_hosts(binary, args.hosts)
    gone_listing_clients(binary, args.listing_entries, args.gone)
    unread_listings(binary, args.listing_entries, args.unread)
    unread_range_replies(binary, args.range_readers)
    head_costs(binary, args.head_runs)
    descriptor_exhaustion(binary)
    descriptor_flood(binary, args.flood_nofile, args.flood_tries)
    print("done in %.0f s" % (time.monotonic() - started))


if __name__ == "__main__":
    main()
