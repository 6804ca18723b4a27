"""The proxy's memory under hostile clients and upstreams, on loopback only.

    hostile.py PROGRAM [--seconds N] [--clients N]

Starts `PROGRAM --run-proxy` with a policy that admits 127.0.0.1, then drives each case below at full speed
for N seconds (default 5) from N clients at once (default 8), samples the proxy process's resident set every
20 ms, and prints its peak for each case beside the bound the proxy keeps. After each case a plain request
through the proxy must still be answered: the last column says whether it was.

Cases:
- chunk_ext_request: a chunked request body whose chunk-size line never ends ("5;e=" and endless bytes);
- chunk_ext_response_h1 / _h2: the same from an upstream, to an HTTP/1.1 and to an HTTP/2 client;
- hpack_amplification: one 4,000-byte field put in the HPACK dynamic table, then CONTINUATION frames of
  one-byte references to it on every stream;
- connect_trickle_h2: HTTP/2 CONNECT streams whose client grants no window, to a target that sends one byte
  per write as fast as it can;
- heads_1mb_unfinished: 1,000 connections, each with 1 MB of header fields and no end of the head;
- heads_many_fields_waiting: heads of 82,000 tiny fields each (970 KB) to an upstream that never answers.

Runs under Debian's /usr/bin/python3 with python3-hpack.
"""

import argparse
import json
import os
import select
import socket
import struct
import subprocess
import sys
import threading
import time

import hpack

