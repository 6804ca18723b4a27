"""The proxy's memory under hostile clients and upstreams, on loopback only.

    hostile.py PROGRAM [--seconds N] [--clients N] [--cases NAME...]

Starts `PROGRAM --run-proxy` with a policy that admits 127.0.0.1, then drives each case below at full speed
for N seconds (default 5) from N clients at once (default 8), samples the proxy process's resident set every
20 ms, and prints its peak for each case beside the bound the proxy keeps. After each case a plain request
through the proxy must still be answered: "served after" says whether it was. A case may add a note.

Cases:
- chunk_ext_request: a chunked request body whose chunk-size line never ends ("5;e=" and endless bytes);
- chunk_ext_response_h1 / _h2: the same from an upstream, to an HTTP/1.1 and to an HTTP/2 client;
- hpack_amplification: one 4,000-byte field put in the HPACK dynamic table, then CONTINUATION frames of
  one-byte references to it on every stream;
- connect_trickle_h2: HTTP/2 CONNECT streams whose client grants no window, to a target that sends one byte
  per write as fast as it can;
- heads_1mb_unfinished: 1,000 connections, each with 1 MB of header fields and no end of the head;
- heads_many_fields_waiting: heads of 82,000 tiny fields each (970 KB) to an upstream that never answers;
- idle_h2_connections: 4,000 HTTP/2 connections that send the preface and SETTINGS and nothing more (the
  note gives the growth per connection);
- zero_window_h2_streams: 16 HTTP/2 connections of 128 streams each whose client grants no window, each a GET
  to an upstream that sends its body without end (the note says whether an ordinary HTTP/2 request on a
  connection of its own was answered meanwhile).

Runs under Debian's /usr/bin/python3 with python3-hpack.
"""

import argparse
import json
import os
import resource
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
DATA, HEADERS, SETTINGS, CONTINUATION = 0x0, 0x1, 0x4, 0x9
END_STREAM, END_HEADERS = 0x1, 0x4
IDLE_CONNECTIONS = 4000
STALLED_CONNECTIONS, STALLED_STREAMS = 16, 128


def h2_connection(proxy_port, settings=b""):
    sock = socket.create_connection((HOST, proxy_port))
    sock.sendall(PREFACE + frame(SETTINGS, 0, 0, settings))
    return sock


def endless_body(conn, deadline):
    """Answers with a body far longer than the case lasts, sent as fast as the proxy takes it."""
    if read_head(conn) is None:
        return
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n")
    conn.settimeout(0.5)
    block = b"a" * 65536
    while time.monotonic() < deadline:
        try:
            conn.sendall(block)
        except socket.timeout:
            pass


def h2_get_answered(proxy_port, authority):
    """Whether a GET on an HTTP/2 connection of its own gets its whole answer (a 200 and "ok")."""
    try:
        with h2_connection(proxy_port) as sock:
            sock.settimeout(10)
            block = hpack.Encoder().encode([(":method", "GET"), (":scheme", "http"), (":authority", authority),
                                            (":path", "/")])
            sock.sendall(frame(HEADERS, END_HEADERS | END_STREAM, 1, block))
            data, decoder, status, body = b"", hpack.Decoder(), None, b""
            while True:
                piece = sock.recv(65536)
                if not piece:
                    return False
                data += piece
                while len(data) >= 9 and len(data) >= 9 + int.from_bytes(data[:3], "big"):
                    length, kind, flags = int.from_bytes(data[:3], "big"), data[3], data[4]
                    stream, payload, data = int.from_bytes(data[5:9], "big") & 0x7FFFFFFF, data[9:9 + length], \
                        data[9 + length:]
                    if stream != 1:
                        continue
                    if kind == HEADERS:
                        status = dict(decoder.decode(payload)).get(":status")
                    elif kind == DATA:
                        body += payload
                    if flags & END_STREAM:
                        return status == "200" and body == b"ok"
    except OSError:
        return False


def drain(sock):
    """Reads what the proxy sends without blocking; False once it has closed. (Not with select(), which takes
    no descriptor past 1,023.)"""
    while True:
        try:
            if not sock.recv(1 << 20, socket.MSG_DONTWAIT):
                return False
        except BlockingIOError:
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
        self.note = ""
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
        if callable(self.note):
            self.note = self.note(base, sampler.peak)
        print(f"{name:28} {base / 1024:8.1f} {sampler.peak / 1024:10.1f}   {'yes' if served else 'NO':12} {self.note}",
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

    def idle_h2_connections(self, deadline, index):
        sockets = []
        try:
            for _ in range(IDLE_CONNECTIONS // self.clients):
                sockets.append(h2_connection(self.proxy_port))
            if index == 0:
                count = IDLE_CONNECTIONS // self.clients * self.clients
                self.note = lambda base, peak: f"{(peak - base) / count:.1f} KiB per connection ({count})"
            while time.monotonic() < deadline:
                for sock in sockets:
                    drain(sock)
                time.sleep(0.1)
        finally:
            for sock in sockets:
                sock.close()

    def zero_window_h2_streams(self, deadline, index):
        upstream = serve(listener(), lambda conn: endless_body(conn, deadline))
        sockets = []
        try:
            for _ in range(index, STALLED_CONNECTIONS, self.clients):
                # SETTINGS_INITIAL_WINDOW_SIZE = 0: the proxy may send no DATA on any stream.
                sock = h2_connection(self.proxy_port, struct.pack(">HI", 0x4, 0))
                sockets.append(sock)
                encoder = hpack.Encoder()
                for i in range(STALLED_STREAMS):
                    block = encoder.encode([(":method", "GET"), (":scheme", "http"),
                                            (":authority", f"{HOST}:{upstream}"), (":path", "/")])
                    sock.sendall(frame(HEADERS, END_HEADERS | END_STREAM, 1 + 2 * i, block))
            if index == 0:
                # Once the stalled streams have had the time to fill what they may.
                time.sleep(max(0, deadline - time.monotonic() - 1.5))
                answered = h2_get_answered(self.proxy_port, f"{HOST}:{self.origin_port}")
                self.note = f"HTTP/2 request meanwhile answered: {'yes' if answered else 'NO'}"
            while time.monotonic() < deadline:
                for sock in sockets:
                    drain(sock)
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
    parser.add_argument("--cases", nargs="+", help="only these cases (by name)")
    args = parser.parse_args()
    # Thousands of connections, each a descriptor here and one in the proxy.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    bench = Bench(args.program, args.seconds, args.clients)
    try:
        names = ["chunk_ext_request", "chunk_ext_response_h1", "chunk_ext_response_h2", "hpack_amplification",
                 "connect_trickle_h2", "heads_1mb_unfinished", "heads_many_fields_waiting", "idle_h2_connections",
                 "zero_window_h2_streams"]
        print(f"{'case':28} {'base MiB':>8} {'peak MiB':>10}   {'served after':12} note")
        for name in args.cases or names:
            bench.run(name, getattr(bench, name))
    finally:
        bench.end()


if __name__ == "__main__":
    sys.exit(main())
