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
    closed that connection."""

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
        import h2.events
        import h2.exceptions
        sock, conn = self.h2_connection()
        with sock:
            stream = conn.get_next_available_stream_id()
            conn.send_headers(stream, headers, end_stream=True)
            status = None
            while True:
                try:
                    sock.sendall(conn.data_to_send())
                    data = sock.recv(1 << 20)
                except (BrokenPipeError, ConnectionResetError):
                    return "goaway"
                if not data:
                    return status or "goaway"
                try:
                    events = conn.receive_data(data)
                except h2.exceptions.ProtocolError:
                    return status or "goaway"
                for event in events:
                    if isinstance(event, h2.events.ResponseReceived) and event.stream_id == stream:
                        status = dict(event.headers)[b":status"].decode()
                    elif isinstance(event, h2.events.StreamEnded) and event.stream_id == stream:
                        return status
                    elif isinstance(event, h2.events.StreamReset) and event.stream_id == stream:
                        return "reset"
                    elif isinstance(event, h2.events.ConnectionTerminated):
                        return status or "goaway"

    def h2_get(self, path, extra=()):
        authority = f"{ALLOWED}:{self.raw.server_address[1]}"
        return self.h2_exchange([(":method", "GET"), (":scheme", "http"), (":authority", authority),
                                 (":path", path), *extra])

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


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    program = sys.argv[1:]
    unittest.main(argv=sys.argv[:1], verbosity=2)
