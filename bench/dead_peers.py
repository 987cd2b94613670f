#!/usr/bin/env python3
"""How long skarnveld keeps a bridge whose peer vanished without a word (its
packets lost: no end, no reset), and whether it keeps one whose peer is alive
but reads nothing.

    bench/dead_peers.py BINARY [BINARY ...] [--bound SECONDS] [--stall SECONDS]

As root. Each BINARY runs in a network namespace of its own, joined by a veth
pair to a second namespace that holds the peers that vanish or stop reading;
the other peer of each bridge talks to the program over its namespace's
loopback. The namespaces have no other route, and before a link goes its
addresses are routed to a blackhole, so nothing leaves the machine. All
BINARYs run at once, so their figures come from the same run.

Vanishing (four bridges at once, then every packet between the namespaces
is dropped): the destination or the browser vanishes, with the bridge idle
or with the other peer sending towards it (the browser 64 B messages at 20 a
second; the destination as fast as it can). The figure is the time from the
vanishing until the peer that stayed sees its connection end; "> bound" when
it has not ended within --bound (200 s by default). The bytes column is what
the staying peer's sends took in after the vanishing.

Not reading (--stall, 600 s by default; 0 skips it): the browser stops
reading while the destination sends as fast as it can, and the destination
stops reading while the browser does; after the stall the reader reads, and
the line says whether the bridge stood and every byte arrived once, in
order. Python 3 standard library only; Linux only.
"""
import argparse
import base64
import ctypes
import os
import socket
import struct
import subprocess
import sys
import threading
import time

CLONE_NEWNET = 0x40000000
libc = ctypes.CDLL(None, use_errno=True)