HOST = "127.0.0.1"
SAMPLE_SECONDS = 0.02


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Sampler(threading.Thread):
    """The peak of the process's resident set while it runs."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.stop = pid, 0, threading.Event()

    def run(self):
        while not self.stop.is_set():
            try:
                self.peak = max(self.peak, rss_kib(self.pid))
            except OSError:
                return
            time.sleep(SAMPLE_SECONDS)


def listener():
    sock = socket.socket()
    sock.bind((HOST, 0))
    sock.listen(4096)
    return sock


def serve(sock, handle):
    """Accepts until the socket closes; each connection gets a thread running handle(conn)."""

    def accept_loop():
        while True:
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            threading.Thread(target=guarded, args=(handle, conn), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    return sock.getsockname()[1]


def guarded(handle, conn):
    try:
        handle(conn)
    except OSError:
        pass
    finally:
        conn.close()


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(65536)
        if not piece:
            return None
        data += piece
    return data


def origin(conn):
    while read_head(conn) is not None:
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")


def endless_chunk_extension(conn, deadline):
    if read_head(conn) is None:
        return
    conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;e=")
    block = b"a" * 65536
    while time.monotonic() < deadline:
        conn.sendall(block)


def trickle(conn, deadline):
    while time.monotonic() < deadline:
        conn.send(b"x")


def silent(conn, deadline):
    while time.monotonic() < deadline and conn.recv(65536):
        pass


def frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
HEADERS, SETTINGS, CONTINUATION = 0x1, 0x4, 0x9
END_STREAM, END_HEADERS = 0x1, 0x4


def h2_connection(proxy_port, settings=b""):
    sock = socket.create_connection((HOST, proxy_port))
    sock.sendall(PREFACE + frame(SETTINGS, 0, 0, settings))
    return sock


def drain(sock):
    """Reads what the proxy sends without blocking; False once it has closed."""
    while select.select([sock], [], [], 0)[0]:
        if not sock.recv(1 << 20):
            return False
    return True


class Bench:
    def __init__(self, program, seconds, clients):
        self.program, self.seconds, self.clients = program, seconds, clients
        self.origin_port = serve(listener(), origin)
        self.process = None

    def start(self):
        """A fresh proxy for each case, so that each peak is that case's own."""
        policy = {"allow": [HOST], "deny": []}
        self.process = subprocess.Popen(self.program + ["--run-proxy", "--policy-json", json.dumps(policy)],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
        words = self.process.stdout.readline().split()
        if len(words) != 3 or words[0] != b"OK":
            raise RuntimeError(f"unexpected handshake {words!r}")
        self.proxy_port = int(words[1])

    def end(self):
        if self.process is not None:
            self.process.kill()
            self.process.wait()
            self.process = None

    def serves(self):
        try:
            with socket.create_connection((HOST, self.proxy_port), timeout=10) as sock:
                sock.sendall(f"GET http://{HOST}:{self.origin_port}/ HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                answer = b""
                while not answer.endswith(b"\r\n\r\nok"):  # head and body may come in separate reads
                    piece = sock.recv(65536)
                    if not piece:
                        break
                    answer += piece
            return answer.startswith(b"HTTP/1.1 200") and answer.endswith(b"ok")
        except OSError:
            return False

    def run(self, name, attack):
        self.start()
        deadline = time.monotonic() + self.seconds
        base = rss_kib(self.process.pid)
        sampler = Sampler(self.process.pid)
        sampler.start()
        threads = [threading.Thread(target=guarded_attack, args=(attack, deadline, i), daemon=True)
                   for i in range(self.clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(self.seconds + 30)
        time.sleep(0.2)
        sampler.stop.set()
        sampler.join()
        served = self.serves()
        self.end()
        print(f"{name:28} {base / 1024:8.1f} {sampler.peak / 1024:10.1f}   {'yes' if served else 'NO'}",
              flush=True)

    # ---- the cases ---------------------------------------------------------------------------------------

    def chunk_ext_request(self, deadline, _):
        with socket.create_connection((HOST, self.proxy_port)) as sock:
            sock.sendall(f"POST http://{HOST}:{self.origin_port}/ HTTP/1.1\r\nHost: x\r\n"
                         "Transfer-Encoding: chunked\r\n\r\n5;e=".encode())
            block = b"a" * 65536
            while time.monotonic() < deadline:
                sock.sendall(block)

    def chunk_ext_response_h1(self, deadline, _):
        upstream = serve(listener(), lambda conn: endless_chunk_extension(conn, deadline))
        with socket.create_connection((HOST, self.proxy_port)) as sock:
            sock.sendall(f"GET http://{HOST}:{upstream}/ HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            while time.monotonic() < deadline and sock.recv(1 << 20):
                pass

    def chunk_ext_response_h2(self, deadline, _):
        upstream = serve(listener(), lambda conn: endless_chunk_extension(conn, deadline))
        with h2_connection(self.proxy_port) as sock:
            block = hpack.Encoder().encode([(":method", "GET"), (":scheme", "http"),
                                            (":authority", f"{HOST}:{upstream}"), (":path", "/")])
            sock.sendall(frame(HEADERS, END_HEADERS | END_STREAM, 1, block))
            while time.monotonic() < deadline and drain(sock):
                time.sleep(0.01)

    def hpack_amplification(self, deadline, _):
        with h2_connection(self.proxy_port) as sock:
            encoder = hpack.Encoder()
            stream = 1
            references = b"\xbe" * 16384  # index 62: the newest entry of the dynamic table
            while time.monotonic() < deadline:
                fields = [(":method", "GET"), (":scheme", "http"), (":authority", f"{HOST}:{self.origin_port}"),
                          (":path", "/"), ("x-a", "a" * 4000)]
                sock.sendall(frame(HEADERS, 0, stream, encoder.encode(fields)))
                for _ in range(9):  # 147 KB per stream, as seen
                    sock.sendall(frame(CONTINUATION, 0, stream, references))
                if not drain(sock):
                    return
                stream += 2
                encoder = hpack.Encoder()  # the proxy may have ended the block; the table is begun again

    def connect_trickle_h2(self, deadline, _):
        target = serve(listener(), lambda conn: trickle(conn, deadline))
        # SETTINGS_INITIAL_WINDOW_SIZE = 0: the proxy may send nothing on any stream.
        with h2_connection(self.proxy_port, struct.pack(">HI", 0x4, 0)) as sock:
            for i in range(8):
                block = hpack.Encoder().encode([(":method", "CONNECT"), (":authority", f"{HOST}:{target}")])
                sock.sendall(frame(HEADERS, END_HEADERS, 1 + 2 * i, block))
            while time.monotonic() < deadline and drain(sock):
                time.sleep(0.05)

    def heads_1mb_unfinished(self, deadline, index):
        field = b"X-Pad: " + b"a" * 1000 + b"\r\n"
        sockets = []
        try:
            for _ in range(1000 // self.clients):
                sock = socket.create_connection((HOST, self.proxy_port))
                sockets.append(sock)
                sock.sendall(f"GET http://{HOST}:{self.origin_port}/ HTTP/1.1\r\nHost: x\r\n".encode())
                sent = 0
                while sent < (1 << 20) and time.monotonic() < deadline:
                    try:
                        sock.sendall(field)
                    except OSError:
                        break
                    sent += len(field)
            while time.monotonic() < deadline:
                time.sleep(0.05)
        finally:
            for sock in sockets:
                sock.close()

    def heads_many_fields_waiting(self, deadline, _):
        upstream = serve(listener(), lambda conn: silent(conn, deadline))
        head = (f"GET http://{HOST}:{upstream}/ HTTP/1.1\r\nHost: x\r\n".encode() + b"a: b\r\n" * 82000 + b"\r\n")
        sockets = []
        try:
            while time.monotonic() < deadline and len(sockets) < 64:
                sock = socket.create_connection((HOST, self.proxy_port))
                sockets.append(sock)
                try:
                    sock.sendall(head)
                except OSError:
                    pass
            while time.monotonic() < deadline:
                time.sleep(0.05)
        finally:
            for sock in sockets:
                sock.close()


def guarded_attack(attack, deadline, index):
    try:
        attack(deadline, index)
    except OSError:
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program", nargs="+")
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--clients", type=int, default=8)
    args = parser.parse_args()
    bench = Bench(args.program, args.seconds, args.clients)
    try:
        print(f"{'case':28} {'base MiB':>8} {'peak MiB':>10}   served after")
        for name in ["chunk_ext_request", "chunk_ext_response_h1", "chunk_ext_response_h2", "hpack_amplification",
                     "connect_trickle_h2", "heads_1mb_unfinished", "heads_many_fields_waiting"]:
            bench.run(name, getattr(bench, name))
    finally:
        bench.end()


if __name__ == "__main__":
    sys.exit(main())
