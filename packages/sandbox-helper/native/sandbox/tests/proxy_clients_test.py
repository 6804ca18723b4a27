"""Real clients against the proxy program itself, all on loopback.

    proxy_clients_test.py [EMULATOR] PROGRAM

Starts `PROGRAM --run-proxy --policy-json ...` (through EMULATOR when given, e.g. scripts/wine-run.sh for the
Windows build), reads its "OK <http> <socks>" line, and drives curl, openssl s_server, nghttp and python3-h2
at it against origin servers of this script. Checks the answers and that each decided request adds exactly
one line to the decision log. The proxy is ended when the script ends, on failure too.

Runs under Debian's /usr/bin/python3 (python3-h2 for the HTTP/2 CONNECT case). A client that is not
installed skips its cases.
"""

import ctypes
import functools
import hashlib
import http.server
import json
import os
import select
import shutil
import signal
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import unittest

# A Wine start takes a second or more, a cold prefix far longer.
HANDSHAKE_TIMEOUT = 60
# No single client call here needs more than a few seconds; this only keeps a hang from stalling the suite.
CLIENT_TIMEOUT = 60
# Big enough that curl streams the body from the file after the 100 Continue instead of with the head.
UPLOAD_SIZE = 8 << 20
# Bytes a target sends one at a time to an HTTP/2 tunnel whose client grants no window until all have come.
TRICKLE_SIZE = 20000

ALLOWED = "127.0.0.1"
# Resolved from the hosts file, so the refusal needs no DNS server.
DENIED = "localhost"

BLOCK_PAGE = ("Blocked by sandbox network policy\nDestination: {host}:{port}\nReason: deny list\n"
              "Matched rule: {host}\n")

program = []  # the command line that starts the proxy program, set from the arguments


class Origin(http.server.BaseHTTPRequestHandler):
    """/echo: the request line and every field in order; /upload: the body's size; /head: 1234 bytes."""

    protocol_version = "HTTP/1.1"  # keep-alive, and 100 Continue when the client expects it

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.answer(send_body=True)

    def do_HEAD(self):
        self.answer(send_body=False)

    def do_POST(self):
        self.answer(send_body=True)

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                chunk = self.rfile.read(size + 2)[:size]
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += chunk
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def answer(self, send_body):
        body = self.read_body()
        if self.path == "/echo":
            text = f"{self.command} {self.path}\n" + "".join(f"{k}: {v}\n" for k, v in self.headers.items())
            payload = text.encode()
        elif self.path == "/upload":
            payload = str(len(body)).encode()
        elif self.path == "/head":
            payload = b"h" * 1234
        else:
            self.send_response(404)
            self.send_header("Content-Length", "4")
            self.end_headers()
            self.wfile.write(b"nope")
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if send_body:
            self.wfile.write(payload)


class EchoHandler(socketserver.BaseRequestHandler):
    """Echoes byte for byte; after the client's end of stream says "bye" and closes."""

    def handle(self):
        while True:
            data = self.request.recv(65536)
            if not data:
                break
            self.request.sendall(data)
        self.request.sendall(b"bye")


class RawOrigin(socketserver.BaseRequestHandler):
    """Answers from raw bytes, so that it can say what a library-made server would not:
    /field/N: 200 with one field of N bytes; /status/N: status N with the reason "Custom"; /bytes/N: 200 with
    the first N bytes of counted_bytes; /silent: no answer at all, and sets `silent_closed` once the proxy has
    closed that connection; "*" (OPTIONS *): 200 with its request line."""

    silent_seen = threading.Event()
    silent_closed = threading.Event()

    def handle(self):
        head = b""
        while b"\r\n\r\n" not in head:
            data = self.request.recv(1 << 20)
            if not data:
                return
            head += data
        path = head.split(b" ", 2)[1].decode()
        if path == "*":
            line = head.split(b"\r\n", 1)[0]
            self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: " + str(len(line)).encode() +
                                 b"\r\nConnection: close\r\n\r\n" + line)
            return
        if path == "/silent":
            RawOrigin.silent_seen.set()
            self.request.settimeout(CLIENT_TIMEOUT)
            try:
                while self.request.recv(65536):
                    pass
            except OSError:
                pass
            RawOrigin.silent_closed.set()
            return
        kind, number = path.split("/")[1:3]
        if kind == "bytes":
            body = counted_bytes(int(number))
            try:
                self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: " + number.encode() +
                                     b"\r\nConnection: close\r\n\r\n" + body)
            except OSError:
                pass  # the proxy gave the stream up
            return
        if kind == "field":
            answer = b"HTTP/1.1 200 OK\r\nX-Big: " + b"f" * int(number) + b"\r\n"
        else:
            answer = b"HTTP/1.1 " + number.encode() + b" Custom\r\n"
        self.request.sendall(answer + b"Content-Length: 2\r\nConnection: close\r\n\r\nok")