def run(*words):
    subprocess.run(words, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Namespaces:
    """The program's namespace and the peers', 10.252.N.1 and .2."""

    def __init__(self, index):
        tag = f"{os.getpid()}-{index}"
        self.program, self.peers = f"skv-bp-{tag}", f"skv-bq-{tag}"
        self.program_address, self.peer_address = f"10.252.{index}.1", f"10.252.{index}.2"
        self.vanished = False
        for name in (self.program, self.peers):
            run("ip", "netns", "add", name)
            run("ip", "-n", name, "link", "set", "lo", "up")
        run("ip", "-n", self.program, "link", "add", "d0", "type", "veth", "peer", "name", "d1", "netns", self.peers)
        run("ip", "-n", self.program, "addr", "add", self.program_address + "/24", "dev", "d0")
        run("ip", "-n", self.peers, "addr", "add", self.peer_address + "/24", "dev", "d1")
        run("ip", "-n", self.program, "link", "set", "d0", "up")
        run("ip", "-n", self.peers, "link", "set", "d1", "up")

    def vanish(self):
        if self.vanished:
            return
        self.vanished = True
        run("ip", "-n", self.program, "route", "add", "blackhole", self.peer_address + "/32")
        run("ip", "-n", self.peers, "route", "add", "blackhole", self.program_address + "/32")

    def remove(self):
        self.vanish()
        for name in (self.program, self.peers):
            subprocess.run(["ip", "netns", "del", name], stderr=subprocess.DEVNULL)

    def socket_in(self, name, make):
        """A socket made by `make` with this thread in namespace `name`."""
        home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        there = os.open(f"/run/netns/{name}", os.O_RDONLY)
        try:
            if libc.setns(there, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
            return make()
        finally:
            if libc.setns(home, CLONE_NEWNET) != 0:
                os._exit(3)  # never go on in the wrong namespace
            os.close(home)
            os.close(there)


def start_program(binary, nets):
    process = subprocess.Popen(["ip", "netns", "exec", nets.program, binary, "-listen", "0.0.0.0", "-port", "0",
                                "-www", "off"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    text = ""
    deadline = time.time() + 10
    while time.time() < deadline:
        line = process.stderr.readline()
        text += line
        if "relay on :" in line:
            port = int(line.split("relay on :")[1].split()[0])
            threading.Thread(target=process.stderr.read, daemon=True).start()  # keep its log flowing
            return process, port
    process.kill()
    raise RuntimeError("the program did not start: " + text)


def open_bridge(nets, port, browser_far, destination_far):
    """(browser, destination) sockets of one bridge; the far ones in the peers' namespace."""
    host = nets.peer_address if destination_far else "127.0.0.1"
    where = nets.peers if destination_far else nets.program

    def listener():
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        s.bind((host, 0))
        s.listen(1)
        return s

    sink = nets.socket_in(where, listener)
    front = nets.program_address if browser_far else "127.0.0.1"

    def client():
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        s.connect((front, port))
        return s

    browser = nets.socket_in(nets.peers if browser_far else nets.program, client)
    key = base64.b64encode(os.urandom(16)).decode()
    browser.sendall((f"GET /to/{host}:{sink.getsockname()[1]} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                     f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        got = browser.recv(1)
        if not got:
            raise RuntimeError("no upgrade")
        head += got
    if b" 101 " not in head.split(b"\r\n")[0]:
        raise RuntimeError("no upgrade: " + head.decode(errors="replace"))
    sink.settimeout(10)
    destination, _ = sink.accept()
    sink.close()
    return browser, destination


def client_frame(payload):
    mask = b"\x11\x22\x33\x44"
    n = len(payload)
    head = bytes([0x82]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack("!H", n))
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def pattern(start, size):
    return bytes((start + i) % 251 for i in range(size))


class Sender(threading.Thread):
    """Sends units (whole) until told to stop; counts them."""

    def __init__(self, sock, unit, pace):
        super().__init__(daemon=True)
        self.sock, self.unit, self.pace = sock, unit, pace
        self.sent = 0
        self.stop = False
        sock.settimeout(0.2)

    def run(self):
        while not self.stop:
            data = self.unit(self.sent)
            at = 0
            while at < len(data):
                try:
                    at += self.sock.send(data[at:])
                except socket.timeout:
                    continue
                except OSError:
                    return
            self.sent += 1
            if self.pace:
                time.sleep(self.pace)


def sees_end(sock, deadline):
    """Seconds from now until `sock`'s connection ends, or None by `deadline`."""
    sock.settimeout(0.2)
    while time.time() < deadline:
        try:
            if not sock.recv(65536):
                return True
        except socket.timeout:
            continue
        except OSError:
            return True
    return False


def vanishing(binary, index, bound, results):
    nets = Namespaces(index)
    process = None
    try:
        process, port = start_program(binary, nets)
        cases = [("destination vanishes, idle", False, True, None),
                 ("browser vanishes, idle", True, False, None),
                 ("destination vanishes, browser sends 64 B at 20/s", False, True, "browser"),
                 ("browser vanishes, destination sends flat out", True, False, "destination")]
        bridges = []
        kept = []
        for name, browser_far, destination_far, sending in cases:
            browser, destination = open_bridge(nets, port, browser_far, destination_far)
            browser.sendall(client_frame(b"up?"))
            destination.settimeout(5)
            assert destination.recv(3) == b"up?"
            stays = destination if browser_far else browser
            sender = None
            if sending == "browser":
                sender = Sender(browser, lambda i: client_frame(pattern(i * 64, 64)), 0.05)
            elif sending == "destination":
                sender = Sender(destination, lambda i: pattern(i * 1000, 1000), 0)
            bridges.append((name, stays, sender, sending))
            kept.append((browser, destination))  # a socket dropped would close: the vanished keep theirs
        nets.vanish()
        vanished_at = time.time()
        for _, _, sender, _ in bridges:
            if sender:
                sender.start()
        ended = {}

        def watch(name, stays):
            if sees_end(stays, vanished_at + bound):
                ended[name] = time.time() - vanished_at

        watchers = [threading.Thread(target=watch, args=(name, stays)) for name, stays, _, _ in bridges]
        for w in watchers:
            w.start()
        for w in watchers:
            w.join()
        for name, _, sender, sending in bridges:
            if sender:
                sender.stop = True
            unit = 64 + 6 if sending == "browser" else 1000
            taken = f", {sender.sent * unit} bytes sent after" if sender else ""
            figure = f"{ended[name]:.0f} s" if name in ended else f"> {bound:.0f} s"
            results.append(f"{binary}: {name}: ended after {figure}{taken}")
    finally:
        if process:
            process.kill()
        nets.remove()


def not_reading(binary, index, stall, results):
    nets = Namespaces(index)
    process = None
    try:
        process, port = start_program(binary, nets)
        lines = []
        # (name, reader is the browser)
        for name, browser_reads in (("browser reads nothing", True), ("destination reads nothing", False)):
            browser, destination = open_bridge(nets, port, browser_far=browser_reads, destination_far=not browser_reads)
            if browser_reads:
                sender = Sender(destination, lambda i: pattern(i * 1000, 1000), 0)
                reader = browser
            else:
                sender = Sender(browser, lambda i: client_frame(pattern(i * 1000, 1000)), 0)
                reader = destination
            sender.start()
            lines.append((name, browser_reads, sender, reader))
        time.sleep(stall)
        for name, browser_reads, sender, reader in lines:
            sender.stop = True
            reader.settimeout(0.2)
            data = bytearray()
            pending = bytearray()
            ended = False
            deadline = time.time() + 120
            while time.time() < deadline:
                try:
                    got = reader.recv(1 << 20)
                except socket.timeout:
                    if not sender.is_alive() and len(data) >= sender.sent * 1000:
                        break
                    continue
                except OSError:
                    ended = True
                    break
                if not got:
                    ended = True
                    break
                if browser_reads:
                    pending += got
                    while len(pending) >= 2:  # server frames: unmasked, binary
                        n = pending[1] & 0x7F
                        at = 2
                        if n == 126:
                            if len(pending) < 4:
                                break
                            n, at = struct.unpack("!H", pending[2:4])[0], 4
                        elif n == 127:
                            if len(pending) < 10:
                                break
                            n, at = struct.unpack("!Q", pending[2:10])[0], 10
                        if len(pending) < at + n:
                            break
                        data += pending[at:at + n]
                        del pending[:at + n]
                else:
                    data += got
            whole = len(data) == sender.sent * 1000 and data == pattern(0, len(data))
            results.append(f"{binary}: {name} for {stall:.0f} s: bridge {'ended' if ended else 'stood'}, "
                           f"{len(data)} of {sender.sent * 1000} bytes arrived{', all in order' if whole else ''}")
    finally:
        if process:
            process.kill()
        nets.remove()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--bound", type=float, default=200)
    parser.add_argument("--stall", type=float, default=600)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("dead_peers.py: network namespaces need root")
    results = []
    threads = []
    for i, binary in enumerate(args.binaries):
        threads.append(threading.Thread(target=vanishing, args=(binary, 2 * i, args.bound, results)))
        if args.stall > 0:
            threads.append(threading.Thread(target=not_reading, args=(binary, 2 * i + 1, args.stall, results)))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for line in sorted(results):
        print(line)


if __name__ == "__main__":
    main()
