#!/usr/bin/env python3
"""Measures what skarnveld's deliberate lack of limits costs: memory and
descriptors held by half-sent requests, by unfinished headers near the
1 MiB header limit, by one large WebSocket message, by idle bridges and by
distinct refused destination names (each logged once), and what running
out of descriptors does to the accept loop.

    bench/limits_probe.py BINARY [--half N] [--long M] [--message-mib S]
                                 [--bridges K] [--names R] [--hold SECONDS]

Each scenario starts BINARY afresh on 127.0.0.1 (a free port, -www off),
reads its memory (VmRSS, VmHWM) from /proc/PID/status and its descriptors
from /proc/PID/fd, prints one line per figure and stops the program. All
traffic stays on loopback; the TCP destination is a sink run by this script
that reads and discards. The soft descriptor limit is raised (up to the hard
limit) to what the counts need, and the program inherits it, except in the
last scenario, which starts it with a limit of 64 to run it out of
descriptors. Python 3 standard library only; Linux only (/proc). Takes
about half a minute.
"""
import argparse
import base64
import datetime
import hashlib
import os
import platform
import re
import resource
import selectors
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
MIB = 1 << 20


# --- the program under test ---------------------------------------------------

class Program:
    """BINARY on 127.0.0.1, a free port, no page folder; stderr kept."""

    def __init__(self, binary, nofile=None, extra=()):
        def limit():
            if nofile is not None:
                _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, hard))

        self.proc = subprocess.Popen(
            [binary, "-listen", "127.0.0.1", "-port", "0", "-www", "off", *extra],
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


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def close_all(socks):
    for s in socks:
        try:
            s.close()
        except OSError:
            pass
    socks.clear()


def kb(value):
    return "%.1f KiB" % value


def mb(value_kb):
    return "%.1f MiB" % (value_kb / 1024)


# --- a TCP destination that reads and discards --------------------------------

class Sink:
    """Accepts on 127.0.0.1, reads and discards, counts the bytes; holds every
    connection until stopped. One thread; stops by itself after `lifetime`."""

    def __init__(self, lifetime=300.0):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4096)
        self.listener.setblocking(False)
        self.port = self.listener.getsockname()[1]
        self.received = 0
        self.nonzero = 0
        self.accepted = 0
        self.conns = []
        self.stopping = threading.Event()
        self.lifetime = lifetime
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        sel = selectors.DefaultSelector()
        sel.register(self.listener, selectors.EVENT_READ)
        deadline = time.monotonic() + self.lifetime
        while not self.stopping.is_set() and time.monotonic() < deadline:
            for key, _ in sel.select(0.1):
                if key.fileobj is self.listener:
                    try:
                        conn, _ = self.listener.accept()
                    except BlockingIOError:
                        continue
                    conn.setblocking(False)
                    self.conns.append(conn)
                    self.accepted += 1
                    sel.register(conn, selectors.EVENT_READ)
                    continue
                try:
                    data = key.fileobj.recv(MIB)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    sel.unregister(key.fileobj)
                    continue
                self.received += len(data)
                self.nonzero += len(data) - data.count(0)
        sel.close()

    def stop(self):
        self.stopping.set()
        self.thread.join(5)
        close_all(self.conns)
        self.listener.close()


# --- a WebSocket client -------------------------------------------------------

def ws_open(port, path):
    """A real WebSocket handshake; returns the socket after a checked 101."""
    s = connect(port)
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

def baseline(prog):
    rss = prog.rss()
    fds = prog.fds()
    print("idle program: RSS %s (%d kB), %d descriptors" % (mb(rss), rss, fds))
    return rss, fds


def half_sent_headers(binary, count, hold):
    prog = Program(binary)
    socks = []
    try:
        rss0, fds0 = baseline(prog)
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
    finally:
        close_all(socks)
        prog.stop()


def long_headers(binary, count, size):
    prog = Program(binary)
    socks = []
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
    try:
        rss0, fds0 = baseline(prog)
        for _ in range(count):
            s = connect(prog.port)
            s.sendall(request)
            socks.append(s)
        wait_until(lambda: prog.fds() >= fds0 + count, 20)
        rss1 = prog.settled_rss()
        open_now = sum(1 for s in socks if still_open(s))
        print("unfinished %d-byte header (limit %d): %d connections: RSS +%s (%s per connection), "
              "%d still open" % (len(request), MIB, count, mb(rss1 - rss0), mb((rss1 - rss0) / count), open_now))
    finally:
        close_all(socks)
        prog.stop()