@functools.lru_cache
def counted_bytes(size):
    """Each four bytes their own offset / 4: a piece out of place or lost shows, unlike in a repeated text."""
    return b"".join(i.to_bytes(4, "big") for i in range((size + 3) // 4))[:size]


class TrickleHandler(socketserver.BaseRequestHandler):
    """Sends a little every few milliseconds until the connection breaks."""

    def handle(self):
        try:
            for _ in range(2000):
                self.request.sendall(b"t" * 512)
                time.sleep(0.005)
        except OSError:
            pass


class FramingOrigin(socketserver.BaseRequestHandler):
    """Upstream framing that a library-made server would not send, for HTTP/2 streams:
    /body: 200 with the request body exactly as it arrived, chunk framing and trailer section included;
    /endless/KIND: 200 chunked, then a chunk-size line (KIND "line"), a chunk extension ("extension") or a
    trailer section ("trailers") that never ends, held open until the proxy closes the connection, which sets
    `released`;
    /cut/KIND: 200 with "partial" of a body framed as KIND says, then, once `proceed[KIND]` is set, the end
    KIND names: "unframed-reset" and "unframed-closed" (no length: a reset, or an orderly close, which is
    the body's end), "chunked-closed" and "length-closed" (closed before the framing's end). Should nobody
    set `proceed[KIND]` in time, "-late" follows "partial" first."""

    released = threading.Event()
    proceed = {kind: threading.Event()
               for kind in ("unframed-reset", "unframed-closed", "chunked-closed", "length-closed")}

    def handle(self):
        data = b""
        while b"\r\n\r\n" not in data:
            more = self.request.recv(1 << 20)
            if not more:
                return
            data += more
        head, _, data = data.partition(b"\r\n\r\n")
        path = head.split(b" ", 2)[1].decode()
        fields = {line.partition(b":")[0].strip().lower(): line.partition(b":")[2].strip()
                  for line in head.split(b"\r\n")[1:]}
        try:
            if path == "/body":
                body = self.read_body(data, fields)
                self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: " + str(len(body)).encode() +
                                     b"\r\nConnection: close\r\n\r\n" + body)
            elif path.startswith("/endless/"):
                self.endless(path.split("/")[2])
            elif path.startswith("/cut/"):
                self.cut(path.split("/")[2])
        except OSError:
            pass  # the proxy gave the stream up

    def read_body(self, data, fields):
        def need(predicate):
            nonlocal data
            while not predicate():
                more = self.request.recv(65536)
                if not more:
                    raise OSError("the request body ended early")
                data += more

        if fields.get(b"transfer-encoding", b"").lower() == b"chunked":
            at = 0
            while True:
                need(lambda: b"\r\n" in data[at:])
                line_end = data.index(b"\r\n", at)
                size = int(data[at:line_end].split(b";")[0], 16)
                if size == 0:
                    need(lambda: data[line_end:].find(b"\r\n\r\n") >= 0)
                    return data[:data.index(b"\r\n\r\n", line_end) + 4]
                at = line_end + 2 + size + 2
                need(lambda: len(data) >= at)
        length = int(fields.get(b"content-length", b"0"))
        need(lambda: len(data) >= length)
        return data[:length]

    def endless(self, kind):
        self.request.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
        start, repeated = {"line": (b"", b"1"), "extension": (b"5;", b"e"),
                           "trailers": (b"0\r\n", b"x-t: v\r\n")}[kind]
        piece = repeated * (65536 // len(repeated))
        # Longer than a client here waits: only the proxy's close ends this.
        self.request.settimeout(2 * CLIENT_TIMEOUT)
        try:
            self.request.sendall(start)
            for _ in range(48):  # 3 MiB, more than the proxy keeps of an unfinished line or section
                self.request.sendall(piece)
            while self.request.recv(65536):
                pass
        except TimeoutError:
            return
        except OSError:
            pass  # the proxy closed with bytes of ours unread
        FramingOrigin.released.set()

    def cut(self, kind):
        framing = {"chunked-closed": b"Transfer-Encoding: chunked\r\n",
                   "length-closed": b"Content-Length: 100\r\n"}.get(kind, b"")
        body = b"7\r\npartial\r\n" if kind == "chunked-closed" else b"partial"
        self.request.sendall(b"HTTP/1.1 200 OK\r\n" + framing + b"Connection: close\r\n\r\n" + body)
        if not FramingOrigin.proceed[kind].wait(CLIENT_TIMEOUT):
            self.request.sendall(b"4\r\n-late\r\n" if kind == "chunked-closed" else b"-late")
        if kind == "unframed-reset":
            # Closing with no linger sends a reset; the server's own shutdown of the socket then fails quietly.
            self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            self.request.close()


class EarlyEnder(socketserver.BaseRequestHandler):
    """Says "done" and ends its side at once, then reads everything the client sends until its end; puts how
    many bytes came and how they ended ("end" or "reset") on `outcomes`."""

    outcomes = []
    arrived = threading.Condition()

    def handle(self):
        received, how = 0, "end"
        try:
            self.request.sendall(b"done")
            self.request.shutdown(socket.SHUT_WR)
            while data := self.request.recv(1 << 20):
                received += len(data)
        except OSError:
            how = "reset"
        with EarlyEnder.arrived:
            EarlyEnder.outcomes.append((received, how))
            EarlyEnder.arrived.notify_all()


class ByteTrickler(socketserver.BaseRequestHandler):
    """Sends TRICKLE_SIZE counted bytes, each in a send of its own, sets `sent`, and closes."""

    sent = threading.Event()

    def handle(self):
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            for byte in counted_bytes(TRICKLE_SIZE):
                self.request.sendall(bytes([byte]))
        except OSError:
            return
        ByteTrickler.sent.set()


class LoopbackServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = False


def start_server(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_listening(port):
    for _ in range(400):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.025)
    raise RuntimeError(f"nothing listens on port {port}")


def tool(path):
    return path if os.access(path, os.X_OK) else None


def die_with_parent():
    # Should the script itself be killed (a ctest time-out), the kernel ends the proxy with it. The setting
    # survives the exec of the emulator script and of Wine's loader, which keep the process.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def host_path(path):
    """The path as the proxy program names it: under Wine the host's root is drive Z:."""
    if program[-1].lower().endswith(".exe"):
        return "Z:" + path.replace("/", "\\")
    return path


# HTTP/2 frame types and flags, for the client that writes frames byte for byte.
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
ENHANCE_YOUR_CALM = 0xb
SETTINGS_MAX_HEADER_LIST_SIZE = 0x6
# Each field of a header list counts its name, its value and this many bytes more.
FIELD_OVERHEAD = 32


def h2_frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def hpack_int(value, prefix_bits, first_byte):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first_byte | value])
    out, value = bytearray([first_byte | limit]), value - limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    return bytes(out + bytes([value]))


def hpack_literal(name, value, indexed=False):
    """A field with its name and value written out (no Huffman coding); `indexed` also adds it to the dynamic
    table, where it becomes index 62."""
    name, value = name.encode(), value.encode()
    return (b"\x40" if indexed else b"\x00") + hpack_int(len(name), 7, 0) + name + hpack_int(len(value), 7, 0) + value


class RawH2:
    """An HTTP/2 client that writes frames byte for byte, for what a library would not send (a table entry named
    over and over, floods); it reads the proxy's answers with an HPACK decoder of its own."""

    def __init__(self, port):
        import hpack
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=CLIENT_TIMEOUT)
        self.decoder = hpack.Decoder(max_header_list_size=1 << 24)
        self.data = b""
        self.server_settings = None
        self.sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(SETTINGS, 0, 0))

    def close(self):
        self.sock.close()

    def send(self, *frames):
        self.sock.sendall(b"".join(frames))

    def read_frame(self):
        """(kind, flags, stream, payload), or None once the proxy has closed the connection."""
        while len(self.data) < 9 or len(self.data) < 9 + int.from_bytes(self.data[:3], "big"):
            try:
                more = self.sock.recv(1 << 20)
            except ConnectionResetError:
                more = b""
            if not more:
                return None
            self.data += more
        length = int.from_bytes(self.data[:3], "big")
        frame = (self.data[3], self.data[4], int.from_bytes(self.data[5:9], "big") & 0x7FFFFFFF,
                 self.data[9:9 + length])
        self.data = self.data[9 + length:]
        if frame[0] == SETTINGS and not frame[1] & ACK:
            entries = [frame[3][i:i + 6] for i in range(0, len(frame[3]), 6)]
            self.server_settings = {int.from_bytes(e[:2], "big"): int.from_bytes(e[2:], "big") for e in entries}
            self.send(h2_frame(SETTINGS, ACK, 0))
        return frame

    def header_list_limit(self):
        while self.server_settings is None:
            self.read_frame()
        return self.server_settings[SETTINGS_MAX_HEADER_LIST_SIZE]

    def request(self, stream, block, end_stream=True):
        """A request whose header block `block` goes out in as few frames as the frame size allows."""
        pieces = [block[i:i + 16384] for i in range(0, len(block), 16384)]
        frames = []
        for i, piece in enumerate(pieces):
            flags = (END_HEADERS if i == len(pieces) - 1 else 0) | (END_STREAM if i == 0 and end_stream else 0)
            frames.append(h2_frame(HEADERS if i == 0 else CONTINUATION, flags, stream, piece))
        self.send(*frames)

    def outcomes(self, streams):
        """For each of `streams`, once each has ended: its status, or "reset" when the proxy reset it before its
        end; "goaway" for those the connection ended first."""
        outcome, status = {}, {}
        while len(outcome) < len(streams):
            frame = self.read_frame()
            if frame is None or frame[0] == GOAWAY:
                break
            kind, flags, stream, payload = frame
            if kind == HEADERS:
                status[stream] = dict(self.decoder.decode(payload, raw=True)).get(b":status", b"").decode()
            elif kind == DATA and payload:
                self.send(h2_frame(WINDOW_UPDATE, 0, 0, len(payload).to_bytes(4, "big")))
            if stream in streams and stream not in outcome:
                if kind == RST_STREAM:
                    outcome[stream] = "reset"
                elif kind in (HEADERS, DATA) and flags & END_STREAM:
                    outcome[stream] = status.get(stream)
        return {stream: outcome.get(stream, "goaway") for stream in streams}

    def goaway_code(self):
        """The error code of the proxy's GOAWAY (None when it closed without one), read up to its close."""
        code = None
        while (frame := self.read_frame()) is not None:
            if frame[0] == GOAWAY:
                code = int.from_bytes(frame[3][4:8], "big")
        return code