def large_message(binary, mib, fragment_kib=None, chunk_mib=1, pause=0.01):
    """One message of `mib` MiB: one frame, or fragments of `fragment_kib` KiB."""
    prog = Program(binary)
    sink = Sink()
    try:
        baseline(prog)
        ws = ws_open(prog.port, "/to/127.0.0.1:%d" % sink.port)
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
        ws.close()
    finally:
        sink.stop()
        prog.stop()


def idle_bridges(binary, count):
    prog = Program(binary)
    sink = Sink()
    socks = []
    try:
        rss0, fds0 = baseline(prog)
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
    finally:
        close_all(socks)
        sink.stop()
        prog.stop()


def refused_names(binary, count, batch=500):
    """Distinct refused destination names, each logged once: the set of names
    already logged is kept for the life of the program."""
    prog = Program(binary, extra=["-allow", "gamehost"])
    s = None
    try:
        rss0, _ = baseline(prog)
        lines0 = len(prog.lines)
        s = connect(prog.port)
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
    finally:
        if s is not None:
            s.close()
        prog.stop()


def descriptor_exhaustion(binary, nofile=64, extra=40, hold=4.0):
    prog = Program(binary, nofile=nofile)
    socks = []
    try:
        fds0 = prog.fds()
        for _ in range(nofile - fds0 + extra):
            socks.append(connect(prog.port))  # the kernel's backlog takes the rest
        time.sleep(hold)
        errors = [l for l in prog.lines if "Accept error" in l]
        delays = [d for l in errors for d in re.findall(r"retrying in (\S+)", l)]
        blocked = not ping(prog.port, 1.0)
        closed_at = time.monotonic()
        close_all(socks)
        recovered = wait_until(lambda: ping(prog.port, 1.0), 10, step=0.1)
        took = time.monotonic() - closed_at
        print("descriptor limit %d: %d idle connections: %d 'Accept error' lines in %.0f s (delays %s .. %s), "
              "/ping %s while held; %s %.1f s after they closed"
              % (nofile, nofile - fds0 + extra, len(errors), hold,
                 delays[0] if delays else "-", delays[-1] if delays else "-",
                 "unanswered" if blocked else "answered",
                 "/ping answered" if recovered else "/ping still unanswered", took))
    finally:
        close_all(socks)
        prog.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary")
    parser.add_argument("--half", type=int, default=2000, help="connections with half-sent headers")
    parser.add_argument("--long", type=int, default=20, help="connections with ~1 MB unfinished headers")
    parser.add_argument("--message-mib", type=int, default=200, help="size of the large message")
    parser.add_argument("--bridges", type=int, default=1000, help="idle bridges")
    parser.add_argument("--names", type=int, default=20000, help="distinct refused destination names")
    parser.add_argument("--hold", type=float, default=10.0, help="seconds the half-sent headers are held")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)

    # This script and the program (which inherits the limit) each hold about
    # two descriptors per connection or bridge.
    need = max(args.half, 2 * args.bridges) + 200
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < need:
        new = need if hard == resource.RLIM_INFINITY else min(need, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (new, hard))
        soft = new
    if soft != resource.RLIM_INFINITY and soft < need:
        scale = (soft - 200) / (need - 200)
        args.half = int(args.half * scale)
        args.bridges = int(args.bridges * scale)
        print("descriptor limit %d: counts scaled down to %d and %d" % (soft, args.half, args.bridges))

    print("limits_probe %s  %s  %d cores  Linux %s  Python %s"
          % (datetime.date.today().isoformat(), binary, os.cpu_count(), platform.release(),
             platform.python_version()))
    started = time.monotonic()
    half_sent_headers(binary, args.half, args.hold)
    long_headers(binary, args.long, 1_000_000)
    large_message(binary, args.message_mib)
    large_message(binary, args.message_mib, fragment_kib=16)
    idle_bridges(binary, args.bridges)
    refused_names(binary, args.names)
    descriptor_exhaustion(binary)
    print("done in %.0f s" % (time.monotonic() - started))


if __name__ == "__main__":
    main()