class ProxyProgram:
    """The proxy program, started with a policy and ended (and waited for) by end()."""

    def __init__(self, policy, stderr_path):
        # Standard error goes to a file the cases can read: a pipe nobody empties could stall the proxy.
        with open(stderr_path, "wb") as stderr:
            self.process = subprocess.Popen(program + ["--run-proxy", "--policy-json", json.dumps(policy)],
                                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=stderr,
                                            preexec_fn=die_with_parent)
        try:
            line = self.first_line()
            words = line.split()
            if len(words) != 3 or words[0] != "OK":
                raise RuntimeError(f"unexpected handshake line {line!r}")
            self.http_port, self.socks_port = int(words[1]), int(words[2])
        except BaseException:
            self.end()
            raise

    def first_line(self):
        deadline = time.monotonic() + HANDSHAKE_TIMEOUT
        data = b""
        while not data.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.process.stdout], [], [], left)[0]:
                raise RuntimeError(f"no handshake line within {HANDSHAKE_TIMEOUT} s")
            byte = os.read(self.process.stdout.fileno(), 1)
            if not byte:
                raise RuntimeError(f"the proxy ended before its handshake line, status {self.process.wait()}")
            data += byte
        return data.decode()

    def end(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.process.stdout.close()


class ProxyClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = []
        try:
            cls.dir = tempfile.mkdtemp(prefix="tovel-proxy-clients-")
            cls.stack.append(lambda: shutil.rmtree(cls.dir, ignore_errors=True))
            cls.origin = cls.serve(Origin)
            cls.echo = cls.serve(EchoHandler)
            cls.raw = cls.serve(RawOrigin)
            cls.trickle = cls.serve(TrickleHandler)
            cls.framing = cls.serve(FramingOrigin)
            cls.trickler = cls.serve(ByteTrickler)
            cls.early_ender = cls.serve(EarlyEnder)
            cls.log = os.path.join(cls.dir, "decisions.log")
            cls.stderr_path = os.path.join(cls.dir, "stderr.txt")
            cls.proxy = ProxyProgram({"allow": [ALLOWED], "deny": [DENIED],
                                      "logging": {"decisionLogPath": host_path(cls.log)}}, cls.stderr_path)
            cls.stack.append(cls.proxy.end)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def serve(cls, handler):
        server = start_server(LoopbackServer(("127.0.0.1", 0), handler))
        cls.stack.append(server.shutdown)
        cls.stack.append(server.server_close)
        return server

    @classmethod
    def tearDownClass(cls):
        while cls.stack:
            cls.stack.pop()()

    def setUp(self):
        self.lines_before = len(self.log_lines())

    def proxy_stderr(self):
        with open(self.stderr_path, "rb") as stderr:
            return stderr.read().decode(errors="replace")

    def log_lines(self):
        try:
            with open(self.log, "rb") as log:
                return log.read().decode().splitlines()
        except FileNotFoundError:
            return []

    def new_log_records(self):
        return [json.loads(line) for line in self.log_lines()[self.lines_before:]]

    def assert_decisions(self, *expected):
        """One record per decided request: (protocol, decision) in the order the requests were made."""
        records = self.new_log_records()
        self.assertEqual([(r["protocol"], r["decision"]) for r in records], list(expected), records)

    def run_client(self, *args):
        done = subprocess.run(list(args), stdin=subprocess.DEVNULL, capture_output=True, timeout=CLIENT_TIMEOUT)
        self.assertEqual(done.returncode, 0, f"{args[0]} failed: {done.stderr.decode(errors='replace')}")
        return done.stdout.decode()

    def curl(self, *args):
        if not tool("/usr/bin/curl"):
            self.skipTest("curl is not installed")
        return self.run_client("/usr/bin/curl", "-sS", "--noproxy", "", "-x",
                               f"http://127.0.0.1:{self.proxy.http_port}", *args)

    def origin_url(self, path):
        return f"http://{ALLOWED}:{self.origin.server_address[1]}{path}"

    def test_get_forwards_end_to_end_fields(self):
        authority = f"{ALLOWED}:{self.origin.server_address[1]}"
        page = self.curl("-H", "X-A: 1", "-H", "Proxy-Authorization: Basic eA==", self.origin_url("/echo"))
        self.assertTrue(page.startswith(f"GET /echo\nHost: {authority}\n"), page)
        self.assertIn("\nX-A: 1\n", page)
        self.assertNotIn("Proxy-", page)
        self.assert_decisions(("http", "allow"))

    def test_head_gets_the_length_without_a_body(self):
        head = self.curl("-I", self.origin_url("/head"))
        self.assertTrue(head.startswith("HTTP/1.1 200 "), head)
        self.assertIn("Content-Length: 1234", head)
        self.assert_decisions(("http", "allow"))

    def test_large_post_streams_after_100_continue(self):
        body = os.path.join(self.dir, "body.bin")
        with open(body, "wb") as out:
            out.write(os.urandom(UPLOAD_SIZE))
        answer = self.curl("-H", "Expect: 100-continue", "--data-binary", "@" + body, self.origin_url("/upload"))
        self.assertEqual(answer, str(UPLOAD_SIZE))
        self.assert_decisions(("http", "allow"))

    def test_block_page(self):
        page = self.curl(f"http://{DENIED}:8080/")
        self.assertEqual(page, BLOCK_PAGE.format(host=DENIED, port=8080))
        records = self.new_log_records()
        self.assert_decisions(("http", "deny"))
        self.assertEqual(records[0]["reason"], "deny_list")

    def test_connect_to_plain_server(self):
        authority = f"{ALLOWED}:{self.origin.server_address[1]}"
        page = self.curl("-p", self.origin_url("/echo"))
        self.assertTrue(page.startswith(f"GET /echo\nHost: {authority}\n"), page)
        self.assert_decisions(("connect", "allow"))

    def test_connect_to_tls_server(self):
        openssl = tool("/usr/bin/openssl")
        if not openssl:
            self.skipTest("openssl is not installed")
        key, cert = os.path.join(self.dir, "key.pem"), os.path.join(self.dir, "cert.pem")
        self.run_client(openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-subj", "/CN=localhost", "-days", "1", "-keyout", key, "-out", cert)
        port = free_port()
        server = subprocess.Popen([openssl, "s_server", "-quiet", "-www", "-accept", f"127.0.0.1:{port}",
                                   "-cert", cert, "-key", key], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
        try:
            wait_listening(port)
            page = self.curl("-k", f"https://127.0.0.1:{port}/")
        finally:
            server.kill()
            server.wait()
        self.assertIn("s_server", page)
        # The probe above went straight to the server; only the tunnel was decided.
        self.assert_decisions(("connect", "allow"))

    def test_http2_prior_knowledge_curl(self):
        if not tool("/usr/bin/curl"):
            self.skipTest("curl is not installed")
        authority = f"{ALLOWED}:{self.origin.server_address[1]}"
        # curl talks HTTP/2 to the proxy as if it were the origin; the authority names the destination.
        curl = ["/usr/bin/curl", "-sS", "--noproxy", "", "--http2-prior-knowledge", "--connect-to",
                f"{authority}:127.0.0.1:{self.proxy.http_port}"]
        page = self.run_client(*curl, "-H", "Cookie: a=1", "-H", "Cookie: b=2", self.origin_url("/echo"))
        self.assertTrue(page.startswith(f"GET /echo\nHost: {authority}\n"), page)
        self.assertIn("\ncookie: a=1; b=2\n", page.lower())
        upload = self.run_client(*curl, "--data-binary", "twelve bytes", self.origin_url("/upload"))
        self.assertEqual(upload, "12")
        blocked = self.run_client("/usr/bin/curl", "-sS", "--noproxy", "", "--http2-prior-knowledge",
                                  "--connect-to", f"{DENIED}:80:127.0.0.1:{self.proxy.http_port}",
                                  f"http://{DENIED}/")
        self.assertEqual(blocked, BLOCK_PAGE.format(host=DENIED, port=80))
        self.assert_decisions(("http", "allow"), ("http", "allow"), ("http", "deny"))

    def test_http2_nghttp(self):
        nghttp = tool("/usr/bin/nghttp")
        if not nghttp:
            self.skipTest("nghttp is not installed")
        authority = f"{ALLOWED}:{self.origin.server_address[1]}"
        page = self.run_client(nghttp, "-H", f":authority: {authority}",
                               f"http://127.0.0.1:{self.proxy.http_port}/head")
        self.assertEqual(page, "h" * 1234)
        self.assert_decisions(("http", "allow"))

    def test_http2_connect_stream_is_a_tunnel(self):
        try:
            import h2.config
            import h2.connection
            import h2.events
        except ImportError:
            self.skipTest("python3-h2 is not installed")
        sock = socket.create_connection(("127.0.0.1", self.proxy.http_port), timeout=CLIENT_TIMEOUT)
        with sock:
            # A CONNECT request carries no :path, which the library would otherwise insist on.
            conn = h2.connection.H2Connection(
                h2.config.H2Configuration(client_side=True, validate_outbound_headers=False))
            conn.initiate_connection()
            conn.send_headers(1, [(":method", "CONNECT"), (":authority", f"127.0.0.1:{self.echo.server_address[1]}")])
            sock.sendall(conn.data_to_send())
            status, body, done = None, b"", False
            while not done:
                data = sock.recv(65536)
                if not data:
                    break
                for event in conn.receive_data(data):
                    if isinstance(event, h2.events.ResponseReceived):
                        status = dict(event.headers)[b":status"].decode()
                        # More than the default stream window, so flow control has to let it through.
                        for _ in range(10):
                            conn.send_data(1, b"x" * 10000)
                        conn.send_data(1, b"ping", end_stream=True)
                    elif isinstance(event, h2.events.DataReceived):
                        body += event.data
                        conn.acknowledge_received_data(event.flow_controlled_length, 1)
                    elif isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset)):
                        done = True
                sock.sendall(conn.data_to_send())
        self.assertEqual((status, len(body), body[-7:]), ("200", 100007, b"pingbye"))
        self.assert_decisions(("connect", "allow"))

    def test_http2_tunnel_ended_in_order_delivers_every_byte(self):
        # The target ends its side first, so the proxy ends the stream's answer; the client then sends its
        # upload and ends the stream. An end without error delivers what the proxy holds, then passes the end
        # on, as an HTTP/1.1 tunnel does; only a reset would cut it short.
        import h2.events
        upload = counted_bytes(4 << 20)
        sock, conn = self.h2_connection()
        with sock:
            conn.send_headers(1, [(":method", "CONNECT"), (":authority", f"127.0.0.1:{self.early_ender.server_address[1]}")])
            sock.sendall(conn.data_to_send())
            body, answer_ended, sent, done = b"", False, 0, False
            while not done:
                data = sock.recv(1 << 20)
                if not data:
                    break
                for event in conn.receive_data(data):
                    if isinstance(event, h2.events.DataReceived):
                        body += event.data
                        conn.acknowledge_received_data(event.flow_controlled_length, 1)
                    elif isinstance(event, h2.events.StreamEnded):
                        answer_ended = True
                    elif isinstance(event, h2.events.StreamReset):
                        done = True
                if answer_ended:
                    window = min(conn.local_flow_control_window(1), conn.max_outbound_frame_size)
                    while sent < len(upload) and window > 0:
                        piece = upload[sent:sent + window]
                        sent += len(piece)
                        conn.send_data(1, piece, end_stream=sent == len(upload))
                        window = min(conn.local_flow_control_window(1), conn.max_outbound_frame_size)
                    done = done or sent == len(upload)
                sock.sendall(conn.data_to_send())
            with EarlyEnder.arrived:
                self.assertTrue(EarlyEnder.arrived.wait_for(lambda: EarlyEnder.outcomes, CLIENT_TIMEOUT))
                outcome = EarlyEnder.outcomes.pop()
        self.assertEqual(body, b"done")
        self.assertEqual(outcome, (len(upload), "end"))
        self.assert_decisions(("connect", "allow"))

    def test_http2_options_for_the_server_as_a_whole(self):
        # "OPTIONS *" goes on as HTTP/1.1 carries it: the asterisk on the request line, the server in Host.
        status, body = self.h2_exchange_with_body([(":method", "OPTIONS"), (":scheme", "http"),
                                                   (":authority", f"{ALLOWED}:{self.raw.server_address[1]}"),
                                                   (":path", "*")])
        self.assertEqual((status, body), ("200", b"OPTIONS * HTTP/1.1"))
        self.assert_decisions(("http", "allow"))

    # --- hostile traffic: every case ends in an answer and the proxy goes on serving.

    def assert_still_serves(self, what):
        self.assertIsNone(self.proxy.process.poll(), f"the proxy ended after {what}")
        status, _ = self.http1(f"GET {self.origin_url('/head')} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertEqual(status, "200", f"after {what}")

    def http1(self, request):
        """One raw request on a fresh connection: the status code and the whole answer (None, b"" when the
        proxy closed without one)."""
        with socket.create_connection(("127.0.0.1", self.proxy.http_port), timeout=CLIENT_TIMEOUT) as sock:
            sock.sendall(request.encode() if isinstance(request, str) else request)
            answer = b""
            try:
                while not self.whole_answer(answer):
                    data = sock.recv(1 << 20)
                    if not data:
                        break
                    answer += data
            except ConnectionResetError:
                pass
        status = answer.split(b" ", 2)[1].decode() if answer.startswith(b"HTTP/1.1 ") else None
        return status, answer

    @staticmethod
    def whole_answer(answer):
        head, found, body = answer.partition(b"\r\n\r\n")
        if not found:
            return False
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                return len(body) >= int(value)
        return False

    def h2_connection(self):
        try:
            import h2.config
            import h2.connection
            import h2.settings
        except ImportError:
            self.skipTest("python3-h2 is not installed")
        sock = socket.create_connection(("127.0.0.1", self.proxy.http_port), timeout=CLIENT_TIMEOUT)
        conn = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=True, validate_outbound_headers=False,
                                      normalize_outbound_headers=False))
        # Huffman coding of a field of a megabyte takes the library minutes; plain literals take no time.
        conn.encoder.encode = functools.partial(conn.encoder.encode, huffman=False)
        conn.initiate_connection()
        conn.update_settings({h2.settings.SettingCodes.MAX_HEADER_LIST_SIZE: 1 << 22})
        sock.sendall(conn.data_to_send())
        return sock, conn

    def h2_exchange(self, headers):
        """One stream: its status text, or "reset", or "goaway" (the connection ended instead)."""
        return self.h2_exchange_with_body(headers)[0]

    def h2_exchange_with_body(self, headers):
        """One stream: its status text (or "reset", or "goaway" when the connection ended instead) and body."""
        import h2.events
        import h2.exceptions
        sock, conn = self.h2_connection()
        body = b""
        with sock:
            stream = conn.get_next_available_stream_id()
            conn.send_headers(stream, headers, end_stream=True)
            status = None
            while True:
                try:
                    sock.sendall(conn.data_to_send())
                    data = sock.recv(1 << 20)
                except (BrokenPipeError, ConnectionResetError):
                    return "goaway", body
                if not data:
                    return status or "goaway", body
                try:
                    events = conn.receive_data(data)
                except h2.exceptions.ProtocolError:
                    return status or "goaway", body
                for event in events:
                    if isinstance(event, h2.events.ResponseReceived) and event.stream_id == stream:
                        status = dict(event.headers)[b":status"].decode()
                    elif isinstance(event, h2.events.DataReceived) and event.stream_id == stream:
                        body += event.data
                        conn.acknowledge_received_data(event.flow_controlled_length, stream)
                    elif isinstance(event, h2.events.StreamEnded) and event.stream_id == stream:
                        return status, body
                    elif isinstance(event, h2.events.StreamReset) and event.stream_id == stream:
                        return "reset", body
                    elif isinstance(event, h2.events.ConnectionTerminated):
                        return status or "goaway", body

    def h2_get(self, path, extra=()):
        authority = f"{ALLOWED}:{self.raw.server_address[1]}"
        return self.h2_exchange([(":method", "GET"), (":scheme", "http"), (":authority", authority),
                                 (":path", path), *extra])

    def h2_request(self, headers, body=None, trailers=None, on_data=None):
        """One stream on a fresh connection: (status, body, end), end being "ended", "reset" or "goaway" (the
        connection ended first). `body` goes out as one DATA frame after the head and `trailers` after it; the
        last of them ends the upload. `on_data` is given the body so far after each DATA frame."""
        import h2.events
        sock, conn = self.h2_connection()
        with sock:
            stream = conn.get_next_available_stream_id()
            conn.send_headers(stream, headers, end_stream=body is None and trailers is None)
            if body is not None:
                conn.send_data(stream, body, end_stream=trailers is None)
            if trailers is not None:
                conn.send_headers(stream, trailers, end_stream=True)
            status, received = None, b""
            while True:
                sock.sendall(conn.data_to_send())
                try:
                    data = sock.recv(1 << 20)
                except ConnectionResetError:
                    data = b""
                if not data:
                    return status, received, "goaway"
                for event in conn.receive_data(data):
                    if getattr(event, "stream_id", stream) != stream:
                        continue
                    if isinstance(event, h2.events.ResponseReceived):
                        status = dict(event.headers)[b":status"].decode()
                    elif isinstance(event, h2.events.DataReceived):
                        received += event.data
                        conn.acknowledge_received_data(event.flow_controlled_length, stream)
                        if on_data:
                            on_data(received)
                    elif isinstance(event, h2.events.StreamEnded):
                        return status, received, "ended"
                    elif isinstance(event, h2.events.StreamReset):
                        return status, received, "reset"
                    elif isinstance(event, h2.events.ConnectionTerminated):
                        return status, received, "goaway"

    def get_headers(self, server, path):
        return [(":method", "GET"), (":scheme", "http"), (":authority", f"{ALLOWED}:{server.server_address[1]}"),
                (":path", path)]

    def test_http2_large_bodies_under_a_tiny_window_and_a_reset(self):
        import h2.events
        import h2.settings
        size = 2 << 20  # several of the pieces the proxy reads upstream at a time
        sock, conn = self.h2_connection()
        with sock:
            # Flow control has to hold every stream back, and let it on once the client has taken its bytes.
            conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 4096})
            statuses, bodies, ended = {}, {}, set()

            def request(path):
                stream = conn.get_next_available_stream_id()
                conn.send_headers(stream, [(":method", "GET"), (":scheme", "http"),
                                           (":authority", f"{ALLOWED}:{self.raw.server_address[1]}"),
                                           (":path", path)], end_stream=True)
                bodies[stream] = b""
                return stream

            def run_until_ended(stream, reset_in_mid_body=None):
                while stream not in ended:
                    sock.sendall(conn.data_to_send())
                    data = sock.recv(1 << 20)
                    self.assertTrue(data, "the proxy closed the connection")
                    for event in conn.receive_data(data):
                        if isinstance(event, h2.events.ResponseReceived):
                            statuses[event.stream_id] = dict(event.headers)[b":status"]
                        elif isinstance(event, h2.events.DataReceived):
                            bodies[event.stream_id] += event.data
                            conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                            if event.stream_id == reset_in_mid_body and reset_in_mid_body not in ended:
                                conn.reset_stream(reset_in_mid_body)
                                ended.add(reset_in_mid_body)
                        elif isinstance(event, h2.events.StreamEnded):
                            ended.add(event.stream_id)
                        elif isinstance(event, h2.events.StreamReset):
                            self.fail(f"the proxy reset stream {event.stream_id}")

            # The client gives one stream up in the middle of its body; the other goes on to its end, and the
            # connection serves a new stream afterwards.
            kept, dropped = request(f"/bytes/{size}"), request(f"/bytes/{size}")
            run_until_ended(kept, reset_in_mid_body=dropped)
            later = request("/status/200")
            run_until_ended(later)
        self.assertEqual((statuses[kept], len(bodies[kept])), (b"200", size))
        self.assertTrue(bodies[kept] == counted_bytes(size), "the body arrived changed")
        self.assertLess(len(bodies[dropped]), size)
        self.assertEqual((statuses[later], bodies[later]), (b"200", b"ok"))
        self.assert_decisions(("http", "allow"), ("http", "allow"), ("http", "allow"))
        self.assert_still_serves("a stream reset in the middle of its body")

    def test_header_sizes_on_every_path(self):
        raw = f"http://{ALLOWED}:{self.raw.server_address[1]}"
        # The field container of the HTTP library holds 65,533 bytes per value; the header limit is 1 MiB.
        sizes = {65533: ("200", "200"), 65534: ("400", "400"), 70000: ("400", "400"), (1 << 20) + 1: ("400", "400")}
        for size, (request_status, response_status) in sizes.items():
            with self.subTest(path="http1 request", size=size):
                status, _ = self.http1(f"GET {raw}/status/200 HTTP/1.1\r\nHost: x\r\nX-Big: {'a' * size}\r\n"
                                       "Connection: close\r\n\r\n")
                self.assertEqual(status, request_status)
                self.assert_still_serves(f"an HTTP/1.1 request field of {size} bytes")
            with self.subTest(path="http1 response", size=size):
                status, _ = self.http1(f"GET {raw}/field/{size} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                self.assertEqual(status, response_status)
                self.assert_still_serves(f"an upstream field of {size} bytes to HTTP/1.1")
            with self.subTest(path="http2 response", size=size):
                self.assertEqual(self.h2_get(f"/field/{size}"), response_status)
                self.assert_still_serves(f"an upstream field of {size} bytes to HTTP/2")
            with self.subTest(path="http2 request", size=size):
                answer = self.h2_get("/status/200", [("x-big", "a" * size)])
                # Beyond what the HTTP/2 library decodes in one field it ends the connection itself.
                self.assertIn(answer, ("200",) if size <= 65533 else ("400", "reset", "goaway"))
                self.assert_still_serves(f"an HTTP/2 request field of {size} bytes")

    def test_status_codes_pass_unchanged(self):
        raw = f"http://{ALLOWED}:{self.raw.server_address[1]}"
        for code in (200, 218, 299, 404, 420, 430, 509, 599, 999):
            with self.subTest(code=code):
                _, answer = self.http1(f"GET {raw}/status/{code} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                self.assertTrue(answer.startswith(f"HTTP/1.1 {code} Custom\r\n".encode()), answer[:40])
                self.assertEqual(self.h2_get(f"/status/{code}"), str(code))

    def test_client_giving_up_frees_the_silent_upstream(self):
        RawOrigin.silent_seen.clear()
        RawOrigin.silent_closed.clear()
        with socket.create_connection(("127.0.0.1", self.proxy.http_port), timeout=CLIENT_TIMEOUT) as sock:
            sock.sendall(f"GET http://{ALLOWED}:{self.raw.server_address[1]}/silent HTTP/1.1\r\nHost: x\r\n\r\n"
                         .encode())
            self.assertTrue(RawOrigin.silent_seen.wait(CLIENT_TIMEOUT))
        self.assertTrue(RawOrigin.silent_closed.wait(CLIENT_TIMEOUT), "the upstream connection is still held")
        self.assert_still_serves("a client that gave up")

    def test_half_closed_clients_are_answered(self):
        # As `nc -N` sends: the request, then the end of the client's side; the answer still comes, and so
        # does the echo of bytes sent into a tunnel before such an end.
        with socket.create_connection(("127.0.0.1", self.proxy.http_port), timeout=CLIENT_TIMEOUT) as sock:
            sock.sendall(f"GET {self.origin_url('/head')} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            sock.shutdown(socket.SHUT_WR)
            answer = self.read_until_closed(sock)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 ") and answer.endswith(b"h" * 1234), answer[:200])
        with socket.create_connection(("127.0.0.1", self.proxy.http_port), timeout=CLIENT_TIMEOUT) as sock:
            sock.sendall(f"CONNECT {ALLOWED}:{self.echo.server_address[1]} HTTP/1.1\r\n\r\nping".encode())
            sock.shutdown(socket.SHUT_WR)
            answer = self.read_until_closed(sock)
        self.assertEqual(answer, b"HTTP/1.1 200 OK\r\n\r\npingbye")
        self.assert_decisions(("http", "allow"), ("connect", "allow"))

    @staticmethod
    def read_until_closed(sock):
        answer = b""
        while True:
            data = sock.recv(1 << 20)
            if not data:
                return answer
            answer += data

    def test_connect_client_gone_before_the_tunnel_leaves_the_tunnel_error(self):
        seen = len(self.proxy_stderr())
        with socket.create_connection(("127.0.0.1", self.proxy.http_port), timeout=CLIENT_TIMEOUT) as sock:
            # Corked, the request waits for the end of stream and both arrive in one segment: the client has
            # gone before the proxy has even read the request. Its end of stream looks like a half-close
            # (after which a client may still wait for its tunnel), so the tunnel starts and fails on the
            # first byte sent back to the closed client.
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
            sock.sendall(f"CONNECT {ALLOWED}:{self.echo.server_address[1]} HTTP/1.1\r\n\r\n".encode())
            sock.shutdown(socket.SHUT_WR)
        expected = ("CONNECT tunnel error (session=", "): proxy request error: ")
        deadline = time.monotonic() + CLIENT_TIMEOUT
        while True:
            lines = [line for line in self.proxy_stderr()[seen:].splitlines(keepends=True)
                     if "CONNECT tunnel error" in line]
            if lines or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(len(lines), 1, self.proxy_stderr()[seen:])
        self.assertTrue(lines[0].startswith("sandbox: " + expected[0]) and expected[1] in lines[0], lines)
        self.assert_decisions(("connect", "allow"))

    def test_reset_storm_through_tunnels(self):
        target = f"127.0.0.1:{self.trickle.server_address[1]}"
        for _ in range(3):
            clients = []
            for _ in range(20):
                sock = socket.create_connection(("127.0.0.1", self.proxy.http_port), timeout=CLIENT_TIMEOUT)
                sock.sendall(f"CONNECT {target} HTTP/1.1\r\n\r\n".encode())
                clients.append(sock)
            for sock in clients:
                sock.recv(4096)
            time.sleep(0.05)
            for sock in clients:
                # Closing with unread data and no linger sends a reset.
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                sock.close()
            time.sleep(0.2)
        self.assert_still_serves("a storm of reset tunnels")

    def test_tunnels_to_the_proxy_itself_are_refused(self):
        for port in (self.proxy.http_port, self.proxy.socks_port):
            with self.subTest(path="CONNECT", port=port):
                status, _ = self.http1(f"CONNECT 127.0.0.1:{port} HTTP/1.1\r\n\r\n")
                self.assertEqual(status, "403")
            with self.subTest(path="HTTP/2 CONNECT", port=port):
                self.assertEqual(self.h2_exchange([(":method", "CONNECT"), (":authority", f"127.0.0.1:{port}")]),
                                 "403")
            with self.subTest(path="SOCKS5", port=port):
                with socket.create_connection(("127.0.0.1", self.proxy.socks_port), timeout=CLIENT_TIMEOUT) as sock:
                    sock.sendall(b"\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01" + port.to_bytes(2, "big"))
                    reply = b""
                    while len(reply) < 4:
                        data = sock.recv(64)
                        if not data:
                            break
                        reply += data
                    self.assertEqual(reply[:4], b"\x05\x00\x05\x02")
        self.assert_still_serves("tunnels to itself")

    def tunnel_round_trip(self, authority):
        """CONNECT, then "ping" through the tunnel: the status, and what came back."""
        with socket.create_connection(("127.0.0.1", self.proxy.http_port), timeout=CLIENT_TIMEOUT) as sock:
            sock.sendall(f"CONNECT {authority} HTTP/1.1\r\n\r\n".encode())
            answer = b""
            while b"\r\n\r\n" not in answer:
                data = sock.recv(4096)
                if not data:
                    return None, b""
                answer += data
            status = answer.split(b" ", 2)[1].decode()
            if status != "200":
                return status, b""
            sock.sendall(b"ping")
            back = answer.partition(b"\r\n\r\n")[2]
            while len(back) < 4:
                data = sock.recv(4096)
                if not data:
                    break
                back += data
            return status, back

    def test_addresses_in_other_spellings_are_decided_as_the_address_itself(self):
        """An IPv4 address written in another form that resolvers take is the address it denotes: allowed by
        the rule for 127.0.0.1 and connected there, and refused on the proxy's own port like 127.0.0.1."""
        echo = self.echo.server_address[1]
        for host in ("127.1", "0x7f.0.0.1", "2130706433", "127.0.0.1.", "[::ffff:127.0.0.1]"):
            with self.subTest(host=host):
                self.assertEqual(self.tunnel_round_trip(f"{host}:{echo}"), ("200", b"ping"))
                status, _ = self.http1(f"CONNECT {host}:{self.proxy.http_port} HTTP/1.1\r\n\r\n")
                self.assertEqual(status, "403")
        with socket.create_connection(("127.0.0.1", self.proxy.socks_port), timeout=CLIENT_TIMEOUT) as sock:
            name = b"2130706433"
            sock.sendall(b"\x05\x01\x00\x05\x01\x00\x03" + bytes([len(name)]) + name + echo.to_bytes(2, "big"))
            reply = b""
            while len(reply) < 2 + 10 + 4:
                if len(reply) == 2 + 10:
                    sock.sendall(b"ping")
                data = sock.recv(64)
                if not data:
                    break
                reply += data
            self.assertEqual(reply[:4] + reply[12:], b"\x05\x00\x05\x00ping")
        self.assert_decisions(*[("connect", "allow")] * 10, ("socks5", "allow"))

    def test_names_in_other_spellings_are_decided_in_the_form_that_is_looked_up(self):
        """A name written with non-ASCII characters is decided, looked up and recorded in its one ASCII form:
        "localhost" in full-width letters meets the deny rule for localhost on every path, and a name with no
        such form is refused before any decision. Sent raw: curl turns a name into that form itself, and every
        other name than localhost would be looked up by a name server rather than in the hosts file."""
        spelled = "\uff4c\uff4f\uff43\uff41\uff4c\uff48\uff4f\uff53\uff54"  # "localhost", full-width
        status, answer = self.http1(f"GET http://{spelled}:8080/ HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        self.assertEqual(status, "403")
        self.assertEqual(answer.partition(b"\r\n\r\n")[2].decode(), BLOCK_PAGE.format(host=DENIED, port=8080))
        status, _ = self.http1(f"CONNECT {spelled}:443 HTTP/1.1\r\n\r\n".encode())
        self.assertEqual(status, "403")
        with socket.create_connection(("127.0.0.1", self.proxy.socks_port), timeout=CLIENT_TIMEOUT) as sock:
            name = spelled.encode()
            sock.sendall(b"\x05\x01\x00\x05\x01\x00\x03" + bytes([len(name)]) + name + (80).to_bytes(2, "big"))
            reply = b""
            while len(reply) < 4:
                data = sock.recv(64)
                if not data:
                    break
                reply += data
            self.assertEqual(reply[:4], b"\x05\x00\x05\x02")
        status, answer = self.http1("GET http://\u2212localhost:8080/ HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        self.assertEqual(status, "400")
        self.assertEqual(answer.partition(b"\r\n\r\n")[2], b"proxy request error: invalid host name")
        records = self.new_log_records()
        self.assert_decisions(("http", "deny"), ("connect", "deny"), ("socks5", "deny"))
        for record in records:
            self.assertEqual((record["host"], record["host_hash"], record["reason"], record["matched_rule"]),
                             (DENIED, hashlib.sha256(DENIED.encode()).hexdigest(), "deny_list", DENIED), record)

    def test_streams_reset_before_their_decision_leave_no_record(self):
        import h2.errors
        sock, conn = self.h2_connection()
        with sock:
            authority = f"{ALLOWED}:{self.raw.server_address[1]}"
            for _ in range(100):
                stream = conn.get_next_available_stream_id()
                conn.send_headers(stream, [(":method", "GET"), (":scheme", "http"), (":authority", authority),
                                           (":path", "/status/200")])
                conn.reset_stream(stream, h2.errors.ErrorCodes.CANCEL)
            sock.sendall(conn.data_to_send())
        self.assert_still_serves("streams reset at once")
        # Only the check's own request is decided (a stream whose reset came in a later read may still be).
        self.assertLessEqual(len(self.new_log_records()), 5)

    def test_transfer_codings_other_than_chunked_alone_are_refused(self):
        for coding in ("gzip, chunked", "identity", "xchunked", "chunked, identity"):
            with self.subTest(coding=coding):
                status, _ = self.http1(f"POST {self.origin_url('/upload')} HTTP/1.1\r\nHost: x\r\n"
                                       f"Transfer-Encoding: {coding}\r\n\r\n0\r\n\r\n")
                self.assertEqual(status, "400")
        self.assert_decisions()

    # --- HTTP/2 against a hostile client or upstream: each case ends in an answer and the proxy serves on.

    def header_block(self, path, list_size, filler=None):
        """A GET of `path` at the raw origin whose decoded header list is `list_size` bytes as the limit counts
        them: the pseudo-fields, one 4,000-byte field put in the dynamic table and named again by one-byte
        references, and a last field that makes up the rest. With `filler`, that many references follow the
        table entry instead, whatever the list comes to."""
        pseudo = [(":method", "GET"), (":scheme", "http"), (":authority", f"{ALLOWED}:{self.raw.server_address[1]}"),
                  (":path", path)]
        big = ("x-big", "b" * 4000)
        cost = lambda field: len(field[0]) + len(field[1]) + FIELD_OVERHEAD
        block = b"".join(hpack_literal(*field) for field in pseudo) + hpack_literal(*big, indexed=True)
        if filler is not None:
            return block + b"\xbe" * filler  # index 62: the entry just added
        left = list_size - sum(map(cost, pseudo)) - cost(big)
        references = (left - cost(("x-pad", ""))) // cost(big)
        pad = left - references * cost(big) - cost(("x-pad", ""))
        return block + b"\xbe" * references + hpack_literal("x-pad", "p" * pad)

    def test_http2_header_lists_are_held_to_the_advertised_limit(self):
        client = RawH2(self.proxy.http_port)
        try:
            limit = client.header_list_limit()
            client.request(1, self.header_block("/status/200", limit))
            client.request(3, self.header_block("/status/200", limit + 1))
            # One HEADERS and eight CONTINUATION frames of one-byte references: 147 KB that decode to some
            # 590 MB each unless the stream is cut off at the limit.
            amplified = list(range(5, 21, 2))
            for stream in amplified:
                client.request(stream, self.header_block("/status/200", None, filler=9 * 16384 - 4200))
            client.request(21, self.header_block("/status/200", 8192))
            outcomes = client.outcomes([1, 3, *amplified, 21])
        finally:
            client.close()
        self.assertEqual(outcomes, {1: "200", 3: "reset", **{stream: "reset" for stream in amplified}, 21: "200"})
        self.assert_decisions(("http", "allow"), ("http", "allow"))
        self.assert_still_serves("header lists past the limit")

    def test_http2_decoded_headers_of_one_connection_are_bounded(self):
        client = RawH2(self.proxy.http_port)
        try:
            block = self.header_block("/status/200", client.header_list_limit())
            # Streams the client has not ended keep their headers counted after their answers: eight at the
            # limit fit a connection, a ninth does not, until one of the eight has ended.
            held = list(range(1, 17, 2))
            for stream in held:
                client.request(stream, block, end_stream=False)
            answered = client.outcomes(held)
            client.request(17, block)
            refused = client.outcomes([17])
            client.send(h2_frame(DATA, END_STREAM, 1))
            client.request(19, block)
            after_one_ended = client.outcomes([19])
        finally:
            client.close()
        self.assertEqual(answered, {stream: "200" for stream in held})
        self.assertEqual((refused, after_one_ended), ({17: "reset"}, {19: "200"}))
        self.assert_decisions(*[("http", "allow")] * 9)
        self.assert_still_serves("a connection full of large header lists")

    def test_http2_floods_end_the_connection_with_a_goaway(self):
        continued = (h2_frame(HEADERS, END_STREAM, 1, hpack_literal(":method", "GET")) +
                     h2_frame(CONTINUATION, 0, 1, hpack_literal("x-a", "1")) * 20)
        floods = {
            "PING": h2_frame(PING, 0, 0, bytes(8)) * 200000,
            "SETTINGS": h2_frame(SETTINGS, 0, 0) * 200000,
            "CONTINUATION": continued,
            "SETTINGS entries": h2_frame(SETTINGS, 0, 0, (b"\x00\x03" + (100).to_bytes(4, "big")) * 40),
        }
        for name, frames in floods.items():
            with self.subTest(flood=name):
                client = RawH2(self.proxy.http_port)
                try:
                    client.send(frames)
                    code = client.goaway_code()
                finally:
                    client.close()
                self.assertEqual(code, ENHANCE_YOUR_CALM)
                self.assert_still_serves(f"a {name} flood")
        self.assert_decisions(*[("http", "allow")] * len(floods))

    def test_http2_upstream_chunk_framing_that_never_ends_resets_the_stream(self):
        for kind in ("line", "extension", "trailers"):
            with self.subTest(kind=kind):
                FramingOrigin.released.clear()
                answer = self.h2_request(self.get_headers(self.framing, f"/endless/{kind}"))
                self.assertEqual(answer, ("200", b"", "reset"))
                self.assertTrue(FramingOrigin.released.wait(CLIENT_TIMEOUT), "the upstream connection is still held")
                self.assert_still_serves(f"an endless chunk {kind}")

    def test_http2_upstream_body_that_breaks_off_resets_the_stream_after_what_arrived(self):
        ends = {"unframed-reset": "reset", "unframed-closed": "ended", "chunked-closed": "reset",
                "length-closed": "reset"}
        for kind, end in ends.items():
            with self.subTest(kind=kind):
                proceed = FramingOrigin.proceed[kind]
                proceed.clear()
                # The upstream breaks off only once the client holds what it sent.
                answer = self.h2_request(self.get_headers(self.framing, f"/cut/{kind}"),
                                         on_data=lambda body: body == b"partial" and proceed.set())
                self.assertEqual(answer, ("200", b"partial", end))
                self.assert_still_serves(f"an upstream body that ended as {kind}")

    def test_http2_trailers_end_the_upload(self):
        post = [(":method", "POST"), (":scheme", "http"),
                (":authority", f"{ALLOWED}:{self.framing.server_address[1]}"), (":path", "/body")]
        trailers = [("x-sum", "7"), ("proxy-authorization", "Basic eA==")]
        # Passed on where the upstream framing has room for them, one-hop fields left out.
        uploads = {"chunked": ([], b"3\r\nabc\r\n0\r\nx-sum: 7\r\n\r\n"),
                   "with a length": ([("content-length", "3")], b"abc")}
        for name, (fields, arrived) in uploads.items():
            with self.subTest(upload=name):
                self.assertEqual(self.h2_request(post + fields, body=b"abc", trailers=trailers),
                                 ("200", arrived, "ended"))
        with self.subTest(upload="tunnel"):
            connect = [(":method", "CONNECT"), (":authority", f"{ALLOWED}:{self.echo.server_address[1]}")]
            # The target hears the end of the upload as an end of stream, and says "bye" to it.
            self.assertEqual(self.h2_request(connect, body=b"ping", trailers=trailers), ("200", b"pingbye", "ended"))
        self.assert_decisions(("http", "allow"), ("http", "allow"), ("connect", "allow"))
        self.assert_still_serves("uploads ended by trailers")

    def test_http2_tunnel_holds_a_byte_by_byte_target_until_the_client_opens_its_window(self):
        import h2.events
        import h2.settings
        ByteTrickler.sent.clear()
        sock, conn = self.h2_connection()
        with sock:
            conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
            stream = conn.get_next_available_stream_id()
            conn.send_headers(stream, [(":method", "CONNECT"),
                                       (":authority", f"{ALLOWED}:{self.trickler.server_address[1]}")])
            sock.sendall(conn.data_to_send())
            status, body, end, opened = None, b"", None, False
            while end is None:
                if not opened and ByteTrickler.sent.is_set():
                    # More than the bytes: the library sends no END_STREAM, not even in an empty DATA frame, on a
                    # stream whose window is spent.
                    conn.increment_flow_control_window(2 * TRICKLE_SIZE, stream)
                    opened = True
                sock.sendall(conn.data_to_send())
                readable = select.select([sock], [], [], 0.05)[0]
                data = sock.recv(1 << 20) if readable else None
                if data == b"":
                    end = "goaway"
                for event in conn.receive_data(data) if data else ():
                    if isinstance(event, h2.events.ResponseReceived):
                        status = dict(event.headers)[b":status"].decode()
                    elif isinstance(event, h2.events.DataReceived):
                        self.assertTrue(opened, "data came before the window was opened")
                        body += event.data
                    elif isinstance(event, h2.events.StreamEnded):
                        end = "ended"
                    elif isinstance(event, h2.events.StreamReset):
                        end = "reset"
                if not opened:
                    ByteTrickler.sent.wait(0.05)
            # The client half of the tunnel ends too, so that the proxy's stream closes.
            conn.end_stream(stream)
            sock.sendall(conn.data_to_send())
        self.assertEqual((status, end), ("200", "ended"))
        self.assertTrue(body == counted_bytes(TRICKLE_SIZE), "the bytes arrived changed")
        self.assert_decisions(("connect", "allow"))
        self.assert_still_serves("a tunnel held by a closed window")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    program = sys.argv[1:]
    unittest.main(argv=sys.argv[:1], verbosity=2)
